// QUIC version 1 packet headers (long and short), Version Negotiation and Retry with its
// integrity tag. Parsing takes a datagram and yields views into it; building writes into a
// caller's buffer. Packet protection is separate (protection.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "engine/common/errors/error.h"
#include "engine/common/quic/varint.h"

namespace veyra::quic {

inline constexpr std::uint32_t kVersion1 = 0x00000001;
inline constexpr std::size_t kMaxConnectionIdLen = 20;
// Smallest datagram carrying a client Initial, and the smallest path MTU QUIC assumes.
inline constexpr std::size_t kMinInitialSize = 1200;

// A connection ID held by value (0 to 20 bytes).
class ConnectionId {
 public:
  ConnectionId() = default;
  // Bytes beyond kMaxConnectionIdLen are cut off; callers check lengths first.
  explicit ConnectionId(ByteView b);
  ByteView View() const { return {b_.data(), len_}; }
  std::size_t Size() const { return len_; }
  bool Empty() const { return len_ == 0; }
  // A fresh random ID of `len` bytes.
  static ConnectionId Random(std::size_t len);
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.len_ == b.len_ && std::equal(a.b_.begin(), a.b_.begin() + a.len_, b.b_.begin());
  }

 private:
  std::array<std::uint8_t, kMaxConnectionIdLen> b_{};
  std::uint8_t len_ = 0;
};

enum class PacketType : std::uint8_t {
  kInitial,
  kZeroRTT,
  kHandshake,
  kRetry,
  kOneRTT,
  kVersionNegotiation,
  // A long header of a version other than 1: only its connection IDs are known.
  kUnsupportedVersion,
};

// One parsed (still protected) packet header.
struct Header {
  PacketType type = PacketType::kOneRTT;
  std::uint8_t first = 0;  // still masked for protected packets
  std::uint32_t version = 0;
  ByteView dcid, scid;  // scid empty for short headers
  ByteView token;       // Initial: the token; Retry: the retry token
  ByteView versions;    // Version Negotiation: the 4-byte version list
  ByteView retryTag;    // Retry: the 16-byte integrity tag
  // Offset of the protected packet number, and the bytes of this packet in the datagram
  // (coalesced packets follow it). Both 0 for Retry, Version Negotiation and unknown versions.
  std::size_t pnOffset = 0;
  std::size_t packetLen = 0;
};

// "quic: malformed packet header": the packet is dropped, never answered.
const Error& ErrMalformedHeader();

// Parses the first packet of `datagram`; short headers take `shortDcidLen` bytes of DCID.
Result<Header> ParseHeader(ByteView datagram, std::size_t shortDcidLen);

// Long-header packet type bits of version 1 (the two bits after the fixed bit).
std::uint8_t LongTypeBits(PacketType t);

// Writes a long header up to and including the packet number into `out` and returns its
// length. `payloadLen` counts the bytes after the packet number, the AEAD tag included;
// the Length field takes 2 bytes, so pnLen + payloadLen stays below 16384.
std::size_t WriteLongHeader(std::uint8_t* out, PacketType type, ByteView dcid, ByteView scid,
                            ByteView token, std::uint64_t pn, int pnLen, std::size_t payloadLen);
// Bytes WriteLongHeader writes for these lengths.
std::size_t LongHeaderLen(PacketType type, std::size_t dcidLen, std::size_t scidLen,
                          std::size_t tokenLen, int pnLen);
// Writes a short header (spin bit 0) up to and including the packet number; returns its length.
std::size_t WriteShortHeader(std::uint8_t* out, ByteView dcid, bool keyPhase, std::uint64_t pn,
                             int pnLen);

// A Version Negotiation packet answering a client packet with connection IDs `clientDcid` and
// `clientScid` (echoed swapped), listing `versions`.
Bytes BuildVersionNegotiation(ByteView clientDcid, ByteView clientScid,
                              std::span<const std::uint32_t> versions);

// The integrity tag of a Retry packet `retryWithoutTag` answering original DCID `odcid`.
std::array<std::uint8_t, 16> RetryIntegrityTag(ByteView odcid, ByteView retryWithoutTag);
// A Retry packet (version 1) sent to a client whose Initial carried `odcid`.
Bytes BuildRetry(ByteView dcid, ByteView scid, ByteView token, ByteView odcid);
// True when `packet` is a Retry whose tag matches `odcid`.
bool RetryValid(ByteView packet, ByteView odcid);

}  // namespace veyra::quic
