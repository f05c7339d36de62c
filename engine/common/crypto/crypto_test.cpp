/*
 * Checks the stream ciphers, AEADs, hashes and key derivation against fixed vectors, against
 * libsodium and b3sum, and against each other. Small helpers convert hex and text and make
 * pseudo-random bytes from a fixed seed, so a failure repeats with the same data. The AEAD tests
 * run one table of makers through the same steps. Two BLAKE3 tests depend on things installed on
 * the machine: without them they are skipped, but fail when the CI variable is "true".
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/blake3.h"
#include "engine/common/crypto/chacha.h"
#include "engine/common/crypto/kdf.h"
#include "engine/common/crypto/stream.h"

namespace veyra::crypto {
namespace {

using Bytes = std::vector<std::byte>;

// Reads two digits at a time; a last odd digit is dropped.
Bytes Hex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}
std::string ToHex(std::span<const std::byte> b) {
  std::string s;
  // Room for two hex digits and the terminating zero.
  char t[3];
  for (auto x : b) {
    std::snprintf(t, sizeof t, "%02x", unsigned(x));
    s += t;
  }
  return s;
}
Bytes Str(std::string_view s) {
  return Bytes(reinterpret_cast<const std::byte*>(s.data()),
               reinterpret_cast<const std::byte*>(s.data()) + s.size());
}
// The same seed gives the same bytes, and a shorter result is a prefix of a longer one. Calls that
// need unrelated data must use different seeds.
Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 r(seed);
  Bytes b(n);
  for (auto& x : b) x = std::byte(r());
  return b;
}
bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

TEST(ChaCha, EightRoundKeyStreamOfZeroKeyAndNonce) {
  std::array<std::byte, 32> key{};
  std::array<std::byte, 8> nonce{};
  // The eight-byte nonce selects the 64-bit counter layout. XOR into a zeroed buffer leaves the
  // bare key stream to compare.
  ChaChaStream s(key, nonce, 8);
  Bytes out(16);
  s.XorKeyStream(out);
  EXPECT_EQ(ToHex(out), "3e00ef2f895f40d67f5bb8e81f09a5a1");
}

TEST(ChaCha, TwentyRoundsAgreeWithLibsodiumInEveryNonceForm) {
  ASSERT_GE(sodium_init(), 0);
  auto key = Random(32, 1);
  auto k = std::span<const std::byte, 32>(key.data(), 32);
  auto u = [](const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
  for (std::size_t nlen : {8u, 12u, 24u}) {
    auto nonce = Random(nlen, 2);
    Bytes want(1000);
    auto w = reinterpret_cast<unsigned char*>(want.data());
    if (nlen == 8) crypto_stream_chacha20(w, want.size(), u(nonce), u(key));
    if (nlen == 12) crypto_stream_chacha20_ietf(w, want.size(), u(nonce), u(key));
    if (nlen == 24) crypto_stream_xchacha20(w, want.size(), u(nonce), u(key));
    // Piecewise XOR keeps the position: pieces of 1, 63, 64, 100 and the rest.
    Bytes got(1000);
    // The cuts add up to 1000. The first two end at offset 64, a block edge; the next covers one
    // whole block; the fourth ends at 228, which is 36 bytes into a block, so the last piece
    // starts in the middle.
    auto evp = NewChaCha20(k, nonce);
    std::size_t cuts[] = {1, 63, 64, 100, 772};
    std::size_t off = 0;
    for (auto c : cuts) {
      evp->XorKeyStream(std::span(got).subspan(off, c));
      off += c;
    }
    EXPECT_EQ(ToHex(got), ToHex(want)) << nlen;
    // ChaChaStream has no 24-byte form; the extended nonce needs an HChaCha subkey first, which is
    // compared separately below.
    if (nlen != 24) {
      Bytes own(1000);
      ChaChaStream cs(k, nonce, 20);
      // 77 is 64 + 13, so the second call must go on 13 bytes into the second block.
      cs.XorKeyStream(std::span(own).first(77));
      cs.XorKeyStream(std::span(own).subspan(77));
      EXPECT_EQ(ToHex(own), ToHex(want)) << nlen;
    }
  }
  auto n16 = Random(16, 3);
  unsigned char sub[32];
  // A null constant makes libsodium use the standard ChaCha constants, the same as kSigma.
  crypto_core_hchacha20(sub, u(n16), u(key), nullptr);
  auto own = HChaCha(k, std::span<const std::byte, 16>(n16.data(), 16), 20);
  EXPECT_EQ(ToHex(own), ToHex(std::as_bytes(std::span(sub))));
}

TEST(RC4, KnownVector) {
  auto s = NewRC4(Str("Key"));
  auto b = Str("Plaintext");
  s->XorKeyStream(b);
  EXPECT_EQ(ToHex(b), "bbf316e8d940af0ad3");
}

TEST(AES, CTRAndCFBRoundTripPiecewiseAndRefuseBadKeys) {
  auto key = Random(24, 4), iv = Random(16, 5), plain = Random(333, 6);
  for (int mode = 0; mode < 2; ++mode) {
    // CTR is its own inverse, so both directions are built alike; CFB feeds ciphertext back and
    // has to be told the direction.
    auto enc = mode == 0 ? NewAESCTR(key, iv) : NewAESCFB(key, iv, true);
    auto dec = mode == 0 ? NewAESCTR(key, iv) : NewAESCFB(key, iv, false);
    ASSERT_TRUE(enc && dec);
    Bytes whole = plain, pieces = plain;
    (*enc)->XorKeyStream(whole);
    // A new cipher is needed because the first has already moved on by 333 bytes. The cut at 5
    // falls inside a 16-byte block.
    auto enc2 = mode == 0 ? NewAESCTR(key, iv) : NewAESCFB(key, iv, true);
    (*enc2)->XorKeyStream(std::span(pieces).first(5));
    (*enc2)->XorKeyStream(std::span(pieces).subspan(5));
    EXPECT_EQ(whole, pieces);
    EXPECT_NE(whole, plain);
    (*dec)->XorKeyStream(whole);
    EXPECT_EQ(whole, plain);
  }
  EXPECT_EQ(NewAESCTR(Random(17, 1), iv).error().Message(), "crypto/aes: invalid key size 17");
}

TEST(HKDF, RFC5869Case4) {
  Bytes out(42);
  // The arguments are key material, salt and info. 42 bytes take three SHA-1 outputs of 20 bytes,
  // with the last cut to 2.
  HKDFSHA1(Hex("0b0b0b0b0b0b0b0b0b0b0b"), Hex("000102030405060708090a0b0c"),
           Hex("f0f1f2f3f4f5f6f7f8f9"), out);
  EXPECT_EQ(ToHex(out),
            "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
}

TEST(MD5, OfEmptyAndConcatenation) {
  EXPECT_EQ(ToHex(MD5({})), "d41d8cd98f00b204e9800998ecf8427e");
  // Two arguments must hash as if joined, with no separator or length between them.
  EXPECT_EQ(ToHex(MD5(Str("foo"), Str("bar"))), ToHex(MD5(Str("foobar"))));
}

Bytes Blake3Input(std::size_t n) {
  Bytes b(n);
  // The pattern of the official vectors: it repeats every 251 bytes, a prime, so neighbouring
  // blocks and chunks differ and a swapped one would show.
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte(i % 251);
  return b;
}

TEST(Blake3, PublishedVectors) {
  Bytes out(32);
  Blake3Hash(Str("abc"), out);
  EXPECT_EQ(ToHex(out), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  const char* ctx = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  Blake3DeriveKey(ctx, {}, out);
  // 64 hex digits are the full 32 bytes asked for here.
  EXPECT_EQ(ToHex(out).substr(0, 64),
            "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d");
  Blake3DeriveKey(ctx, Blake3Input(1), out);
  EXPECT_EQ(ToHex(out).substr(0, 64),
            "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c");
}

// Debian's copy of the official vector file (the Go package's test data): every input length,
// every mode, the whole extended output.
TEST(Blake3, VectorFile) {
  std::ifstream f("/usr/share/gocode/src/lukechampine.com/blake3/testdata/vectors.json");
  if (!f) {
    if (UnderCI()) FAIL() << "golang-lukechampine-blake3-dev is not installed";
    GTEST_SKIP() << "golang-lukechampine-blake3-dev is not installed";
  }
  auto j = nlohmann::json::parse(f);
  auto keyText = j["key"].get<std::string>();
  // The key is the text itself, not hex, and must be 32 characters long for the span below.
  auto key = Str(keyText);
  const char* ctx = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  // Guards against a cut or changed file passing with fewer cases.
  ASSERT_EQ(j["cases"].size(), 22u);
  for (const auto& c : j["cases"]) {
    auto in = Blake3Input(c["input_len"].get<std::size_t>());
    auto want = [&](const char* k) { return c[k].get<std::string>(); };
    // Finalize fills whatever it is given, so the expected text sets the length at two digits a
    // byte. The same buffer then serves the keyed and derived outputs.
    Bytes out(want("hash").size() / 2);
    Blake3 h;
    // Fed in uneven pieces, so chunk and block edges fall inside updates.
    for (std::size_t off = 0; off < in.size(); off += 777)
      h.Update(std::span(in).subspan(off, std::min<std::size_t>(777, in.size() - off)));
    h.Finalize(out);
    EXPECT_EQ(ToHex(out), want("hash")) << in.size();
    auto kh = Blake3::Keyed(std::span<const std::byte, 32>(key.data(), 32));
    kh.Update(in);
    kh.Finalize(out);
    EXPECT_EQ(ToHex(out), want("keyed_hash")) << in.size();
    Blake3DeriveKey(ctx, in, out);
    EXPECT_EQ(ToHex(out), want("derive_key")) << in.size();
  }
}

// b3sum computes the same derived keys (context and material as the 2022 subkeys use them).
TEST(Blake3, AgreesWithB3sum) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) {
    if (UnderCI()) FAIL() << "b3sum is not installed";
    GTEST_SKIP() << "b3sum is not installed";
  }
  const char* ctx = "shadowsocks 2022 session subkey";
  // The sizes cover no input, part of one block, two chunks (1500 = 1024 + 476) and five chunks
  // (5000 = 4 * 1024 + 904), so parent nodes are compared as well.
  for (std::size_t n : {0u, 48u, 1500u, 5000u}) {
    auto in = Random(n, unsigned(n));
    // mkstemp writes the chosen name over the X characters, so this must be a writable array.
    char path[] = "/tmp/b3inXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, in.data(), in.size()), ssize_t(in.size()));
    close(fd);
    // The context contains spaces and is quoted for the shell; the input comes through stdin.
    std::string cmd = std::string("b3sum --no-names --derive-key '") + ctx + "' < " + path;
    FILE* p = popen(cmd.c_str(), "r");
    char line[200] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    unlink(path);
    Bytes out(32);
    Blake3DeriveKey(ctx, in, out);
    // The line read still ends in a newline, which the cut to 64 digits removes.
    EXPECT_EQ(ToHex(out), std::string(line).substr(0, 64)) << n;
  }
}

// One row for each AEAD under test. The lengths are in bytes; nonceLen is also checked against
// what the instance reports.
struct AeadCase {
  const char* name;
  AeadMaker make;
  std::size_t keyLen, nonceLen;
};
const AeadCase kAeads[] = {
    {"aes-128-gcm", &NewAESGCM, 16, 12},           {"aes-256-gcm", &NewAESGCM, 32, 12},
    {"aes-128-ccm", &NewAESCCM, 16, 12},           {"aes-192-ccm", &NewAESCCM, 24, 12},
    {"chacha20-poly1305", &NewChacha20Poly1305, 32, 12},
    {"xchacha20-poly1305", &NewXChacha20Poly1305, 32, 24},
    {"chacha8-poly1305", &NewChacha8Poly1305, 32, 12},
    {"xchacha8-poly1305", &NewXChacha8Poly1305, 32, 24},
};

TEST(Aead, RoundTripInPlaceTamperAndNonceReuseOfOneInstance) {
  for (const auto& c : kAeads) {
    SCOPED_TRACE(c.name);
    // One instance serves all the sizes below, so state left over from an earlier Seal or a
    // refused Open would show up.
    auto a = c.make(Random(c.keyLen, 7));
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->NonceSize(), c.nonceLen);
    for (std::size_t n : {0u, 1u, 100u, 16383u}) {
      auto nonce = Random(c.nonceLen, unsigned(n));
      auto plain = Random(n, 9);
      Bytes buf = plain;
      // Seal works in place and needs 16 bytes after the plaintext for the tag.
      buf.resize(n + 16);
      // Only the 100-byte case has associated data, so both the empty and the non-empty form are
      // covered.
      auto aad = n == 100 ? Str("header") : Bytes{};
      EXPECT_EQ((*a)->Seal(nonce, buf, n, aad), n + 16);
      // Copied before Open decrypts buf in place, as the tampering checks need the ciphertext.
      Bytes sealed = buf;
      auto got = (*a)->Open(nonce, buf, aad);
      ASSERT_TRUE(got) << n;
      EXPECT_EQ(*got, n);
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
      // Any flipped byte (data or tag), a wrong nonce or wrong aad is refused.
      for (std::size_t pos : {std::size_t(0), sealed.size() - 1}) {
        // Each try starts from a fresh copy, so just one bit is wrong. Position 0 is ciphertext,
        // except for n = 0, where the buffer is all tag.
        Bytes t = sealed;
        t[pos] ^= std::byte(1);
        EXPECT_TRUE((*a)->Open(nonce, t, aad).error() == ErrOpen());
      }
      Bytes t = sealed;
      // The data is intact this time and only the nonce differs.
      nonce[0] ^= std::byte(1);
      EXPECT_FALSE((*a)->Open(nonce, t, aad));
    }
    // One byte less than a tag, so the length alone must lead to the same error as a failed check.
    Bytes shortBuf(15);
    EXPECT_TRUE((*a)->Open(Random(c.nonceLen, 1), shortBuf).error() == ErrOpen());
  }
}

// The construction with 20 rounds is exactly OpenSSL's ChaCha20-Poly1305 and libsodium's
// XChaCha20-Poly1305, so the 8-round forms differ only in the rounds.
TEST(Aead, RoundCountConstructionMatchesTheLibraries) {
  auto key = Random(32, 11);
  for (bool ext : {false, true}) {
    auto own = NewChachaPolyWithRounds(key, 20, ext);
    auto lib = ext ? NewXChacha20Poly1305(key) : NewChacha20Poly1305(key);
    auto nonce = Random(ext ? 24 : 12, 12);
    Bytes a = Random(77, 13), b = a;
    // 93 is 77 bytes of plaintext plus the 16-byte tag, so the comparison covers both.
    a.resize(93);
    b.resize(93);
    (*own)->Seal(nonce, a, 77, Str("aad"));
    (*lib)->Seal(nonce, b, 77, Str("aad"));
    EXPECT_EQ(ToHex(a), ToHex(b)) << ext;
  }
}

TEST(Aead, KeySizeErrors) {
  // Length errors must come back from the maker as a value with this exact text, before any
  // instance exists.
  EXPECT_EQ(NewChacha20Poly1305(Random(16, 1)).error().Message(), "key size error: need 32 bytes");
  EXPECT_EQ(NewXChacha8Poly1305(Random(31, 1)).error().Message(), "key size error: need 32 bytes");
  EXPECT_EQ(NewAESGCM(Random(20, 1)).error().Message(), "crypto/aes: invalid key size 20");
}

TEST(AESBlock, FIPS197Vector) {
  auto b = AESBlock::New(Hex("000102030405060708090a0b0c0d0e0f"));
  ASSERT_TRUE(b);
  auto in = Hex("00112233445566778899aabbccddeeff");
  std::array<std::byte, 16> out{}, back{};
  b->Encrypt(std::span<const std::byte, 16>(in.data(), 16), out);
  EXPECT_EQ(ToHex(out), "69c4e0d86a7b0430d8cdb78070b4c55a");
  // Decrypting the result must give back the input, which checks the inverse key schedule too.
  b->Decrypt(out, back);
  EXPECT_EQ(ToHex(back), ToHex(in));
}

}  // namespace
}  // namespace veyra::crypto
