// Frame heads of the Mux.Cool multiplexing framing: [metadata length u16][session id u16]
// [status][option], a New frame's network, port and address, then [data length u16][data] when
// the option's data bit is set. All numbers big-endian. XUDP is this framing with addresses in
// UDP Keep frames and an 8-byte global ID after a New frame's address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/constant/conn.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::mux {

enum class SessionStatus : std::uint8_t { New = 1, Keep = 2, End = 3, KeepAlive = 4 };
inline constexpr std::uint8_t kOptionData = 0x01;
inline constexpr std::uint8_t kNetworkTCP = 1;
inline constexpr std::uint8_t kNetworkUDP = 2;
// The most metadata a frame may carry, and the least (session id, status, option).
inline constexpr std::size_t kMaxMetadata = 512;
inline constexpr std::size_t kMinMetadata = 4;
// The most data one frame carries.
inline constexpr std::size_t kMaxFrameData = 65535;
inline constexpr std::size_t kDataFrameHead = 8;

struct FrameHead {
  std::uint16_t SessionID = 0;
  SessionStatus Status = SessionStatus::Keep;
  std::uint8_t Option = 0;
  bool HasData() const { return (Option & kOptionData) != 0; }
};

// The 8-byte head of a Keep frame with `n` (at most 65,535) data bytes into `out`.
void PutDataFrameHead(std::span<std::byte, kDataFrameHead> out, std::uint16_t id, std::size_t n);
// The 6 bytes of an End frame without data.
std::array<std::byte, 6> EndFrame(std::uint16_t id);
// A New frame without data for a TCP or UDP destination at an IP address in text form; an
// empty result when `ip` is not an address.
std::vector<std::byte> NewFrame(std::uint16_t id, std::string_view ip, std::uint16_t port,
                                std::uint8_t network);

// The port-first address of VMess, Mux.Cool and XUDP: port u16, type (1 IPv4, 2 domain name,
// 3 IPv6), address. Appends `a` (a SOCKS address) in that form; false for an empty address.
bool AppendPortAddress(std::vector<std::byte>& out, socks5::AddrView a);
// Parses one at the front of `in` into a SOCKS address and tells how many bytes it took;
// "invalid address" for a short input, an unknown type or an empty domain name.
Result<socks5::Addr> ParsePortAddress(std::span<const std::byte> in, std::size_t& used);

// A frame's metadata as values.
struct Metadata {
  std::uint16_t SessionID = 0;
  SessionStatus Status = SessionStatus::Keep;
  std::uint8_t Option = 0;
  std::uint8_t Network = 0;                          // 0: no network and address block
  socks5::Addr Target;                               // with Network
  std::optional<std::array<std::byte, 8>> GlobalID;  // New frames of XUDP only
};
// Parses metadata (the bytes after the length); the address block is read when bytes remain
// after the first four, and in a New frame 8 bytes left after it are the global ID. Other
// leftovers fail with "invalid metadata".
Result<Metadata> ParseMetadata(std::span<const std::byte> meta);
// Appends [length][metadata] of `m`; a Target is written only with a Network.
void AppendMetadata(std::vector<std::byte>& out, const Metadata& m);

// Reads one frame's metadata; metadata past the first four bytes (a New frame's destination)
// is read and dropped. A metadata length under 4 or over 512 fails with "invalid metalen".
constant::Task<Result<FrameHead>> ReadFrameHead(constant::Stream& s);
// The data length that follows a head with the data bit.
constant::Task<Result<std::uint16_t>> ReadDataLength(constant::Stream& s);

}  // namespace veyra::transport::mux
