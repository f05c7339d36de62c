/*
 * Encodes and decodes the multiplexing frames that carry a sub-connection, with every number
 * big-endian. A frame is a two-byte metadata length, the metadata and, where its option byte
 * announces data, a two-byte data length with the data. The writers only build bytes and touch no
 * stream. The readers consume from one: ReadFrameHead comes first, and ReadDataLength follows it
 * only when the head announces data.
 */
#include "engine/transport/v2ray-plugin/frame.h"

#include <array>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::mux {

namespace {

std::uint16_t U16(std::span<const std::byte, 2> b) {
  return std::uint16_t((std::to_integer<unsigned>(b[0]) << 8) | std::to_integer<unsigned>(b[1]));
}

}  // namespace

void PutDataFrameHead(std::span<std::byte, kDataFrameHead> out, std::uint16_t id, std::size_t n) {
  out[0] = std::byte{0x00};
  out[1] = std::byte{0x04};
  out[2] = std::byte(id >> 8);
  out[3] = std::byte(id & 0xff);
  out[4] = std::byte(SessionStatus::Keep);
  out[5] = std::byte{kOptionData};
  out[6] = std::byte((n >> 8) & 0xff);
  out[7] = std::byte(n & 0xff);
}

std::array<std::byte, 6> EndFrame(std::uint16_t id) {
  return {std::byte{0x00}, std::byte{0x04}, std::byte(id >> 8), std::byte(id & 0xff),
          std::byte(SessionStatus::End), std::byte{0x00}};
}

// Gives an empty vector when `ip` does not parse as an address, so a host name yields no frame.
std::vector<std::byte> NewFrame(std::uint16_t id, std::string_view ip, std::uint16_t port,
                                std::uint8_t network) {
  auto addr = netip::Addr::Parse(ip);
  if (!addr) return {};
  std::vector<std::byte> out(2);
  out.push_back(std::byte(id >> 8));
  out.push_back(std::byte(id & 0xff));
  out.push_back(std::byte(SessionStatus::New));
  out.push_back(std::byte{0x00});
  out.push_back(std::byte{network});
  out.push_back(std::byte(port >> 8));
  out.push_back(std::byte(port & 0xff));
  if (addr->Is4()) {
    out.push_back(std::byte{0x01});
    auto b = addr->As4();
    for (auto x : b) out.push_back(std::byte(x));
  } else {
    out.push_back(std::byte{0x03});
    auto b = addr->As16();
    for (auto x : b) out.push_back(std::byte(x));
  }
  // The length does not count its own two bytes, which were reserved at the start and are filled
  // once the address size is known: 14 bytes with IPv4 give 12, 26 with IPv6 give 24.
  const std::size_t meta = out.size() - 2;
  out[0] = std::byte(meta >> 8);
  out[1] = std::byte(meta & 0xff);
  return out;
}

constant::Task<Result<FrameHead>> ReadFrameHead(constant::Stream& s) {
  std::array<std::byte, kMaxMetadata> meta;
  std::array<std::byte, 2> len;
  if (auto r = co_await socks5::ReadFull(s, len); !r) co_return Unexpected(r.error());
  const std::size_t n = U16(len);
  if (n < kMinMetadata || n > kMaxMetadata) co_return Unexpected(Error::New("invalid metalen"));
  // All the metadata is read although only four bytes are used: an address left in the stream
  // would be taken for the next frame's length.
  if (auto r = co_await socks5::ReadFull(s, std::span(meta).first(n)); !r)
    co_return Unexpected(r.error());
  FrameHead h;
  h.SessionID = U16(std::span<const std::byte, 2>(meta.data(), 2));
  h.Status = SessionStatus(std::to_integer<std::uint8_t>(meta[2]));
  h.Option = std::to_integer<std::uint8_t>(meta[3]);
  co_return h;
}

constant::Task<Result<std::uint16_t>> ReadDataLength(constant::Stream& s) {
  std::array<std::byte, 2> len;
  if (auto r = co_await socks5::ReadFull(s, len); !r) co_return Unexpected(r.error());
  co_return U16(len);
}

}  // namespace veyra::transport::mux
