/*
 * Codes QUIC's big-endian integers and varints, and shortens and restores packet numbers.
 * Multi-byte reads go through Take, which checks bounds before moving the position. A failed read
 * clears ok and nothing here sets it again, so a caller can read several fields and test ok once.
 */
#include "engine/common/quic/varint.h"

namespace veyra::quic {

void PutVarint(std::uint8_t* out, std::uint64_t v, std::size_t len) {
  const std::uint8_t prefix = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xc0;
  for (std::size_t i = len; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  // Set after the loop, which overwrites out[0]: 300 in two bytes is 01 2c, then 41 2c.
  out[0] |= prefix;
}

void AppendVarint(Bytes& out, std::uint64_t v) {
  const std::size_t n = VarintLen(v);
  out.resize(out.size() + n);
  PutVarint(out.data() + out.size() - n, v, n);
}

void AppendBytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void AppendU32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint8_t Reader::U8() {
  if (!ok || pos_ >= in_.size()) {
    ok = false;
    return 0;
  }
  return in_[pos_++];
}

std::uint16_t Reader::U16() {
  auto b = Take(2);
  return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t Reader::U32() {
  auto b = Take(4);
  if (b.empty()) return 0;
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint64_t Reader::Varint() {
  if (!ok || pos_ >= in_.size()) {
    ok = false;
    return 0;
  }
  // The first byte is only peeked at, so Take still counts it; 0x41 gives 1 << 1 = 2 bytes.
  const std::size_t len = std::size_t{1} << (in_[pos_] >> 6);
  auto b = Take(len);
  if (b.empty()) return 0;
  std::uint64_t v = b[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = v << 8 | b[i];
  return v;
}

ByteView Reader::Take(std::size_t n) {
  // Comparing with what is left cannot wrap for a huge n, as pos_ + n could.
  if (!ok || n > in_.size() - pos_) {
    ok = false;
    return {};
  }
  auto b = in_.subspan(pos_, n);
  pos_ += n;
  return b;
}

std::uint64_t DecodePacketNumber(std::int64_t largest, std::uint64_t truncated, int bits) {
  const std::uint64_t expected = static_cast<std::uint64_t>(largest + 1);
  const std::uint64_t win = std::uint64_t{1} << bits;
  const std::uint64_t hwin = win / 2;
  const std::uint64_t mask = win - 1;
  const std::uint64_t candidate = (expected & ~mask) | truncated;
  // Signed comparisons of the reference algorithm, written without overflow.
  if (candidate + hwin <= expected && candidate < (std::uint64_t{1} << 62) - win)
    return candidate + win;
  // With largest 0xff, 8 bits and truncated 0xfe, expected is 0x100 and candidate 0x1fe lies
  // beyond 0x180, so the result is 0xfe.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

int PacketNumberLen(std::uint64_t pn, std::int64_t largestAcked) {
  // For pn 1000 with 800 acknowledged this is 200, over 128, so two bytes are needed.
  const std::uint64_t unacked =
      largestAcked < 0 ? pn + 1 : pn - static_cast<std::uint64_t>(largestAcked);
  // The peer's window must hold twice the unacknowledged range.
  if (unacked <= (std::uint64_t{1} << 7)) return 1;
  if (unacked <= (std::uint64_t{1} << 15)) return 2;
  if (unacked <= (std::uint64_t{1} << 23)) return 3;
  return 4;
}

}  // namespace veyra::quic
