/*
 * Tests the extra authenticated ciphers and the primitives below them against known answers, then
 * runs the ciphers through one shared round-trip and tampering test. Vectors come from constants
 * in the code, JSON files in the test data directory, and the text files installed with Crypto++.
 * Tests of the AES-round modes call each implementation table directly, so the portable and the
 * AES-NI code must give the same bytes whichever one the constructors would pick. The Crypto++
 * tests are skipped when their files are absent, except that this counts as a failure under CI.
 */
#include "engine/common/crypto/aead_extra.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/crypto/aes_modes.h"
#include "engine/common/crypto/cryptopp_parts.h"
#include "engine/common/crypto/sodium_parts.h"

namespace veyra::crypto {
namespace {

using Bytes = std::vector<std::byte>;

// Hex digits in tokens split by spaces or commas, each token with an optional 0x in front;
// other characters are skipped (lea.txt has a stray "}}" after two values).
Bytes Hex(std::string_view h) {
  Bytes b;
  std::string digits;
  std::size_t i = 0;
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',' || h[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < h.size() && h[j] != ' ' && h[j] != ',' && h[j] != '\t') ++j;
    auto tok = h.substr(i, j - i);
    // The prefix must go before the digits are collected, or its leading 0 would count as one.
    if (tok.size() > 1 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) tok.remove_prefix(2);
    for (char c : tok)
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    i = j;
  }
  // Digits are paired only after all tokens are joined, so "0x1 0x2" gives the single byte 0x12.
  // An odd digit at the end is dropped.
  for (std::size_t k = 0; k + 1 < digits.size(); k += 2)
    b.push_back(std::byte(std::stoi(digits.substr(k, 2), nullptr, 16)));
  return b;
}
std::string ToHex(std::span<const std::byte> b) {
  std::string s;
  // Two hex digits and the terminating null.
  char t[3];
  for (auto x : b) {
    std::snprintf(t, sizeof t, "%02x", unsigned(x));
    s += t;
  }
  return s;
}
// The standard fixes mt19937's output, so a seed gives the same bytes on every platform and a
// failure can be repeated. Each byte is the low eight bits of one draw.
Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 r(seed);
  Bytes b(n);
  for (auto& x : b) x = std::byte(r());
  return b;
}
// Counts upwards from start and wraps after 255; Seq(3, 0x20) is 20 21 22 in hex.
Bytes Seq(std::size_t n, unsigned start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte(start + i);
  return b;
}

// Seal works in place, so the message is copied into a buffer enlarged by the tag size. Trimming
// to the returned length lets a wrong return value show up in the comparison.
Bytes SealCopy(Aead& a, const Bytes& nonce, const Bytes& msg, const Bytes& ad = {}) {
  Bytes buf(msg);
  buf.resize(msg.size() + a.Overhead());
  buf.resize(a.Seal(nonce, buf, msg.size(), ad));
  return buf;
}

// The AES-round tables to run: the portable one always, AES-NI where the processor has it.
std::vector<std::pair<std::string, const aes_modes::Table*>> Tables() {
  std::vector<std::pair<std::string, const aes_modes::Table*>> t{{"soft", &aes_modes::SoftTable()}};
  if (aes_modes::NiTable() != nullptr) t.emplace_back("aes-ni", aes_modes::NiTable());
  return t;
}

// The 8-byte message gives 24 bytes, of which the last 16 are the tag.
TEST(AesGcmSiv, Rfc8452Vectors) {
  Bytes nonce = Hex("030000000000000000000000"), msg = Hex("0100000000000000");
  Bytes k128 = Hex("01000000000000000000000000000000");
  Bytes k256 = Hex("0100000000000000000000000000000000000000000000000000000000000000");
  auto a = NewAESGCMSIV(k128);
  ASSERT_TRUE(a);
  EXPECT_EQ(ToHex(SealCopy(**a, nonce, msg)), "b5d839330ac7b786578782fff6013b815b287c22493a364c");
  auto b = NewAESGCMSIV(k256);
  ASSERT_TRUE(b);
  EXPECT_EQ(ToHex(SealCopy(**b, nonce, msg)), "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28");
}

