// smux frames: [version][command][length u16][stream id u32][data], both numbers little-endian.
// Version 1 knows SYN, FIN, PSH and NOP; version 2 adds UPD, a per-stream window update.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::transport::smux {

enum class Command : std::uint8_t { SYN = 0, FIN = 1, PSH = 2, NOP = 3, UPD = 4 };

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kUpdateSize = 8;
// The most a frame's length field can hold.
inline constexpr std::size_t kMaxFrameLength = 65535;

struct Header {
  std::uint8_t Version = 1;
  Command Cmd = Command::NOP;
  std::uint16_t Length = 0;
  std::uint32_t StreamID = 0;
};

std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h);
// Checks the version against `version` ("smux: invalid version") and the command against those
// of that version ("smux: invalid command").
Result<Header> ParseHeader(std::span<const std::byte, kHeaderSize> in, std::uint8_t version);

// Appends a whole frame; `data` must not exceed kMaxFrameLength.
void AppendFrame(std::vector<std::byte>& out, std::uint8_t version, Command cmd, std::uint32_t id,
                 std::span<const std::byte> data = {});

// The payload of an UPD frame: bytes consumed so far (mod 2^32) and the receiver's window.
struct Update {
  std::uint32_t Consumed = 0;
  std::uint32_t Window = 0;
};
std::array<std::byte, kUpdateSize> EncodeUpdate(const Update& u);
Update ParseUpdate(std::span<const std::byte, kUpdateSize> in);

}  // namespace veyra::transport::smux
