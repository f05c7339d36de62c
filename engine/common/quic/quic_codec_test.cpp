/*
 * Exercises how QUIC values go to bytes and back: variable-length integers, truncated packet
 * numbers, packet headers, Version Negotiation and Retry. Fixed reference bytes pin down the
 * format, and round trips compare the writers with ParseHeader. Malformed input has to come back
 * as a failed result or a cleared `ok`, not as a plausible value. The tests share no state.
 */
#include <gtest/gtest.h>

#include "engine/common/quic/packet.h"
#include "engine/common/quic/test_util.h"
#include "engine/common/quic/varint.h"

namespace veyra::quic {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(Varint, RoundTripsTheReferenceExamples) {
  struct Case {
    const char* hex;
    std::uint64_t value;
    bool shortest;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull, true},
      {"9d7f3e7d", 494878333, true},
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"4025", 37, false},  // two-byte form of a one-byte value still decodes
  };
  for (const auto& c : cases) {
    auto in = Hex(c.hex);
    Reader r(in);
    EXPECT_EQ(r.Varint(), c.value) << c.hex;
    EXPECT_TRUE(r.ok && r.Empty()) << c.hex;
    // The encoder picks the shortest form, so 37 comes back as 25 and not as 4025.
    if (c.shortest) {
      Bytes out;
      AppendVarint(out, c.value);
      EXPECT_EQ(ToHex(out), c.hex);
    }
  }
  EXPECT_EQ(VarintLen(kMaxVarint), 8u);
  // One above the maximum, 2^62, has no encoding, and a length of 0 says so.
  EXPECT_EQ(VarintLen(kMaxVarint + 1), 0u);
  for (const char* truncated : {"", "40", "80ffff", "c0000000000000"}) {
    auto in = Hex(truncated);
    Reader r(in);
    // A short read returns 0, which is also a legal value, so it takes `ok` to tell the two apart.
    EXPECT_EQ(r.Varint(), 0u);
    EXPECT_FALSE(r.ok) << truncated;
  }
}

TEST(PacketNumber, DecodesAndSizesAsTheReferenceExamples) {
  // The next number expected is 0xa82f30eb; putting 9b32 in its low 16 bits lands 0x6a47 above it,
  // inside half a window (0x8000), so no wrap is applied.
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 16), 0xa82f9b32u);
  // Wrap forwards and backwards across the window, and the first packet of a space.
  EXPECT_EQ(DecodePacketNumber(0xff, 0x01, 8), 0x101u);
  // Expected is 0x102, and the first candidate 0x1ff lies more than 0x80 above it, so one window
  // of 0x100 is taken off.
  EXPECT_EQ(DecodePacketNumber(0x101, 0xff, 8), 0xffu);
  EXPECT_EQ(DecodePacketNumber(-1, 0x00, 8), 0u);
  // The candidate is again more than half a window ahead, but one window less would be negative,
  // so it stays.
  EXPECT_EQ(DecodePacketNumber(-1, 0xff, 8), 0xffu);

  // 29519 numbers are unacknowledged and the window must be twice that, 59038, which fits 16 bits;
  // the next case needs 131222 and so a third byte.
  EXPECT_EQ(PacketNumberLen(0xac5c02, 0xabe8b3), 2);
  EXPECT_EQ(PacketNumberLen(0xace8fe, 0xabe8b3), 3);
  EXPECT_EQ(PacketNumberLen(0, -1), 1);
  EXPECT_EQ(PacketNumberLen(1u << 30, 0), 4);
  // Whatever length is chosen, the receiver recovers the number.
  for (std::uint64_t largest : {0ull, 1000ull, 0xabe8b3ull, 0x3fffffffull}) {
    for (std::uint64_t pn : {largest + 1, largest + 127, largest + 40000, largest + 5000000}) {
      const int len = PacketNumberLen(pn, static_cast<std::int64_t>(largest));
      const std::uint64_t mask = (std::uint64_t{1} << (8 * len)) - 1;
      EXPECT_EQ(DecodePacketNumber(static_cast<std::int64_t>(largest), pn & mask, 8 * len), pn);
    }
  }
}

