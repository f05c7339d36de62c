// The record-level pieces of ShadowTLS shared by its client and the servers it talks to: the
// keyed running HMAC, the XOR key, the record reader and the tagged data frames.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/constant/conn.h"

namespace veyra::transport::shadowtls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kChangeCipherSpec = 0x14;
inline constexpr std::uint8_t kAlert = 0x15;
inline constexpr std::uint8_t kHandshake = 0x16;
inline constexpr std::uint8_t kApplicationData = 0x17;
inline constexpr std::size_t kHeaderLen = 5;
// The largest record body accepted: TLS ciphertext's bound.
inline constexpr std::size_t kMaxRecordBody = 16384 + 2048;
// Data per frame, so a frame is no longer than TLS 1.3 ciphertext.
inline constexpr std::size_t kMaxFrameData = 16384 - 4;
// Tag sizes: the truncated HMAC-SHA1 digests deployed servers use.
inline constexpr std::size_t kTagV2 = 8;
inline constexpr std::size_t kTagV3 = 4;
// TLS alert bad_record_mac, sent before closing on a frame that fails its tag.
inline constexpr std::array<std::uint8_t, 7> kBadRecordMacAlert = {0x15, 0x03, 0x03, 0x00,
                                                                    0x02, 0x02, 0x14};

// HMAC-SHA1 keyed with the password that keeps absorbing; Digest finalises a copy.
class Hmac {
 public:
  explicit Hmac(std::string_view key);
  Hmac(const Hmac& o);
  Hmac& operator=(const Hmac& o);
  Hmac(Hmac&& o) noexcept;
  Hmac& operator=(Hmac&& o) noexcept;
  ~Hmac();
  void Update(ByteView data);
  std::array<std::uint8_t, 20> Digest() const;

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// SHA-256(password ‖ serverRandom), the key the handshake records from the server are XORed with.
std::array<std::uint8_t, 32> XorKey(std::string_view password, ByteView serverRandom);
// XORs `body` in place with `key` repeated from offset 0.
void XorWith(std::span<std::uint8_t> body, const std::array<std::uint8_t, 32>& key);

// Splits a byte stream into records: Feed bytes, then take whole records. The body length is
// bounded by kMaxRecordBody; a longer one is an error.
class RecordReader {
 public:
  struct Record {
    std::uint8_t type;
    std::span<std::uint8_t> body;  // valid until the next call
  };
  void Feed(ByteView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // The next whole record, nullopt when more bytes are needed.
  Result<std::optional<Record>> Next();
  // The header and body of the record Next returned last.
  ByteView Raw() const { return ByteView(buf_).subspan(start_, rawLen_); }

 private:
  Bytes buf_;
  std::size_t start_ = 0, rawLen_ = 0;
};

// Reads one whole record from `s`: the 5-byte header, then the body, nothing more.
constant::Task<Result<Bytes>> ReadRecord(constant::Stream& s);

// One v3 data frame: the tag of `data` under `mac`, which then absorbs the tag.
Bytes SealFrame(Hmac& mac, ByteView data);
// Whether `body` (tag ‖ data) verifies under `mac`; on success `mac` has absorbed the data and
// the tag, else it is unchanged.
bool OpenFrame(Hmac& mac, ByteView body);
// Whether `body` (tag ‖ rest) verifies under the handshake-phase running `mac` (no tag absorbed).
bool OpenHandshake(Hmac& mac, ByteView body);

// The v3 session id tag: HMAC(password, hello with session id ‖ 00000000)[0..4], `hello` being
// the handshake message from its type byte, the session id's last 4 bytes already zero.
std::array<std::uint8_t, 4> SessionIDTag(std::string_view password, ByteView hello);

}  // namespace veyra::transport::shadowtls
