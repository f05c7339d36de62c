// The 2022 edition's client: BLAKE3 subkeys from base64 pre-shared keys, a fixed and a variable
// request header, response checks (type, 30-second time window, echoed salt), identity headers
// for relays (AES methods), and per-session UDP with a sliding replay window. The codecs are
// pure functions so tests and fuzzers reach them with chosen salts, times and padding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/kdf.h"
#include "engine/transport/shadowsocks/shadowaead/stream.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::shadowsocks::method::ss2022 {

inline constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
inline constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";
inline constexpr std::int64_t kMaxTimeSkew = 30;
inline constexpr std::size_t kMaxPadding = 900;
inline constexpr std::size_t kMaxPayload = 0xFFFF;

enum class Kind { AESGCM, AESCCM, ChaCha20, ChaCha8 };

// What every connection of one method shares.
struct Keys {
  Kind kind;
  std::size_t keyLen;
  std::vector<std::vector<std::byte>> pskList;  // identity keys first, the user key last
  const std::vector<std::byte>& UserKey() const { return pskList.back(); }
  bool AES() const { return kind == Kind::AESGCM || kind == Kind::AESCCM; }
};

// BLAKE3 derive_key(context, key || material), keyLen bytes.
std::vector<std::byte> DeriveKey(std::string_view context, std::span<const std::byte> key,
                                 std::span<const std::byte> material, std::size_t keyLen);
// The TCP AEAD of the method for a key.
Result<crypto::AeadPtr> StreamAead(Kind k, std::span<const std::byte> key);

// Salt, identity headers, sealed fixed header (nonce 0) and sealed variable header (nonce 1)
// into `out` with `w`'s nonces; the bytes written. The variable header holds the destination,
// the padding length and padding, and `payload`.
Result<std::size_t> EncodeRequestHeader(const Keys& keys, shadowaead::Writer& w,
                                        std::span<std::byte> out, std::span<const std::byte> salt,
                                        std::uint64_t unixTime, socks5::AddrView dest,
                                        std::span<const std::byte> padding,
                                        std::span<const std::byte> payload);
// Room EncodeRequestHeader needs.
std::size_t RequestHeaderSize(const Keys& keys, std::size_t addrLen, std::size_t padding,
                              std::size_t payload);

// The opened response fixed header: type 1, time, the request's salt, first chunk length.
struct ResponseHeader {
  std::uint64_t unixTime;
  std::span<const std::byte> requestSalt;
  std::size_t firstLength;
};
Result<ResponseHeader> DecodeResponseHeader(std::span<const std::byte> plain, std::size_t keyLen);
// Type, time window and salt checks of a response.
Result<void> CheckResponse(const ResponseHeader& h, std::span<const std::byte> requestSalt,
                           std::uint64_t now);
// A timestamp within 30 s of now.
Result<void> CheckTime(std::uint64_t t, std::uint64_t now);

// Sliding window of packet IDs (1024 wide): Check before the body is trusted, Update after.
class ReplayWindow {
 public:
  bool Check(std::uint64_t id) const;
  void Update(std::uint64_t id);

 private:
  static constexpr std::uint64_t kSize = 1024;
  bool any_ = false;
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kSize / 64> bits_{};
};

// A server datagram's fields after opening. `body` starts at the type byte (AES) or at the
// server session ID (ChaCha, where the whole plaintext is given).
struct ServerPacket {
  std::uint64_t sessionID;
  std::uint64_t packetID;
  std::uint64_t unixTime;
  std::uint64_t clientSessionID;
  socks5::AddrView addr;
  std::span<const std::byte> payload;
};
// For AES methods `plain` is the opened body (from the type byte), and the IDs come from the
// separate header; for ChaCha methods `plain` is everything after the nonce.
Result<ServerPacket> DecodeServerPacket(std::span<const std::byte> plain, bool withIDs);

// Client datagram body (type 0, time, padding, destination, payload) into `out` at its front;
// its length. With IDs (ChaCha), session and packet IDs come first.
Result<std::size_t> EncodeClientPacket(std::span<std::byte> out,
                                       std::optional<std::pair<std::uint64_t, std::uint64_t>> ids,
                                       std::uint64_t unixTime, socks5::AddrView dest,
                                       std::span<const std::byte> padding,
                                       std::span<const std::byte> payload);

// The UDP separate header of an AES method: session ID, packet ID, encrypted with `block`;
// identity headers behind it (request packets with several keys).
void EncodeSeparateHeader(const Keys& keys, std::span<std::byte> out, std::uint64_t sessionID,
                          std::uint64_t packetID);
// The UDP body AEAD: AES-GCM/CCM with the session subkey, or (X)ChaCha with the user key.
Result<crypto::AeadPtr> PacketAead(const Keys& keys, std::span<const std::byte> sessionID);

// Parses "base64[:base64...]" for the method; errors as the method suite reports them.
Result<Keys> ParseKeys(Kind k, std::size_t keyLen, std::string_view password);

}  // namespace veyra::transport::shadowsocks::method::ss2022
