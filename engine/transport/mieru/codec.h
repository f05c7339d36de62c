// The mieru wire codec over TCP: per-minute keys, the 32-byte metadata records and the
// encrypted segments.
//
// Details the protocol leaves open, pinned here:
// - The 12-byte nonce is a big-endian counter, +1 after every AEAD operation (metadata and
//   payload each count), sent once per direction in front of the first segment.
// - Padding 0 is empty; paddings 1 and 2 are random bytes, 0 to 255 of them.
// - Both directions of a connection use the key of the minute the client connected in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/crypto/aead.h"
#include "engine/constant/conn.h"

namespace veyra::transport::mieru {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMetadataSize = 32;
inline constexpr std::size_t kMaxPayload = 32768;
inline constexpr std::size_t kMaxSessionPayload = 1024;
inline constexpr std::size_t kMaxPadding = 255;
inline constexpr int kKeyIterations = 4096;

enum ProtocolType : std::uint8_t {
  openSessionRequest = 2,
  openSessionResponse = 3,
  closeSessionRequest = 4,
  closeSessionResponse = 5,
  dataClientToServer = 6,
  dataServerToClient = 7,
  ackClientToServer = 8,
  ackServerToClient = 9,
};

using Key = std::array<std::byte, 32>;

// SHA-256(password ‖ 0x00 ‖ username).
Key HashPassword(std::string_view password, std::string_view username);
// Unix seconds rounded to the nearest minute (:29 down, :30 up).
std::int64_t RoundedTime(std::int64_t unixSeconds);
// SHA-256 of the rounded time as 8 big-endian bytes.
std::array<std::byte, 32> TimeSalt(std::int64_t roundedSeconds);
// PBKDF2-HMAC-SHA-256 (4,096 rounds) of the hashed password with the time salt of the minute
// `unixSeconds` rounds to.
Key DeriveKey(const Key& hashedPassword, std::int64_t unixSeconds);

// One user's keys, one per rounded minute, derived once; safe from any thread.
class KeyCache {
 public:
  explicit KeyCache(const Key& hashedPassword) : hashed_(hashedPassword) {}
  Key For(std::int64_t unixSeconds);

 private:
  Key hashed_;
  std::mutex mu_;
  std::map<std::int64_t, Key> keys_;  // by rounded seconds; the few latest kept
};

// Both metadata layouts in one record; the fields of the other layout stay 0.
struct Metadata {
  std::uint8_t type = 0;
  std::uint32_t timestamp = 0;  // Unix minutes
  std::uint32_t sessionID = 0;
  std::uint32_t seq = 0;
  std::uint8_t status = 0;       // session segments
  std::uint32_t unackSeq = 0;    // data and ack segments
  std::uint16_t windowSize = 0;  // data and ack segments
  std::uint8_t fragment = 0;     // data and ack segments
  std::uint8_t prefixLen = 0;    // data and ack segments
  std::uint16_t payloadLen = 0;
  std::uint8_t suffixLen = 0;

  bool IsSession() const { return type >= openSessionRequest && type <= closeSessionResponse; }
};

std::array<std::byte, kMetadataSize> EncodeMetadata(const Metadata& m);
// Fails on an unknown type and on a payload over the type's limit (1,024 bytes in session
// segments, 32,768 in data segments, none in acks).
Result<Metadata> DecodeMetadata(std::span<const std::byte, kMetadataSize> b);

// One direction's AEAD with its running nonce.
class CipherState {
 public:
  explicit CipherState(crypto::AeadPtr aead) : aead_(std::move(aead)) {}
  crypto::Aead& Aead() { return *aead_; }
  std::array<std::byte, kNonceSize>& Nonce() { return nonce_; }
  // Advances the nonce by one (big-endian).
  void Step();

 private:
  crypto::AeadPtr aead_;
  std::array<std::byte, kNonceSize> nonce_{};
};

// The sending direction: a random first nonce, sent with the first segment.
class SegmentWriter {
 public:
  explicit SegmentWriter(crypto::AeadPtr aead);
  // Appends one segment to `out`: metadata (its payload and padding lengths filled here),
  // paddings of random length and content, the payload (at most the type's limit).
  void Append(Metadata m, std::span<const std::byte> payload, std::vector<std::byte>& out);

 private:
  CipherState st_;
  bool nonceSent_ = false;
};

struct Segment {
  Metadata md;
  std::vector<std::byte> payload;
};

// The receiving direction: the nonce from the first segment, then the running counter. Any
// failure (short read, authentication, bad lengths) leaves the reader unusable.
class SegmentReader {
 public:
  explicit SegmentReader(crypto::AeadPtr aead) : st_(std::move(aead)) {}
  constant::Task<Result<Segment>> Read(constant::Stream& s);

 private:
  CipherState st_;
  bool haveNonce_ = false;
};

// AES-256-GCM.
crypto::AeadPtr NewAead(const Key& key);

}  // namespace veyra::transport::mieru
