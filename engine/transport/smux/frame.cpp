/*
 * Turns smux headers, whole frames and window updates into wire bytes and back. The functions keep
 * no state, and both directions go through one pair of little-endian helpers, so they cannot
 * disagree on byte order.
 */
#include "engine/transport/smux/frame.h"

namespace veyra::transport::smux {

namespace {

// Lowest byte first: 300 in two bytes becomes 2c 01.
void PutLE(std::byte* p, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = std::byte((v >> (8 * i)) & 0xff);
}

// Starts at the last, highest byte and shifts down to the first: 2c 01 gives 0x01, then 0x012c.
std::uint32_t GetLE(const std::byte* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(p[i]);
  return v;
}

}  // namespace

std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<std::byte, kHeaderSize> out;
  out[0] = std::byte(h.Version);
  out[1] = std::byte(h.Cmd);
  PutLE(&out[2], h.Length, 2);
  PutLE(&out[4], h.StreamID, 4);
  return out;
}

Result<Header> ParseHeader(std::span<const std::byte, kHeaderSize> in, std::uint8_t version) {
  Header h;
  h.Version = std::to_integer<std::uint8_t>(in[0]);
  if (h.Version != version) return Unexpected(Error::New("smux: invalid version"));
  const auto cmd = std::to_integer<std::uint8_t>(in[1]);
  // Command numbers run without gaps, so one upper bound per version is enough. The raw byte is
  // compared before the cast, which keeps unknown values out of the enum.
  const auto last = version >= 2 ? Command::UPD : Command::NOP;
  if (cmd > static_cast<std::uint8_t>(last)) return Unexpected(Error::New("smux: invalid command"));
  h.Cmd = static_cast<Command>(cmd);
  h.Length = static_cast<std::uint16_t>(GetLE(&in[2], 2));
  h.StreamID = GetLE(&in[4], 4);
  return h;
}

void AppendFrame(std::vector<std::byte>& out, std::uint8_t version, Command cmd, std::uint32_t id,
                 std::span<const std::byte> data) {
  const auto h = EncodeHeader({version, cmd, static_cast<std::uint16_t>(data.size()), id});
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), data.begin(), data.end());
}

std::array<std::byte, kUpdateSize> EncodeUpdate(const Update& u) {
  std::array<std::byte, kUpdateSize> out;
  PutLE(&out[0], u.Consumed, 4);
  PutLE(&out[4], u.Window, 4);
  return out;
}

Update ParseUpdate(std::span<const std::byte, kUpdateSize> in) {
  return {GetLE(&in[0], 4), GetLE(&in[4], 4)};
}

}  // namespace veyra::transport::smux
