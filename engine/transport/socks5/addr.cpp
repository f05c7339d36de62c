/*
 * Converts SOCKS addresses between wire bytes, host:port text, IP endpoints and streams. Text and
 * endpoints end up in one builder that lays out type, host and port, while the stream readers take
 * the type byte first and derive from it how many bytes remain. Text conversions report failure as
 * an empty address and stream readers as an error. A view borrows its bytes, so a result that must
 * outlive its buffer is copied into the owned form.
 */
#include "engine/transport/socks5/addr.h"

#include <algorithm>
#include <cstring>

namespace veyra::transport::socks5 {

namespace {

// Big-endian: 01 BB gives 1 * 256 + 187 = 443. The caller guarantees two bytes.
std::uint16_t PortAt(std::span<const std::byte> b) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[0]) << 8 |
                                    std::to_integer<unsigned>(b[1]));
}

// Builds type, host bytes and port into an owned address.
Addr Build(std::uint8_t type, std::span<const std::uint8_t> host, std::uint16_t port) {
  // The host must be at most 255 bytes, since its length goes into one byte and the array has room
  // for no more. FromIP passes 4 or 16 bytes and ParseAddr checks names first.
  std::array<std::byte, kMaxAddrLen> b;
  std::size_t n = 0;
  b[n++] = std::byte{type};
  if (type == kAtypDomainName) b[n++] = static_cast<std::byte>(host.size());
  std::memcpy(b.data() + n, host.data(), host.size());
  n += host.size();
  b[n++] = static_cast<std::byte>(port >> 8);
  b[n++] = static_cast<std::byte>(port & 0xFF);
  return Addr(AddrView(std::span<const std::byte>(b.data(), n)));
}

Addr FromIP(const netip::Addr& ip, std::uint16_t port) {
  if (ip.Is4() || ip.Is4In6()) {
    auto v4 = ip.As4();
    return Build(kAtypIPv4, v4, port);
  }
  return Build(kAtypIPv6, ip.As16(), port);
}

// Go's strconv.ParseUint(s, 10, 16).
bool ParsePort(std::string_view s, std::uint16_t& port) {
  if (s.empty()) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps v at 65535 or less before the next multiplication, so a long
    // run of digits cannot wrap around. "65536" fails on its last digit, and port is left
    // untouched on failure.
    if (v > 0xFFFF) return false;
  }
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::string AddrView::String() const {
  if (b_.empty()) return "";
  std::string host;
  std::size_t portAt = 0;
  switch (std::to_integer<std::uint8_t>(b_[0])) {
    case kAtypIPv4: {
      // Each branch checks the exact total size before touching the host or port: type, 4 address
      // bytes and 2 port bytes make 7.
      if (b_.size() != 7) return "";
      std::array<std::uint8_t, 4> a;
      std::memcpy(a.data(), b_.data() + 1, 4);
      host = netip::Addr::From4(a).String();
      portAt = 5;
      break;
    }
    case kAtypIPv6: {
      if (b_.size() != 19) return "";
      std::array<std::uint8_t, 16> a;
      std::memcpy(a.data(), b_.data() + 1, 16);
      netip::Addr ip = netip::Addr::From16(a);
      // A mapped address prints in dotted form.
      host = ip.Is4In6() ? ip.Unmap().String() : ip.String();
      portAt = 17;
      break;
    }
    case kAtypDomainName: {
      if (b_.size() < 2) return "";
      std::size_t l = std::to_integer<std::size_t>(b_[1]);
      // Type, length byte and port add 4 to the name, so "abc" needs 7 bytes and its port starts
      // at 5.
      if (b_.size() != l + 4) return "";
      host.assign(reinterpret_cast<const char*>(b_.data() + 2), l);
      portAt = 2 + l;
      break;
    }
    default:
      return "";
  }
  return netip::JoinHostPort(host, PortAt(b_.subspan(portAt)));
}

bool operator==(AddrView a, AddrView b) {
  // Sizes go first because this form of std::equal reads as many elements from b as a has.
  return a.size() == b.size() && std::equal(a.b_.begin(), a.b_.end(), b.b_.begin());
}

Addr::Addr(AddrView v) {
  // Returning early leaves n_ at 0, which is the empty address.
  if (v.size() > kMaxAddrLen) return;
  std::memcpy(b_.data(), v.Bytes().data(), v.size());
  n_ = static_cast<std::uint16_t>(v.size());
}