// The expected values are the same for every table, so a mistake in one implementation shows up
// under the table name in the trace.
TEST(AesRoundModes, AegisAndDeoxysVectorsOnEveryRound) {
  Bytes ad = Hex("0001020304050607"), msg = Seq(32);
  Bytes k16 = Hex("10010000000000000000000000000000");
  Bytes n16 = Hex("10000200000000000000000000000000");
  Bytes k32 = Hex("1001000000000000000000000000000000000000000000000000000000000000");
  Bytes n32 = Hex("1000020000000000000000000000000000000000000000000000000000000000");
  for (auto& [name, t] : Tables()) {
    SCOPED_TRACE(name);
    auto a = t->aegis128l(std::span<const std::byte, 16>(k16.data(), 16));
    EXPECT_EQ(ToHex(SealCopy(*a, n16, msg, ad)),
              "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84"
              "cc6f3372f6aa1bb82388d695c3962d9a");
    auto b = t->aegis256(std::span<const std::byte, 32>(k32.data(), 32));
    EXPECT_EQ(ToHex(SealCopy(*b, n32, msg, ad)),
              "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec711"
              "8d86f91ee606e9ff26a01b64ccbdd91d");
    Bytes dk = Seq(32, 0x10), dn = Seq(15, 0x20);
    auto d = t->deoxys(std::span<const std::byte, 32>(dk.data(), 32));
    // An empty message leaves just the 16-byte tag in the output.
    EXPECT_EQ(ToHex(SealCopy(*d, dn, {})), "2b97bd77712f0cde975309959dfe1d7c");
    EXPECT_EQ(ToHex(SealCopy(*d, dn, msg)),
              "9da20db1c2781f6669257d87e2a4d9be1970f7581bef2c995e1149331e5e8cc1"
              "92ce3aec3a4b72ff9eab71c2a93492fa");
  }
}

// Compares a single AES round, so an error in the round itself can be told apart from one in a
// mode built on it.
TEST(AesRoundModes, PortableRoundMatchesAesNi) {
  const aes_modes::Table* ni = aes_modes::NiTable();
  if (ni == nullptr) GTEST_SKIP() << "no AES-NI on this processor";
  for (unsigned seed = 0; seed < 200; ++seed) {
    // Round keys use seeds 1000 to 1199 and inputs 0 to 199, so the two never share a random
    // sequence.
    Bytes in = Random(16, seed), rk = Random(16, seed + 1000), a(16), b(16);
    ni->round(in.data(), rk.data(), a.data());
    aes_modes::SoftTable().round(in.data(), rk.data(), b.data());
    ASSERT_EQ(ToHex(a), ToHex(b)) << seed;
  }
}

// A missing file records a failure with its name, and the parse that follows then throws and ends
// the test.
nlohmann::json Load(const std::string& name) {
  std::ifstream f(std::string(VEYRA_CRYPTO_TESTDATA) + "/aez/" + name);
  EXPECT_TRUE(f.good()) << name;
  return nlohmann::json::parse(f);
}

