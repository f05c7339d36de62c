#include "engine/component/sniffer/quic_sniffer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "engine/component/sniffer/test_peer.h"
#include "engine/component/sniffer/testdata/captures.h"

namespace veyra::component::sniffer {
namespace {

using Buf = std::vector<std::uint8_t>;

Buf Hex(std::string_view h) {
  Buf b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

Buf Hmac(const Buf& key, const Buf& data) {
  Buf out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// One-block HKDF-Expand-Label, written independently of the code under test.
Buf ExpandLabel(const Buf& secret, std::string_view label, std::size_t n) {
  std::string full = "tls13 " + std::string(label);
  Buf info = {0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  info.push_back(1);
  Buf t = Hmac(secret, info);
  t.resize(n);
  return t;
}

void PutVarint(Buf& b, std::uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    b.push_back(static_cast<std::uint8_t>(0x40 | v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  } else {
    for (int i = 3; i >= 0; --i)
      b.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | (v >> (8 * i) & 0xff)));
  }
}

// A client Initial with a 4-byte packet number, sealed as a client would.
Buf SealInitial(std::uint32_t version, const Buf& dcid, std::uint32_t pn, const Buf& payload) {
  Buf salt = version == 1 ? Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
                          : Hex("afbfec289993d24c9e9786f19c6111e04390a899");
  Buf secret = ExpandLabel(Hmac(salt, dcid), "client in", 32);
  Buf key = ExpandLabel(secret, "quic key", 16), iv = ExpandLabel(secret, "quic iv", 12),
      hp = ExpandLabel(secret, "quic hp", 16);
  Buf pkt = {0xc3};
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  pkt.push_back(static_cast<std::uint8_t>(dcid.size()));
  pkt.insert(pkt.end(), dcid.begin(), dcid.end());
  pkt.push_back(0);  // no source connection ID
  pkt.push_back(0);  // no token
  Buf lenField;
  PutVarint(lenField, payload.size() + 4 + 16);
  if (lenField.size() == 1) lenField = {0x40, lenField[0]};
  pkt.insert(pkt.end(), lenField.begin(), lenField.end());
  std::size_t pnOff = pkt.size();
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
  Buf nonce = iv;
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= pkt[pnOff + i];

  Buf ct(payload.size() + 16);
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(c, nullptr, &n, pkt.data(), static_cast<int>(pkt.size()));
  EVP_EncryptUpdate(c, ct.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + payload.size());
  pkt.insert(pkt.end(), ct.begin(), ct.end());

  Buf mask(32);
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr);
  EVP_EncryptUpdate(c, mask.data(), &n, pkt.data() + pnOff + 4, 16);
  EVP_CIPHER_CTX_free(c);
  pkt[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) pkt[pnOff + i] ^= mask[1 + i];
  return pkt;
}

Buf Crypto(std::uint64_t offset, std::span<const std::uint8_t> data) {
  Buf f = {0x06};
  PutVarint(f, offset);
  PutVarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The ClientHello of RFC 9001 appendix A.2, as its CRYPTO data.
Buf RfcClientHello() {
  return Hex(
      "010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c000004130113"
      "02010000c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d00170018001000"
      "0700050461"
      "6c706e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1c"
      "e15d43e994ec74d748002b0003020304000d0010000e0403050306030203080408050806002d00020101001c00"
      "024001003900320408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394"
      "c8f03e51570806048000ffff");
}

Result<std::string> Quic(std::span<const std::uint8_t> b) { return SniffQUIC(std::as_bytes(b)); }

TEST(SniffQUIC, Rfc9001ClientInitial) {
  const auto& pkt = testdata::kRfc9001ClientInitial;
  auto got = Quic(pkt);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "example.com");

  // The test sealer reproduces the published packet, so packets it builds are real Initials.
  Buf payload = Crypto(0, RfcClientHello());
  payload.resize(1162, 0);
  EXPECT_EQ(SealInitial(1, Hex("8394c8f03e515708"), 2, payload), Buf(pkt.begin(), pkt.end()));

  Buf flipped(pkt.begin(), pkt.end());
  flipped[100] ^= 0x01;
  got = Quic(flipped);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "cipher: message authentication failed");
}

TEST(SniffQUIC, CapturedClients) {
  auto v1 = Quic(testdata::kQuicV1Localhost);
  ASSERT_TRUE(v1) << v1.error().Message();
  EXPECT_EQ(*v1, "localhost");
  auto d29 = Quic(testdata::kQuicDraft29Localhost);
  ASSERT_TRUE(d29) << d29.error().Message();
  EXPECT_EQ(*d29, "localhost");
}

TEST(SniffQUIC, Reassembly) {
  Buf hello = RfcClientHello();
  std::span<const std::uint8_t> h(hello);
  const Buf dcid = Hex("0102030405060708");
  // Reverse order, with PING, ACK and PADDING between.
  Buf reverse = Crypto(100, h.subspan(100));
  reverse.insert(reverse.end(), {0x01, 0x02, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00});
  Buf head = Crypto(0, h.first(100));
  reverse.insert(reverse.end(), head.begin(), head.end());
  reverse.resize(1100, 0);
  // Overlapping frames: the later copy of the shared bytes wins.
  Buf overlap = Crypto(0, h.first(150));
  Buf tail = Crypto(50, h.subspan(50));
  overlap.insert(overlap.end(), tail.begin(), tail.end());
  overlap.resize(1100, 0);
  for (std::uint32_t version : {0x00000001u, 0xff00001du}) {
    for (const Buf* payload : {&reverse, &overlap}) {
      auto got = Quic(SealInitial(version, dcid, 0, *payload));
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got.value(), "example.com");
    }
  }
  // A connection ID of 255 bytes is not limited to the v1 maximum of 20.
  Buf longId(255, 0x5a);
  auto got = Quic(SealInitial(1, longId, 1, reverse));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "example.com");
}