Task<Result<void>> ReadFull(constant::Stream& r, std::span<std::byte> buf) {
  std::size_t got = 0;
  // A read may deliver less than asked, so the loop asks again for the rest. An empty buffer
  // succeeds without touching the stream, which lets callers pass a length of zero.
  while (got < buf.size()) {
    auto n = co_await r.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(ErrEOF())) co_return Unexpected(ErrUnexpectedEOF());
      co_return Unexpected(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

Task<Result<std::byte>> ReadByte(constant::Stream& r) {
  std::byte b{};
  // With a single byte there is no partial read, so an ended stream shows up as plain EOF.
  auto res = co_await ReadFull(r, std::span<std::byte>(&b, 1));
  if (!res) co_return Unexpected(res.error());
  co_return b;
}

Task<Result<AddrView>> ReadAddr(constant::Stream& r, std::span<std::byte> buf) {
  // Tested before the first read so that a failure consumes nothing. The full maximum is demanded
  // even for short types, as the type is not known yet.
  if (buf.size() < kMaxAddrLen) co_return Unexpected(ErrShortBuffer());
  auto res = co_await ReadFull(r, buf.first(1));
  if (!res) co_return Unexpected(res.error());
  std::size_t n = 0;
  switch (std::to_integer<std::uint8_t>(buf[0])) {
    case kAtypIPv4:
      n = 7;
      res = co_await ReadFull(r, buf.subspan(1, 6));
      break;
    case kAtypIPv6:
      n = 19;
      res = co_await ReadFull(r, buf.subspan(1, 18));
      break;
    case kAtypDomainName: {
      res = co_await ReadFull(r, buf.subspan(1, 1));
      // The length byte is used right below, so a failed read must leave before buf[1] is looked
      // at.
      if (!res) co_return Unexpected(res.error());
      std::size_t l = std::to_integer<std::size_t>(buf[1]);
      // At most 255 + 4 = 259, which is kMaxAddrLen, so the size check above covers the longest
      // name. The read takes l + 2 bytes: the name and the port.
      n = l + 4;
      res = co_await ReadFull(r, buf.subspan(2, l + 2));
      break;
    }
    default:
      co_return Unexpected(Error{kErrAddressNotSupported}.AsError());
  }
  if (!res) co_return Unexpected(res.error());
  // The view points into the caller's buffer and is good only until that buffer is reused or
  // freed.
  co_return AddrView(buf.first(n));
}

Task<Result<Addr>> ReadAddr0(constant::Stream& r) {
  std::array<std::byte, kMaxAddrLen> buf;
  auto type = co_await ReadByte(r);
  if (!type) co_return Unexpected(type.error());
  buf[0] = *type;
  std::size_t n = 0;
  Result<void> res;
  switch (std::to_integer<std::uint8_t>(*type)) {
    case kAtypIPv4:
      n = 7;
      res = co_await ReadFull(r, std::span(buf).subspan(1, 6));
      break;
    case kAtypIPv6:
      n = 19;
      res = co_await ReadFull(r, std::span(buf).subspan(1, 18));
      break;
    case kAtypDomainName: {
      auto l = co_await ReadByte(r);
      if (!l) co_return Unexpected(l.error());
      buf[1] = *l;
      n = std::to_integer<std::size_t>(*l) + 4;
      // Type and length are already in place, so n - 2 bytes are left: for a name of 3, n is 7 and
      // 5 bytes are read.
      res = co_await ReadFull(r, std::span(buf).subspan(2, n - 2));
      break;
    }
    default:
      co_return Unexpected(Error{kErrAddressNotSupported}.AsError());
  }
  if (!res) co_return Unexpected(res.error());
  // The local buffer dies with the coroutine, hence the copy into an owned address.
  co_return Addr(AddrView(std::span<const std::byte>(buf.data(), n)));
}

Addr ParseAddr(std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  if (!hp) return {};
  const auto& [host, portText] = *hp;
  std::uint16_t port = 0;
  if (!ParsePort(portText, port)) return {};
  // A zoned IPv6 literal has no byte form here, so it travels as a name.
  if (auto ip = netip::Addr::Parse(host); ip && ip->Zone().empty()) return FromIP(*ip, port);
  // The wire format has one length byte for a name, so 255 is the longest it can express.
  if (host.size() > 255) return {};
  return Build(kAtypDomainName,
               std::span(reinterpret_cast<const std::uint8_t*>(host.data()), host.size()), port);
}

Addr ParseAddrToSocksAddr(const constant::Addr& a) {
  if (!a) return {};
  // Other address kinds, other networks and invalid IPs fall through to the text route below.
  if (auto* ep = dynamic_cast<const constant::IPEndpoint*>(a.get());
      ep && (ep->Network().starts_with("tcp") || ep->Network().starts_with("udp")) &&
      ep->Endpoint().addr().IsValid())
    return FromIP(ep->Endpoint().addr(), ep->Endpoint().port());
  return ParseAddr(a->String());
}

Addr AddrFromStdAddrPort(const netip::AddrPort& ap) {
  // Is4In6 is deliberately not asked, unlike in FromIP, so a mapped address keeps its 16 bytes and
  // type 4.
  if (ap.addr().Is4()) return Build(kAtypIPv4, ap.addr().As4(), ap.port());
  return Build(kAtypIPv6, ap.addr().As16(), ap.port());
}

}  // namespace veyra::transport::socks5
