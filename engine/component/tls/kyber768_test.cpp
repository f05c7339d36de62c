/*
 * Checks key generation, encapsulation and decapsulation against recorded digests, and against a
 * rejection secret computed separately with libcrypto. The first test draws its randomness from a
 * deterministic generator, so every run rebuilds the same text, whose SHA-256 digests must match
 * those read from a test data file. That text depends on the order and size of the random requests
 * and on exact spacing and letter case. The second test uses fixed seeds and altered ciphertexts
 * and needs no data file.
 */
#include "engine/component/tls/kyber768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace veyra::component::tls::kyber768 {
namespace {

// The NIST known-answer DRBG: AES-256 in counter mode with its update step after every request.
class CtrDrbg {
 public:
  explicit CtrDrbg(std::span<const std::uint8_t, 48> seed) {
    key_.fill(0);
    v_.fill(0);
    Update(seed.data());
  }

  // Two requests of 32 bytes differ from one of 64, because the key and counter are replaced at
  // the end of each call. A size that is no multiple of 16 drops the rest of the last block.
  void Fill(std::span<std::uint8_t> out) {
    std::uint8_t block[16];
    for (std::size_t off = 0; off < out.size(); off += 16) {
      Increment();
      Encrypt(v_.data(), block);
      std::memcpy(out.data() + off, block, std::min<std::size_t>(16, out.size() - off));
    }
    Update(nullptr);
  }

 private:
  void Increment() {
    // Big-endian add with carry: the loop moves left only while a byte wraps to zero, so an ending
    // of 00 ff becomes 01 00, and sixteen ff bytes become all zero.
    for (int i = 15; i >= 0 && ++v_[i] == 0; --i) {
    }
  }
  void Encrypt(const std::uint8_t in[16], std::uint8_t out[16]) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    // ASSERT_TRUE compiles only in a function returning void, so the block goes out through a
    // parameter.
    ASSERT_TRUE(c && EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key_.data(), nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                EVP_EncryptUpdate(c, out, &n, in, 16) == 1 && n == 16);
    EVP_CIPHER_CTX_free(c);
  }
  void Update(const std::uint8_t* provided) {
    std::uint8_t temp[48];
    for (int i = 0; i < 3; ++i) {
      Increment();
      Encrypt(v_.data(), temp + 16 * i);
    }
    if (provided)
      for (int i = 0; i < 48; ++i) temp[i] ^= provided[i];
    // The three blocks are made under the old key; only then do the first 32 bytes replace it and
    // the last 16 replace the counter.
    std::memcpy(key_.data(), temp, 32);
    std::memcpy(v_.data(), temp + 32, 16);
  }

  std::array<std::uint8_t, 32> key_;
  std::array<std::uint8_t, 16> v_;
};

std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

std::string Sha256(const std::string& s) {
  std::uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string h = Hex(md);
  // Digests are compared as text, so the data file needs lowercase hex for them, but uppercase for
  // ss0, which is compared with Hex directly.
  for (auto& c : h) c = static_cast<char>(std::tolower(c));
  return h;
}

struct Known {
  std::string file, ss0;
  std::map<int, std::string> cases;
};

Known ReadKnown() {
  // A file that cannot be opened leaves the map empty, which the caller's check for 100 cases
  // catches.
  Known k;
  std::ifstream f(std::filesystem::path(VEYRA_TLS_TESTDATA) / "kyber768" / "PQCkemKAT_2400.sha256");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string key, value;
    in >> key >> value;
    if (key == "file")
      k.file = value;
    else if (key == "ss0")
      k.ss0 = value;
    else
      k.cases[std::stoi(key)] = value;
  }
  return k;
}

// The 100 cases of the round-3 KAT file, rebuilt text for text from the DRBG: the seeds, each
// key pair, ciphertext and secret, and decapsulation giving the same secret.
TEST(Kyber768, KnownAnswers) {
  const Known known = ReadKnown();
  ASSERT_EQ(known.cases.size(), 100u);
  std::array<std::uint8_t, 48> entropy;
  for (int i = 0; i < 48; ++i) entropy[i] = static_cast<std::uint8_t>(i);
  CtrDrbg master(entropy);
  std::string file = "# Kyber768\n\n";
  for (int count = 0; count < 100; ++count) {
    std::array<std::uint8_t, 48> seed;
    master.Fill(seed);
    CtrDrbg rng(seed);
    std::array<std::uint8_t, 32> d, z, m;
    // d, z and m must stay three separate requests in this order, or the generator yields other
    // values and the digests change.
    rng.Fill(d);
    rng.Fill(z);
    std::array<std::uint8_t, kPublicKeySize> pk;
    std::array<std::uint8_t, kSecretKeySize> sk;
    ASSERT_TRUE(KeyPair(d, z, pk, sk));
    rng.Fill(m);
    std::array<std::uint8_t, kCiphertextSize> ct;
    std::array<std::uint8_t, kSharedSecretSize> ss, ss2;
    ASSERT_TRUE(Encapsulate(pk, m, ct, ss));
    ASSERT_TRUE(Decapsulate(sk, ct, ss2));
    EXPECT_EQ(ss, ss2) << count;
    std::string block = "count = " + std::to_string(count) + "\nseed = " + Hex(seed) +
                        "\npk = " + Hex(pk) + "\nsk = " + Hex(sk) + "\nct = " + Hex(ct) +
                        "\nss = " + Hex(ss) + "\n\n";
    if (count == 0) {
      EXPECT_EQ(Hex(ss), known.ss0);
    }
    EXPECT_EQ(Sha256(block), known.cases.at(count)) << "case " << count;
    file += block;
  }
  EXPECT_EQ(Sha256(file), known.file);
}

// A changed ciphertext gives the implicit-rejection secret SHAKE256(z || H(ct)), not the real one.
TEST(Kyber768, ImplicitRejection) {
  std::array<std::uint8_t, 32> d, z, m;
  d.fill(1);
  z.fill(2);
  m.fill(3);
  std::array<std::uint8_t, kPublicKeySize> pk;
  std::array<std::uint8_t, kSecretKeySize> sk;
  std::array<std::uint8_t, kCiphertextSize> ct;
  std::array<std::uint8_t, kSharedSecretSize> ss, bad;
  ASSERT_TRUE(KeyPair(d, z, pk, sk));
  ASSERT_TRUE(Encapsulate(pk, m, ct, ss));
  // With k = 3 and du = 10 the first 960 bytes hold the vector part, and the last 128 the dv = 4
  // part, so bytes 0 and 1087 alter one part each.
  for (std::size_t at : {std::size_t{0}, kCiphertextSize - 1}) {
    auto changed = ct;
    changed[at] ^= 0x01;
    ASSERT_TRUE(Decapsulate(sk, changed, bad));
    EXPECT_NE(bad, ss);
    std::uint8_t hct[32], want[32];
    unsigned n = 0;
    EVP_Digest(changed.data(), changed.size(), hct, &n, EVP_sha3_256(), nullptr);
    std::uint8_t in[64];
    std::memcpy(in, z.data(), 32);
    std::memcpy(in + 32, hct, 32);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ASSERT_TRUE(EVP_DigestInit_ex(c, EVP_shake256(), nullptr) == 1 &&
                EVP_DigestUpdate(c, in, 64) == 1 && EVP_DigestFinalXOF(c, want, 32) == 1);
    EVP_MD_CTX_free(c);
    EXPECT_EQ(0, std::memcmp(bad.data(), want, 32)) << at;
  }
}

}  // namespace
}  // namespace veyra::component::tls::kyber768
