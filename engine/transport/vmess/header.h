// The VMess request and response headers: keys from the user ID, the nested AEAD key
// derivation, the AuthID, the command section, and the sealed (AEAD) and legacy (MD5/CFB) forms.
// Codecs only: bytes in, bytes or an Error out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/utils/uuid.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::vmess {

using Bytes16 = std::array<std::byte, 16>;

// Body security as the wire names it.
enum class Security : std::uint8_t {
  Legacy = 1,  // AES-128-CFB
  Auto = 2,
  AES128GCM = 3,
  Chacha20Poly1305 = 4,
  None = 5,
  Zero = 6,
};

inline constexpr std::uint8_t kOptChunkStream = 0x01;
inline constexpr std::uint8_t kOptChunkMasking = 0x04;
inline constexpr std::uint8_t kOptGlobalPadding = 0x08;
inline constexpr std::uint8_t kOptAuthenticatedLength = 0x10;

inline constexpr std::uint8_t kCommandTCP = 1;
inline constexpr std::uint8_t kCommandUDP = 2;
inline constexpr std::uint8_t kCommandMux = 3;

// FNV-1a, 32 bits.
std::uint32_t FNV1a(std::span<const std::byte> data);
// MD5(UUID bytes || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
Bytes16 CmdKey(const utils::UUID& id);
// The nested HMAC derivation; `key` is the message fed at the top. At most 3 path elements of
// at most 64 bytes each.
std::array<std::byte, 32> KDF(std::span<const std::byte> key,
                              std::initializer_list<std::span<const std::byte>> path);
Bytes16 KDF16(std::span<const std::byte> key,
              std::initializer_list<std::span<const std::byte>> path);
// The legacy alter IDs of a user: id 1..n derived from the primary one.
std::vector<utils::UUID> NewAlterIDs(const utils::UUID& primary, int n);

// The command section's values.
struct RequestHeader {
  Bytes16 BodyIV{};
  Bytes16 BodyKey{};
  std::uint8_t ResponseAuth = 0;  // V, echoed by the server
  std::uint8_t Option = kOptChunkStream;
  Security Sec = Security::AES128GCM;  // as sent (never Auto or Zero on our side)
  std::uint8_t Command = kCommandTCP;
  socks5::Addr Destination;  // none for the mux command
};

// The plaintext command section with `padding` (at most 15 bytes) and the FNV checksum.
// False-y (empty) when a TCP/UDP command has no destination.
std::vector<std::byte> EncodeCommand(const RequestHeader& h, std::span<const std::byte> padding);
// Parses a whole command section: FNV checksum, version 1, known security, command and
// address. Errors: "invalid auth", "invalid version", "unknown security type", "unknown
// command", "invalid address".
Result<RequestHeader> DecodeCommand(std::span<const std::byte> section);
// A legacy command section is read in steps: its first kCommandHead bytes tell its whole size
// (0: it cannot be one). Every section is at least that long.
inline constexpr std::size_t kCommandHead = 42;
std::size_t LegacyCommandSize(std::span<const std::byte, kCommandHead> head);

// AEAD request header: AuthID, sealed length, connection nonce, sealed section.
// `random4` and `nonce8` are the AuthID's random bytes and the connection nonce.
std::vector<std::byte> SealAEADHeader(const Bytes16& cmdKey, std::span<const std::byte> section,
                                      std::int64_t unixTime, std::span<const std::byte, 4> random4,
                                      std::span<const std::byte, 8> nonce8);
// The AuthID cipher key: KDF16(cmdKey, "AES Auth ID Encryption").
Bytes16 AuthIDKey(const Bytes16& cmdKey);
// Decrypts an AuthID with a user's key: its time when the CRC matches, else an error.
Result<std::int64_t> OpenAuthID(const Bytes16& authIDKey, std::span<const std::byte, 16> authID);
// The section length from the 18 sealed bytes after the AuthID.
Result<std::uint16_t> OpenAEADLength(const Bytes16& cmdKey, std::span<const std::byte, 16> authID,
                                     std::span<const std::byte, 8> nonce8,
                                     std::span<const std::byte, 18> sealed);
// The section from its sealed bytes (length + 16), opened in place: the plaintext span.
Result<std::span<std::byte>> OpenAEADSection(const Bytes16& cmdKey,
                                             std::span<const std::byte, 16> authID,
                                             std::span<const std::byte, 8> nonce8,
                                             std::span<std::byte> sealed);

// Legacy header: HMAC-MD5(id, ts) then the section in AES-128-CFB under CmdKey of the primary id.
Bytes16 LegacyAuth(const utils::UUID& id, std::int64_t ts);
Bytes16 LegacyCommandIV(std::int64_t ts);
std::vector<std::byte> SealLegacyHeader(const utils::UUID& id, std::span<const std::byte> section,
                                        std::int64_t ts);

// Response body key and IV: SHA-256 halves (AEAD header) or MD5 (legacy).
Bytes16 ResponseKey(const Bytes16& requestKey, bool aead);

// The 4-byte response header plaintext (V, option 0, no command) and its AEAD form.
std::vector<std::byte> SealAEADResponse(const Bytes16& respKey, const Bytes16& respIV,
                                        std::span<const std::byte> plain);
// The response header length from its 18 sealed bytes.
Result<std::uint16_t> OpenAEADResponseLength(const Bytes16& respKey, const Bytes16& respIV,
                                             std::span<const std::byte, 18> sealed);
Result<std::span<std::byte>> OpenAEADResponse(const Bytes16& respKey, const Bytes16& respIV,
                                              std::span<std::byte> sealed);

}  // namespace veyra::transport::vmess