TEST(Header, ParsesLongAndShortHeadersItWrites) {
  const auto dcid = Hex("8394c8f03e515708");
  const auto scid = Hex("f067a5502a4262b5");
  const auto token = Hex("746f6b656e");
  Bytes buf(200, 0);
  const std::size_t hl =
      WriteLongHeader(buf.data(), PacketType::kInitial, dcid, scid, token, 7, 2, 100);
  EXPECT_EQ(hl, LongHeaderLen(PacketType::kInitial, 8, 8, 5, 2));
  auto h = ParseHeader(buf, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kInitial);
  EXPECT_EQ(ToHex(h->dcid), ToHex(dcid));
  EXPECT_EQ(ToHex(h->scid), ToHex(scid));
  EXPECT_EQ(ToHex(h->token), ToHex(token));
  EXPECT_EQ(h->pnOffset, hl - 2);
  EXPECT_EQ(h->packetLen, hl + 100);  // the rest of the buffer is another packet

  Bytes hs(200, 0);
  const std::size_t hsl =
      WriteLongHeader(hs.data(), PacketType::kHandshake, dcid, {}, {}, 1, 1, 30);
  auto hh = ParseHeader(hs, 0);
  ASSERT_TRUE(hh);
  EXPECT_EQ(hh->type, PacketType::kHandshake);
  EXPECT_TRUE(hh->scid.empty());
  EXPECT_EQ(hh->packetLen, hsl + 30);

  Bytes sh(60, 0);
  const std::size_t sl = WriteShortHeader(sh.data(), dcid, true, 0x1234, 2);
  EXPECT_EQ(sl, 1 + 8 + 2u);
  // 0x40 is the fixed bit, 0x04 the key phase and 0x01 the packet-number length minus one.
  EXPECT_EQ(sh[0], 0x45);
  // A short header does not state its DCID length, so the caller passes 8.
  auto s = ParseHeader(sh, 8);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, PacketType::kOneRTT);
  EXPECT_EQ(s->pnOffset, 9u);
}

TEST(Header, RejectsMalformedPackets) {
  const char* cases[] = {
      "",                                  // empty
      "00000000000000000000000000000000",  // short header without the fixed bit
      "c0000000010108",                    // DCID runs past the end
      "c00000000115"
      "000000000000000000000000000000000000000000"
      "00",  // DCID of 21 bytes
      "80000000010000"
      "00"
      "20"
      "00",  // v1 Initial without the fixed bit
      "c0000000010000"
      "00"
      "40ff",  // Length beyond the datagram
      "c0000000010000"
      "05"
      "aa",  // token beyond the datagram
      "c000000001000000"
      "01"
      "00",  // Length too short for a sample
      "80000000000000"
      "000001",  // Version Negotiation with a partial version
  };
  for (const char* c : cases) EXPECT_FALSE(ParseHeader(Hex(c), 8)) << c;
  // Another version: only its connection IDs matter, even longer ones.
  Bytes other = Hex("c0ff00001d19");
  // The 0x19 above announces 25 ID bytes, more than version 1 allows; the zero after them is an
  // empty SCID.
  other.insert(other.end(), 25, 0xaa);
  other.push_back(0);
  auto h = ParseHeader(other, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kUnsupportedVersion);
  EXPECT_EQ(h->dcid.size(), 25u);
}

TEST(VersionNegotiation, EchoesTheIdsSwapped) {
  const std::uint32_t versions[] = {kVersion1, 0x1a2a3a4a};
  const auto vn = BuildVersionNegotiation(Hex("0102"), Hex("0a0b0c"), versions);
  auto h = ParseHeader(vn, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kVersionNegotiation);
  EXPECT_EQ(ToHex(h->dcid), "0a0b0c");
  EXPECT_EQ(ToHex(h->scid), "0102");
  EXPECT_EQ(ToHex(h->versions), "000000011a2a3a4a");
}

TEST(Retry, MatchesTheReferencePacketAndChecksItsTag) {
  const auto odcid = Hex("8394c8f03e515708");
  const auto ref = Hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  // The original DCID is not in the packet but goes into the tag, so a Retry holds only for the
  // Initial it answers.
  EXPECT_TRUE(RetryValid(ref, odcid));
  auto h = ParseHeader(ref, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kRetry);
  EXPECT_EQ(ToHex(h->token), "746f6b656e");
  EXPECT_EQ(ToHex(h->scid), "f067a5502a4262b5");
  // Only the unused bits of the first byte are random.
  auto built = BuildRetry({}, h->scid, h->token, odcid);
  EXPECT_TRUE(RetryValid(built, odcid));
  // This comes after the check because the tag covers the first byte; the comparison then leaves
  // out the 16 tag bytes, computed over the old one.
  built[0] = ref[0];
  EXPECT_EQ(ToHex(ByteView(built).first(built.size() - 16)),
            ToHex(ByteView(ref).first(ref.size() - 16)));
  auto wrongOdcid = odcid;
  wrongOdcid[0] ^= 1;
  EXPECT_FALSE(RetryValid(ref, wrongOdcid));
  auto tampered = ref;
  tampered[10] ^= 1;
  EXPECT_FALSE(RetryValid(tampered, odcid));
}

}  // namespace
}  // namespace veyra::quic