// Works upwards from key extraction through the hash and the PRF to full encryption, so the first
// failing stage points to the broken layer. Extraction does not depend on a table and is checked
// once.
TEST(Aez, PublishedVectors) {
  auto enc = Load("encrypt.json"), ext = Load("extract.json"), hash = Load("hash.json"),
       prf = Load("prf.json");
  // Guards against a truncated file, which would otherwise pass with fewer cases.
  ASSERT_EQ(enc.size(), 1024u);
  for (auto& v : ext)
    EXPECT_EQ(ToHex(sodium_parts::AezExtract(Hex(v["key"].get<std::string>()))),
              v["result"].get<std::string>());
  for (auto& [name, t] : Tables()) {
    SCOPED_TRACE(name);
    for (auto& v : hash) {
      auto key = sodium_parts::AezExtract(Hex(v["key"].get<std::string>()));
      std::vector<Bytes> parts;
      for (auto& s : v["ad"]) parts.push_back(Hex(s.get<std::string>()));
      // The first string goes where aezEncrypt takes the nonce, and the rest form the
      // associated-data list. Each hash case therefore needs at least one string.
      aes_modes::AdList ad(parts.begin() + 1, parts.end());
      EXPECT_EQ(ToHex(t->aezHash(key, parts[0], ad, v["tau"].get<unsigned>())),
                v["result"].get<std::string>());
    }
    for (auto& v : prf) {
      auto key = sodium_parts::AezExtract(Hex(v["key"].get<std::string>()));
      Bytes delta = Hex(v["delta"].get<std::string>());
      // For the PRF cases tau is the output length in bytes.
      Bytes out(v["tau"].get<std::size_t>());
      t->aezPrf(key, std::span<const std::byte, 16>(delta.data(), 16), out.size(), out.data());
      EXPECT_EQ(ToHex(out), v["result"].get<std::string>());
    }
    int failures = 0;
    for (auto& v : enc) {
      auto key = sodium_parts::AezExtract(Hex(v["key"].get<std::string>()));
      Bytes nonce = Hex(v["nonce"].get<std::string>()), msg = Hex(v["message"].get<std::string>());
      std::vector<Bytes> parts;
      for (auto& s : v["ad"]) parts.push_back(Hex(s.get<std::string>()));
      aes_modes::AdList ad(parts.begin(), parts.end());
      std::size_t tau = v["tau"].get<std::size_t>();
      // Here tau is the number of bytes by which the ciphertext outgrows the message.
      Bytes ct(msg.size() + tau);
      t->aezEncrypt(key, nonce, ad, tau, msg, ct.data());
      if (ToHex(ct) != v["result"].get<std::string>()) {
        // Only the first four mismatches are printed, but all are counted for the check after the
        // loop. Skipping the rest of the case avoids follow-on errors from decrypting a wrong
        // ciphertext.
        if (++failures < 5) ADD_FAILURE() << "encrypt " << msg.size() << " bytes, tau " << tau;
        continue;
      }
      // Decryption works in place, so it gets a copy and ct stays intact for the tampering step.
      Bytes pt = ct;
      ASSERT_TRUE(t->aezDecrypt(key, nonce, ad, tau, pt.data(), pt.size()));
      EXPECT_EQ(Bytes(pt.begin(), pt.begin() + std::ptrdiff_t(msg.size())), msg);
      // With tau 0 the ciphertext has no redundancy to check, so an altered one decrypts to other
      // bytes instead of being refused.
      if (tau > 0) {
        ct[ct.size() / 2] ^= std::byte{0x01};
        EXPECT_FALSE(t->aezDecrypt(key, nonce, ad, tau, ct.data(), ct.size()));
      }
    }
    EXPECT_EQ(failures, 0);
  }
}

