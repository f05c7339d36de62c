/*
 * Carries UDP datagrams over a stream by putting the peer's IP address and port in front of each
 * payload. WriteTo builds the prefix with AppendAddress and sends it with the payload in one
 * write; ReadFrom does one read and lets ParseAddress find where the payload starts. The object
 * reuses one buffer per direction, so at most one read and one write may be in progress at a time.
 */
#include "engine/transport/vmess/packet_addr.h"

#include <algorithm>

#include "engine/common/net/packet_conn.h"

namespace veyra::transport::packetaddr {

void AppendAddress(std::vector<std::byte>& out, const netip::AddrPort& ap) {
  const auto a = ap.addr().Unmap();
  if (a.Is4()) {
    out.push_back(std::byte{1});
    for (auto b : a.As4()) out.push_back(std::byte(b));
  } else {
    out.push_back(std::byte{2});
    for (auto b : a.As16()) out.push_back(std::byte(b));
  }
  out.push_back(std::byte(ap.port() >> 8));
  out.push_back(std::byte(ap.port() & 0xff));
}

Result<netip::AddrPort> ParseAddress(std::span<const std::byte> in, std::size_t& used) {
  static const Error kInvalid = Error::New("packetaddr: invalid address");
  if (in.empty()) return Unexpected(kInvalid);
  const auto family = std::to_integer<std::uint8_t>(in[0]);
  const std::size_t n = family == 1 ? 4 : family == 2 ? 16 : 0;
  // The shortest valid input is 7 bytes for IPv4 and 19 for IPv6. This check covers every index
  // used below, and `used` is left unchanged on failure.
  if (n == 0 || in.size() < 1 + n + 2) return Unexpected(kInvalid);
  netip::Addr a;
  if (n == 4) {
    std::array<std::uint8_t, 4> b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = std::to_integer<std::uint8_t>(in[1 + i]);
    a = netip::Addr::From4(b);
  } else {
    std::array<std::uint8_t, 16> b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = std::to_integer<std::uint8_t>(in[1 + i]);
    a = netip::Addr::From16(b);
  }
  const std::uint16_t port = std::uint16_t((std::to_integer<unsigned>(in[1 + n]) << 8) |
                                           std::to_integer<unsigned>(in[2 + n]));
  used = 1 + n + 2;
  return netip::AddrPort(a, port);
}

PacketConn::PacketConn(constant::StreamPtr s) : StreamPacketConn(std::move(s)) {}

Task<Result<std::pair<std::size_t, constant::Addr>>> PacketConn::ReadFrom(
    std::span<std::byte> buf) {
  // One read is one datagram; room for the longest prefix in front of the caller's size.
  in_.resize(buf.size() + kMaxPrefix);
  auto n = co_await s_->Read(in_);
  if (!n) co_return Unexpected(n.error());
  std::size_t used = 0;
  auto from = ParseAddress(std::span(in_).first(*n), used);
  if (!from) co_return Unexpected(from.error());
  // A payload longer than the caller's buffer is cut. With a 100-byte buffer the read takes up to
  // 119 bytes; behind a 7-byte IPv4 prefix that can leave 112, of which 100 are copied.
  const std::size_t k = std::min(*n - used, buf.size());
  std::copy_n(in_.begin() + used, k, buf.begin());
  co_return std::pair<std::size_t, constant::Addr>{k, constant::MakeUDPAddr(*from)};
}

Task<Result<constant::WaitReadResult>> PacketConn::WaitReadFrom() {
  co_return co_await net::WaitReadFromByReadFrom(*this);
}

Task<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) {
  std::optional<netip::AddrPort> ap;
  // A null address ends in the same error as a domain name.
  if (to) ap = to->AddrPort();
  if (!ap) co_return Unexpected(Error::New("packetaddr: domain name is not supported"));
  out_.clear();
  AppendAddress(out_, *ap);
  out_.insert(out_.end(), data.begin(), data.end());
  auto w = co_await s_->Write(out_);
  if (!w) co_return Unexpected(w.error());
  // The count excludes the prefix, so it matches what the caller passed in.
  co_return data.size();
}

}  // namespace veyra::transport::packetaddr
