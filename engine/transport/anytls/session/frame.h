// The AnyTLS frame: command (1 byte), stream id (4), data length (2), data; big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace veyra::transport::anytls::session {

inline constexpr std::uint8_t cmdWaste = 0;
inline constexpr std::uint8_t cmdSYN = 1;
inline constexpr std::uint8_t cmdPSH = 2;
inline constexpr std::uint8_t cmdFIN = 3;
inline constexpr std::uint8_t cmdSettings = 4;
inline constexpr std::uint8_t cmdAlert = 5;
inline constexpr std::uint8_t cmdUpdatePaddingScheme = 6;

inline constexpr std::size_t kHeaderOverHeadSize = 7;
// The largest value the 16-bit length field can hold.
inline constexpr std::size_t kMaxFrameData = 65535;

// The raw bytes as read from the connection; the accessors decode on each call, so b must be
// filled first.
struct rawHeader {
  std::array<std::byte, kHeaderOverHeadSize> b{};

  std::uint8_t Cmd() const { return std::to_integer<std::uint8_t>(b[0]); }
  std::uint32_t StreamID() const {
    // Widened before the shift: a byte of 0x80 or more moved up by 24 would not fit a signed
    // 32-bit int.
    return std::uint32_t(std::to_integer<std::uint8_t>(b[1])) << 24 |
           std::uint32_t(std::to_integer<std::uint8_t>(b[2])) << 16 |
           std::uint32_t(std::to_integer<std::uint8_t>(b[3])) << 8 |
           std::uint32_t(std::to_integer<std::uint8_t>(b[4]));
  }
  std::uint16_t Length() const {
    // Bytes 0x01 0x02 give 258.
    return static_cast<std::uint16_t>(std::to_integer<std::uint8_t>(b[5]) << 8 |
                                      std::to_integer<std::uint8_t>(b[6]));
  }
};

// Lays a header at `p` (7 bytes).
inline void PutHeader(std::byte* p, std::uint8_t cmd, std::uint32_t sid, std::uint16_t len) {
  // Each cast keeps only the low 8 bits, so sid 0x01020304 is laid out as 01 02 03 04.
  p[0] = std::byte{cmd};
  p[1] = std::byte(sid >> 24);
  p[2] = std::byte(sid >> 16);
  p[3] = std::byte(sid >> 8);
  p[4] = std::byte(sid);
  p[5] = std::byte(len >> 8);
  p[6] = std::byte(len);
}

}  // namespace veyra::transport::anytls::session
