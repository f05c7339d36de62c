/*
 * Checks packet protection against reference packets with fixed bytes, then by round trips.
 * Secrets go into DirectionKeys; sending writes a header, seals the payload behind it and masks
 * the header last, and Unprotect walks the same path backwards. The order matters both ways,
 * because the header mask is sampled from ciphertext while the AEAD authenticates the unmasked
 * header. The work is done in place, so a test copies a packet first if it needs the protected
 * bytes again.
 */
#include "engine/common/quic/protection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/common/quic/packet.h"
#include "engine/common/quic/test_util.h"

namespace veyra::quic {
namespace {

using testing::Hex;
using testing::ToHex;

// A file that cannot be opened yields empty Bytes rather than an error, so the caller checks the
// size.
Bytes ReadFile(const std::string& name) {
  std::ifstream f(std::string(VEYRA_QUIC_TESTDATA) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string Label(const tls13::Suite& s, ByteView secret, const char* label, std::size_t n) {
  return ToHex(tls13::ExpandLabel(s, secret, label, {}, n));
}

// Unprotects a whole packet in place; the plaintext payload.
Result<Bytes> Unprotect(const DirectionKeys& k, Bytes& pkt, std::size_t shortDcid,
                        std::int64_t largest) {
  auto h = ParseHeader(pkt, shortDcid);
  if (!h) return Unexpected(h.error());
  // The mask has to come off before decryption: it hides the packet-number length, and Open needs
  // the clear header as associated data. ParseHeader can therefore give only the number's offset.
  auto u = RemoveHeaderProtection(k.hp, pkt.data(), h->packetLen, h->pnOffset);
  if (!u) return Unexpected(u.error());
  // The header carries only the low bytes of the number; `largest` supplies the rest, with -1 for
  // a space where nothing has arrived yet.
  const std::uint64_t pn = DecodePacketNumber(largest, u->truncatedPn, 8 * u->pnLen);
  // For the client Initial below this is 18 + 4 = 22, which leaves 1200 - 22 = 1178 sealed bytes,
  // 1162 of them plaintext and 16 the tag.
  const std::size_t hl = h->pnOffset + u->pnLen;
  auto n = k.cipher.Open(pn, pkt.data(), hl, h->packetLen - hl);
  if (!n) return Unexpected(n.error());
  return Bytes(pkt.begin() + hl, pkt.begin() + hl + *n);
}

TEST(Initial, SecretsAndKeysMatchTheReference) {
  const auto s = DeriveInitialSecrets(Hex("83987db708c8b0e3"));
  const auto& suite = InitialSuite();
  EXPECT_EQ(ToHex(s.client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(Label(suite, s.client, "quic key", 16), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(Label(suite, s.client, "quic iv", 12), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(Label(suite, s.client, "quic hp", 16), "9f50449e04a0e810283a1e9933adedd2");
  EXPECT_EQ(ToHex(s.server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  EXPECT_EQ(Label(suite, s.server, "quic key", 16), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(Label(suite, s.server, "quic iv", 12), "0ac1493ca1905853b0bba03e");
  EXPECT_EQ(Label(suite, s.server, "quic hp", 16), "c206b8d9b9f0f37644430b490eeaa314");
}

// The client's first Initial: CRYPTO(ClientHello) padded to 1162 bytes, packet number 2.
TEST(Initial, ClientPacketIsByteExact) {
  const auto ref = ReadFile("client_initial.bin");
  ASSERT_EQ(ref.size(), 1200u);
  const auto keys =
      DirectionKeys::New(InitialSuite(), DeriveInitialSecrets(Hex("83987db708c8b0e3")).client);
  ASSERT_TRUE(keys);

  Bytes pkt = ref;
  auto payload = Unprotect(*keys, pkt, 0, -1);
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->size(), 1162u);
  EXPECT_EQ(ToHex(ByteView(*payload).first(4)), "060040f1");
  EXPECT_EQ(ToHex(ByteView(*payload).subspan(4, 6)), "010000ed0303");
  EXPECT_EQ(ToHex(ByteView(pkt).first(22)), "c3000000010883987db708c8b0e30000449e00000002");

  // Protecting the same plaintext gives the reference bytes.
  Bytes out(1200);
  const std::size_t hl = WriteLongHeader(out.data(), PacketType::kInitial, Hex("83987db708c8b0e3"),
                                         {}, {}, 2, 4, 1162 + kAeadTagLen);
  // 1 first byte, 4 version, 1 + 8 DCID, 1 empty SCID, 1 empty token, 2 Length and 4 packet number
  // make 22.
  ASSERT_EQ(hl, 22u);
  std::copy(payload->begin(), payload->end(), out.begin() + hl);
  EXPECT_EQ(keys->cipher.Seal(2, out.data(), hl, payload->size()), 1200u);
  // This must follow Seal, since the sample is ciphertext: it starts 4 bytes after the packet
  // number's offset, here at 18 + 4 = 22.
  ApplyHeaderProtection(keys->hp, out.data(), hl - 4, 4);
  EXPECT_EQ(ToHex(out), ToHex(ref));

  // One flipped bit anywhere fails authentication.
  for (std::size_t at : {std::size_t{5}, std::size_t{30}, std::size_t{1199}}) {
    Bytes bad = ref;
    // Offset 5 is the DCID length, which turns from 8 into 24 and is refused while parsing; 30
    // lies in the ciphertext and 1199 is the last byte of the tag.
    bad[at] ^= 0x10;
    EXPECT_FALSE(Unprotect(*keys, bad, 0, -1)) << at;
  }
}

TEST(Initial, ServerPacketIsByteExact) {
  // The server's secret also comes from the client's first DCID, though this packet carries an
  // empty DCID.
  const auto keys =
      DirectionKeys::New(InitialSuite(), DeriveInitialSecrets(Hex("83987db708c8b0e3")).server);
  ASSERT_TRUE(keys);
  const auto payload =
      Hex("02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b"
          "9a045a1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d53"
          "11bcf32bb9da1a002b00020304");
  const auto ref =
      Hex("cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c6979"
          "7554780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f"
          "3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc421"
          "58407dd074ee");
  Bytes out(ref.size());
  const std::size_t hl =
      WriteLongHeader(out.data(), PacketType::kInitial, {}, Hex("f067a5502a4262b5"), {}, 1, 2,
                      payload.size() + kAeadTagLen);
  std::copy(payload.begin(), payload.end(), out.begin() + hl);
  keys->cipher.Seal(1, out.data(), hl, payload.size());
  // With a two-byte number the sample still starts 4 bytes after the offset, so it skips the first
  // two ciphertext bytes.
  ApplyHeaderProtection(keys->hp, out.data(), hl - 2, 2);
  EXPECT_EQ(ToHex(out), ToHex(ref));

  Bytes pkt = ref;
  auto back = Unprotect(*keys, pkt, 0, -1);
  ASSERT_TRUE(back);
  EXPECT_EQ(ToHex(*back), ToHex(payload));
}

// A short-header PING under ChaCha20-Poly1305, and the key-update derivation.
TEST(Protection, ChaChaShortHeaderIsByteExact) {
  const auto suite = *tls13::SuiteByID(tls13::kChacha20Poly1305Sha256);
  const auto secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  EXPECT_EQ(Label(suite, secret, "quic key", 32),
            "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(Label(suite, secret, "quic iv", 12), "e0ced4afefa21ec8b28dc81f");
  EXPECT_EQ(Label(suite, secret, "quic hp", 32),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  EXPECT_EQ(Label(suite, secret, "quic ku", 32),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  auto keys = DirectionKeys::New(suite, secret);
  ASSERT_TRUE(keys);
  // Hexadecimal 2700bff4, of which the three-byte form sends 00bff4.
  const std::uint64_t pn = 654360564;
  // These 21 bytes are the least that still hold a sample: offset 1, plus 4, plus 16.
  Bytes out(4 + 1 + kAeadTagLen);
  const std::size_t hl = WriteShortHeader(out.data(), {}, false, pn, 3);
  EXPECT_EQ(ToHex(ByteView(out).first(hl)), "4200bff4");
  out[hl] = 0x01;
  keys->cipher.Seal(pn, out.data(), hl, 1);
  ApplyHeaderProtection(keys->hp, out.data(), 1, 3);
  EXPECT_EQ(ToHex(out), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  Bytes pkt = out;
  // The previous number as `largest` restores the high byte 0x27; with -1 the number would decode
  // as 0xbff4 and the nonce would not match.
  auto back = Unprotect(*keys, pkt, 0, static_cast<std::int64_t>(pn) - 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(ToHex(*back), "01");

  // The next phase has the derived secret and other keys; old packets fail under it.
  auto next = keys->cipher.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(ToHex(next->Secret()),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
  Bytes again = out;
  // The old header keys still fit, as a key update leaves them alone, so the failure below comes
  // from the AEAD keys.
  ASSERT_TRUE(RemoveHeaderProtection(keys->hp, again.data(), again.size(), 1));
  EXPECT_FALSE(next->Open(pn, again.data(), 4, again.size() - 4));
}

TEST(Protection, AesSuitesRoundTripAndKnowTheirLimits) {
  for (std::uint16_t id : {tls13::kAes128GcmSha256, tls13::kAes256GcmSha384}) {
    const auto suite = *tls13::SuiteByID(id);
    const Bytes secret(suite.hashLen, 0x5a);
    auto keys = DirectionKeys::New(suite, secret);
    ASSERT_TRUE(keys);
    const auto dcid = Hex("0011223344556677");
    Bytes pkt(64 + 9 + 2 + kAeadTagLen, 0xee);
    const std::size_t hl = WriteShortHeader(pkt.data(), dcid, true, 77, 2);
    keys->cipher.Seal(77, pkt.data(), hl, 64);
    ApplyHeaderProtection(keys->hp, pkt.data(), 9, 2);
    auto back = Unprotect(*keys, pkt, 8, 70);
    ASSERT_TRUE(back) << id;
    EXPECT_EQ(*back, Bytes(64, 0xee));
    EXPECT_EQ(pkt[0] & 0x04, 0x04);  // the key phase bit comes back unmasked
    EXPECT_EQ(keys->cipher.ConfidentialityLimit(), 1u << 23);
  }
  // A packet too short for a sample cannot be unmasked.
  auto keys = DirectionKeys::New(InitialSuite(), Bytes(32, 1));
  Bytes tiny(10, 0);
  // The sample would span bytes 9 to 24, but the packet ends with byte 9.
  EXPECT_FALSE(RemoveHeaderProtection(keys->hp, tiny.data(), tiny.size(), 5));
}

}  // namespace
}  // namespace veyra::quic
