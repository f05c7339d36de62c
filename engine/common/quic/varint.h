// Variable-length integers, a bounds-checked reader and packet-number coding: the pieces every
// QUIC codec here shares. Nothing here allocates on behalf of a peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veyra::quic {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of `v` takes (1, 2, 4 or 8); 0 when `v` exceeds kMaxVarint.
constexpr std::size_t VarintLen(std::uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (std::uint64_t{1} << 30) ? 4 : v <= kMaxVarint ? 8 : 0;
}
// Writes `v` (at most kMaxVarint) in `len` bytes (1, 2, 4 or 8, at least VarintLen(v)).
void PutVarint(std::uint8_t* out, std::uint64_t v, std::size_t len);
inline std::size_t PutVarint(std::uint8_t* out, std::uint64_t v) {
  const std::size_t n = VarintLen(v);
  PutVarint(out, v, n);
  return n;
}
void AppendVarint(Bytes& out, std::uint64_t v);
void AppendBytes(Bytes& out, ByteView b);
void AppendU32(Bytes& out, std::uint32_t v);

// Reads network-order fields and varints; a short read clears `ok` and yields zeros/empty.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::uint64_t Varint();
  ByteView Take(std::size_t n);
  ByteView Rest() { return Take(in_.size() - pos_); }
  // The unread bytes, left unread.
  ByteView Peek() const { return ok ? in_.subspan(pos_) : ByteView{}; }
  std::size_t Left() const { return in_.size() - pos_; }
  std::size_t Pos() const { return pos_; }
  bool Empty() const { return pos_ == in_.size(); }
  bool ok = true;

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

// The full packet number nearest to the one after `largest` whose low `bits` bits are
// `truncated`. `largest` is -1 (as all ones) before any packet of the space was processed.
std::uint64_t DecodePacketNumber(std::int64_t largest, std::uint64_t truncated, int bits);
// Bytes (1 to 4) that encode `pn` so that a peer that acknowledged `largestAcked` (-1: none)
// recovers it.
int PacketNumberLen(std::uint64_t pn, std::int64_t largestAcked);

}  // namespace veyra::quic