// Crypto++'s vector files: blocks of "Name: value" lines; a value goes on over lines ending
// in a backslash; a "Test:" line closes a case.
struct VectorCase {
  std::string name;
  // Holds the case's fields other than Name and Test. A key repeated within one case keeps its
  // last value.
  std::map<std::string, std::string> f;
};
// A missing file gives an empty list, which NeedVectors turns into a skip or a failure.
std::vector<VectorCase> ReadVectors(const std::string& file) {
  std::ifstream in("/usr/share/crypto++/TestVectors/" + file);
  std::vector<VectorCase> out;
  if (!in.good()) return out;
  std::string line, name, key, value;
  VectorCase cur;
  bool more = false;
  // Stores one finished key and value. The name lives outside cur, so it carries over to later
  // cases until another Name line appears, while the other fields are cleared after each Test
  // line.
  auto put = [&] {
    if (key == "Name")
      name = value;
    else if (key == "Test") {
      cur.name = name;
      out.push_back(cur);
      cur = {};
    } else {
      cur.f[key] = value;
    }
  };
  while (std::getline(in, line)) {
    // The carriage return has to go first, or a trailing backslash would not be seen as the last
    // character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Continuation lines are taken before the comment and colon checks, so they count as value
    // text whatever they contain. Pieces are joined with nothing between them: "00 11\" followed
    // by "22 33" gives "00 1122 33". An empty line ends the value.
    if (more) {
      more = !line.empty() && line.back() == '\\';
      value += more ? line.substr(0, line.size() - 1) : line;
      if (!more) put();
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    key = line.substr(0, c);
    value = line.substr(c + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    more = !value.empty() && value.back() == '\\';
    if (more)
      value.pop_back();
    else
      put();
  }
  return out;
}

// Returns false whenever there are no cases, so the caller skips. With CI set to "true" a failure
// is recorded as well, so a build machine without the package cannot pass unnoticed.
bool NeedVectors(const std::vector<VectorCase>& v, const char* file) {
  if (!v.empty()) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true")
    ADD_FAILURE() << file << " missing: install libcrypto++-utils";
  return false;
}

TEST(CryptoPPVectors, EveryRabbitCase) {
  auto cases = ReadVectors("rabbit.txt");
  if (!NeedVectors(cases, "rabbit.txt")) GTEST_SKIP() << "libcrypto++-utils not installed";
  // The exact count catches cases lost by the parser as well as a changed vector file.
  EXPECT_EQ(cases.size(), 260u);
  for (auto& c : cases) {
    Bytes key = Hex(c.f["Key"]), iv = Hex(c.f["IV"]), data = Hex(c.f["Plaintext"]);
    // Cases named plain "Rabbit" must come without an IV and the others with one. A field absent
    // from the file reads as an empty string and so as no bytes.
    ASSERT_EQ(iv.empty(), c.name == "Rabbit") << c.f["Comment"];
    cryptopp_parts::RabbitXor(key, iv, data);
    // Passing the expected text through Hex and back evens out its case, spacing and prefixes.
    EXPECT_EQ(ToHex(data), ToHex(Hex(c.f["Ciphertext"]))) << c.f["Comment"];
  }
  // The order Rabbit-Poly1305 takes its keystream in.
  Bytes ks(32);
  // The data is all zero bytes, so the XOR leaves the bare keystream to compare.
  cryptopp_parts::RabbitXor(Bytes(16), Bytes(8), ks);
  EXPECT_EQ(ToHex(ks), "edb70567375dcd7cd89554f85e27a7c68d4adc7032298f7bd4eff504aca6295f");
}

// Only a single-block encryption is called, so the test builds ECB, CBC and CTR around it by hand.
TEST(CryptoPPVectors, EveryLeaCase) {
  auto cases = ReadVectors("lea.txt");
  if (!NeedVectors(cases, "lea.txt")) GTEST_SKIP() << "libcrypto++-utils not installed";
  EXPECT_EQ(cases.size(), 90u);
  for (auto& c : cases) {
    Bytes key = Hex(c.f["Key"]), iv = Hex(c.f["IV"]), pt = Hex(c.f["Plaintext"]), out(pt.size());
    // The chain holds the previous ciphertext block in CBC and the counter in CTR; ECB leaves it
    // alone.
    Bytes chain = iv;
    for (std::size_t off = 0; off < pt.size(); off += 16) {
      std::size_t n = std::min<std::size_t>(16, pt.size() - off);
      std::byte blk[16] = {}, enc[16];
      if (c.name == "LEA-128/ECB" || c.name == "LEA-128/CBC") {
        // ECB and CBC copy whole blocks, so a partial one must stop the test before the copy reads
        // past the end.
        ASSERT_EQ(n, 16u);
        std::memcpy(blk, &pt[off], 16);
        if (c.name == "LEA-128/CBC")
          for (int i = 0; i < 16; ++i) blk[i] ^= chain[i];
        cryptopp_parts::LEAEncryptBlock(key, blk, enc);
        std::memcpy(&out[off], enc, 16);
        if (c.name == "LEA-128/CBC") chain.assign(enc, enc + 16);
      } else {
        // A mode name not handled above fails here instead of being treated as CTR.
        ASSERT_EQ(c.name, "LEA-128/CTR");
        cryptopp_parts::LEAEncryptBlock(key, chain.data(), enc);
        // The last block may be short: 20 bytes are processed as 16 and then 4, and the unused
        // keystream is dropped.
        for (std::size_t i = 0; i < n; ++i) out[off + i] = pt[off + i] ^ enc[i];
        // Adds one to the counter as a big-endian number. A byte that wraps to zero carries to the
        // left, so an ending of 00 ff becomes 01 00, and the loop stops at the first byte that
        // does not wrap.
        for (int i = 15; i >= 0; --i) {
          chain[i] = std::byte(unsigned(chain[i]) + 1);
          if (chain[i] != std::byte{0}) break;
        }
      }
    }
    EXPECT_EQ(ToHex(out), ToHex(Hex(c.f["Ciphertext"]))) << c.name << " " << c.f["Comment"];
  }
}

// Self-made and frozen: no published vector exists for these two compositions. Both were
// checked once against the libraries' own out-of-place calls (and libsodium's one-shot Poly1305).
TEST(SelfMadeVectors, LeaGcmAndRabbitPoly1305) {
  // Two full blocks of message and 8 bytes of associated data, so each expected string is 32 bytes
  // of ciphertext and a 16-byte tag.
  Bytes msg = Seq(32), ad = Hex("0001020304050607");
  auto lea = NewLEAGCM(Seq(16, 0x10));
  ASSERT_TRUE(lea);
  EXPECT_EQ(ToHex(SealCopy(**lea, Seq(12, 0x20), msg, ad)),
            "9d98610c6cd20b443efb70793a5a487890ffd8409aeca25fc21deda66573a62b"
            "34984d71beb1c3908d5a5d53a9483607");
  auto rabbit = NewRabbitPoly1305(Seq(16, 0x10));
  ASSERT_TRUE(rabbit);
  EXPECT_EQ(ToHex(SealCopy(**rabbit, Seq(8, 0x20), msg, ad)),
            "0f969ed021c7fb91d86681cb35ee62745bf59eca0ce4a8d0d050564a47196066"
            "3a91700ff437c80e26c037f64104e741");
}

// One row per cipher and key length, so a constructor that takes several lengths appears more than
// once. The nonceLen value is what the instance must report, not an input to the constructor.
struct Maker {
  const char* name;
  std::size_t keyLen;
  Result<AeadPtr> (*make)(std::span<const std::byte>);
  std::size_t nonceLen;
};
// A new row joins the shared test by itself, but its constructor must refuse keyLen + 1 bytes,
// since the test tries that length first.
const Maker kMakers[] = {
    {"aes-128-gcm-siv", 16, &NewAESGCMSIV, 12},
    {"aes-256-gcm-siv", 32, &NewAESGCMSIV, 12},
    {"aegis-128l", 16, &NewAEGIS128L, 16},
    {"aegis-256", 32, &NewAEGIS256, 32},
    {"aez-384", 48, &NewAEZ, 12},
    {"deoxys-ii-256-128", 32, &NewDeoxysII256, 15},
    {"rabbit128-poly1305", 16, &NewRabbitPoly1305, 8},
    {"lea-128-gcm", 16, &NewLEAGCM, 12},
    {"lea-192-gcm", 24, &NewLEAGCM, 12},
    {"lea-256-gcm", 32, &NewLEAGCM, 12},
};

// Every length class, with and without associated data; a flipped bit anywhere fails the open
// and leaves no plaintext; short input and wrong key lengths are refused.
TEST(ExtraAeads, RoundTripTamperAndSizes) {
  const std::size_t lens[] = {0,  1,  2,  3,  15, 16, 17,  31,   32,
                              33, 47, 48, 63, 64, 65, 100, 1000, 16384};
  for (const auto& m : kMakers) {
    SCOPED_TRACE(m.name);
    EXPECT_FALSE(m.make(Bytes(m.keyLen + 1)));
    auto a = m.make(Random(m.keyLen, 1));
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->NonceSize(), m.nonceLen);
    EXPECT_EQ((*a)->Overhead(), 16u);
    Bytes nonce = Random(m.nonceLen, 2);
    for (std::size_t len : lens) {
      for (bool withAd : {false, true}) {
        // The message seed is its length, so each length has repeatable content. The 20 bytes of
        // associated data are not a multiple of 16, which brings in a partial block.
        Bytes msg = Random(len, unsigned(len)), ad = withAd ? Random(20, 3) : Bytes{};
        Bytes ct = SealCopy(**a, nonce, msg, ad);
        ASSERT_EQ(ct.size(), len + 16);
        Bytes buf = ct;
        auto n = (*a)->Open(nonce, buf, ad);
        ASSERT_TRUE(n) << len;
        ASSERT_EQ(*n, len);
        ASSERT_EQ(Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(len)), msg) << len;
        // Hits the first byte, the middle and the last tag byte. For 100 bytes of message these
        // are offsets 0, 58 and 115; for an empty one, 0, 8 and 15 all lie in the tag.
        for (std::size_t pos : {std::size_t(0), ct.size() / 2, ct.size() - 1}) {
          buf = ct;
          buf[pos] ^= std::byte{0x40};
          auto bad = (*a)->Open(nonce, buf, ad);
          ASSERT_FALSE(bad) << len << " at " << pos;
          EXPECT_EQ(bad.error(), ErrOpen());
          // Very short messages are left out because a few garbled bytes could equal the original
          // by chance.
          if (len >= 16) {
            EXPECT_NE(Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(len)), msg) << len;
          }
        }
        if (withAd) {
          // Opening must also fail when the ciphertext is intact but the associated data is left
          // out.
          buf = ct;
          EXPECT_FALSE((*a)->Open(nonce, buf, {})) << len;
        }
      }
    }
    // One byte less than the tag. Open must refuse it before subtracting the tag size, which would
    // wrap around.
    Bytes shortBuf(15);
    EXPECT_FALSE((*a)->Open(nonce, shortBuf));
  }
}

}  // namespace
}  // namespace veyra::crypto