TEST(SniffQUIC, Rejections) {
  const auto& rfc = testdata::kRfc9001ClientInitial;
  const Buf dcid = Hex("0102030405060708");
  Buf hello = RfcClientHello();
  Buf v2 = Buf(rfc.begin(), rfc.end());
  v2[1] = 0x6b, v2[2] = 0x33, v2[3] = 0x43, v2[4] = 0xcf;
  Buf handshake(rfc.begin(), rfc.end());
  handshake[0] = (handshake[0] & ~0x30) | 0x20;
  Buf pastEnd = Crypto(2000, hello);  // CRYPTO data beyond the plaintext
  pastEnd.resize(1100, 0);
  Buf unknownFrame = {0x08, 0x00};  // STREAM is not allowed in an Initial
  unknownFrame.resize(1100, 0);
  Buf cutAck = {0x00, 0x02, 0x40};  // an ACK whose first 2-byte varint is cut short
  struct Case {
    const char* name;
    Buf data;
    std::string err;
  };
  const Case cases[] = {
      {"empty", {}, "not QUIC"},
      {"version 2", v2, "not QUIC"},
      {"short header", Buf{0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "not QUIC initial packet"},
      {"no fixed bit", Buf{0x80, 0, 0, 0, 1}, "not QUIC initial packet"},
      {"handshake packet", handshake, "not QUIC initial packet"},
      {"cut version", Buf{0xc0, 0, 0}, "not QUIC"},
      {"unknown frame", SealInitial(1, dcid, 0, unknownFrame), "not QUIC initial packet"},
      {"cut frame", SealInitial(1, dcid, 0, cutAck), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = Quic(c.data);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
  }
  EXPECT_FALSE(Quic(SealInitial(1, dcid, 0, pastEnd)));

  // Every cut of the published packet fails without reading past its end (the Length field
  // then runs past the datagram or the sample is missing).
  for (std::size_t n = 0; n < rfc.size(); ++n)
    EXPECT_FALSE(Quic(std::span(rfc.data(), n))) << "cut at " << n;
  // Coalesced packets after the first are ignored.
  Buf coalesced(rfc.begin(), rfc.end());
  coalesced.insert(coalesced.end(), 40, 0xee);
  EXPECT_EQ(Quic(coalesced).value_or("?"), "example.com");
}

// A draft-29 Initial from a real QUIC client on loopback.
TEST(SniffQUIC, LiveDraft29Client) {
  if (!testing::HaveProgram("gtlsclient")) {
    if (testing::InCI()) FAIL() << "gtlsclient (package ngtcp2-client) is missing";
    GTEST_SKIP() << "gtlsclient (package ngtcp2-client) is not installed";
  }
  for (const char* version : {"0xff00001d", "0x1"}) {
    auto dgram = testing::CaptureDatagram([&](std::uint16_t port) {
      return std::vector<std::string>{
          "gtlsclient",        "-q", "-v", version, "127.0.0.1", std::to_string(port),
          "https://localhost/"};
    });
    ASSERT_TRUE(dgram) << "no datagram from gtlsclient " << version;
    ASSERT_GE(dgram->size(), 5u);
    EXPECT_EQ((*dgram)[1], std::string_view(version) == "0x1" ? 0x00 : 0xff) << version;
    auto got = Quic(*dgram);
    ASSERT_TRUE(got) << version << ": " << got.error().Message();
    // This client sends "localhost" for an address host (its --sni is not honoured).
    EXPECT_EQ(*got, "localhost");
  }
}

}  // namespace
}  // namespace veyra::component::sniffer
