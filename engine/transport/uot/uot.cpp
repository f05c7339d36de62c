/*
 * Frames UDP datagrams on a byte stream and turns them back into packets. EncodeRequest and
 * ReadRequest handle the optional header, EncodePacket and ReadPacket the packets, and Conn joins
 * them into a packet connection. Both ends must agree on connect mode beforehand, because nothing
 * in a packet tells whether an address precedes its length. Reads consume whole packets, since one
 * byte left over would make the next packet start in the wrong place.
 */
#include "engine/transport/uot/uot.h"

#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/pool/allocator.h"

namespace veyra::transport::uot {

namespace {

// %w keeps the cause in the chain, so callers can still match end of stream with Is.
Error ReadError(const Error& cause) { return Errorf("UoT read: %w", cause); }

// SOCKS type to UoT code and back.
int ToUoT(std::uint8_t atyp) {
  // Anything other than IPv4 or IPv6 counts as a domain, so the caller must pass a valid SOCKS
  // type.
  return atyp == socks5::kAtypIPv4 ? 0 : atyp == socks5::kAtypIPv6 ? 1 : 2;
}

}  // namespace

std::string_view RequestDestination(int version) {
  // Any version other than the legacy one gets the current name.
  return version == kLegacyVersion ? kLegacyMagicAddress : kMagicAddress;
}

bool IsMagicAddress(std::string_view host) {
  return host == kMagicAddress || host == kLegacyMagicAddress;
}

std::vector<std::byte> EncodeRequest(const Request& r) {
  auto b = r.Destination.Bytes();
  std::vector<std::byte> out(1 + b.size());
  out[0] = std::byte(r.IsConnect ? 1 : 0);
  if (!b.empty()) std::memcpy(out.data() + 1, b.data(), b.size());
  return out;
}

Task<Result<Request>> ReadRequest(constant::Stream& s) {
  auto flag = co_await socks5::ReadByte(s);
  if (!flag) co_return Unexpected(ReadError(flag.error()));
  auto addr = co_await socks5::ReadAddr0(s);
  if (!addr) co_return Unexpected(ReadError(addr.error()));
  // Any nonzero flag selects connect mode.
  co_return Request{*flag != std::byte{0}, std::move(*addr)};
}

Result<std::size_t> EncodePacket(std::span<std::byte> out, socks5::AddrView addr,
                                 std::span<const std::byte> data, bool connect) {
  // The length field has two bytes; a larger size would lose its high bits.
  if (data.size() > 0xFFFF) return Unexpected(Errorf("UoT write: packet of %d bytes is too large", data.size()));
  std::size_t need = (connect ? 0 : addr.size()) + 2 + data.size();
  if (!connect && addr.empty()) return Unexpected(Error::New("UoT write: no destination"));
  if (out.size() < need) return Unexpected(veyra::ErrShortBuffer());
  std::size_t off = 0;
  if (!connect) {
    auto b = addr.Bytes();
    std::memcpy(out.data(), b.data(), b.size());
    // SOCKS and UoT addresses differ only in this first byte, so the copy is patched in place.
    out[0] = std::byte(ToUoT(std::uint8_t(b[0])));
    off = b.size();
  }
  out[off] = std::byte(data.size() >> 8);
  out[off + 1] = std::byte(data.size());
  if (!data.empty()) std::memcpy(out.data() + off + 2, data.data(), data.size());
  return need;
}

// Rebuilds the SOCKS form of the address in `a`, then reads the length and the data. An error may
// leave the stream in the middle of a packet, so reading cannot resume after it.
Task<Result<Packet>> ReadPacket(constant::Stream& s, std::span<std::byte> buf, bool connect) {
  Packet p{0, {}};
  if (!connect) {
    auto code = co_await socks5::ReadByte(s);
    if (!code) co_return Unexpected(ReadError(code.error()));
    std::byte a[socks5::kMaxAddrLen];
    std::size_t n = 0;
    switch (std::uint8_t(*code)) {
      case 0:
        a[0] = std::byte(socks5::kAtypIPv4);
        n = 1 + 4 + 2;
        break;
      case 1:
        a[0] = std::byte(socks5::kAtypIPv6);
        n = 1 + 16 + 2;
        break;
      case 2: {
        a[0] = std::byte(socks5::kAtypDomainName);
        auto len = co_await socks5::ReadByte(s);
        if (!len) co_return Unexpected(ReadError(len.error()));
        a[1] = *len;
        // Type, length byte, name and port: "example.com" gives 2 + 11 + 2 = 15.
        n = 2 + std::size_t(*len) + 2;
        break;
      }
      default:
        co_return Unexpected(ReadError(Errorf("unknown address type %d", int(*code))));
    }
    // Bytes of `a` already filled: the type, plus the length byte for a domain.
    std::size_t have = std::uint8_t(*code) == 2 ? 2 : 1;
    if (auto r = co_await socks5::ReadFull(s, std::span(a + have, n - have)); !r)
      co_return Unexpected(ReadError(r.error()));
    p.addr = socks5::Addr(socks5::AddrView(std::span<const std::byte>(a, n)));
  }
  std::byte lb[2];
  if (auto r = co_await socks5::ReadFull(s, lb); !r) co_return Unexpected(ReadError(r.error()));
  std::size_t len = (std::size_t(lb[0]) << 8) | std::size_t(lb[1]);
  // With 5 bytes announced and room for 2, keep is 2 and the remaining 3 are drained below.
  std::size_t keep = std::min(len, buf.size());
  if (keep > 0)
    if (auto r = co_await socks5::ReadFull(s, buf.first(keep)); !r)
      co_return Unexpected(ReadError(r.error()));
  // Bytes beyond the caller's buffer are read and dropped, so the stream stays aligned.
  for (std::size_t rest = len - keep; rest > 0;) {
    std::byte sink[512];
    std::size_t n = std::min(rest, sizeof sink);
    if (auto r = co_await socks5::ReadFull(s, std::span(sink, n)); !r)
      co_return Unexpected(ReadError(r.error()));
    rest -= n;
  }
  p.n = keep;
  co_return p;
}

constant::Addr ToNetAddr(socks5::AddrView a) {
  auto b = a.Bytes();
  if (b.empty()) return nullptr;
  auto port = [&](std::size_t off) {
    return std::uint16_t((std::uint16_t(b[off]) << 8) | std::uint16_t(b[off + 1]));
  };
  // The size check makes the fixed offsets valid: type 1 + address 4 puts the port at 5, and for
  // IPv6 1 + 16 puts it at 17.
  if (std::uint8_t(b[0]) == socks5::kAtypIPv4 && b.size() == 7) {
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), b.data() + 1, 4);
    return constant::MakeUDPAddr(netip::AddrPort(netip::Addr::From4(ip), port(5)));
  }
  if (std::uint8_t(b[0]) == socks5::kAtypIPv6 && b.size() == 19) {
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), b.data() + 1, 16);
    return constant::MakeUDPAddr(netip::AddrPort(netip::Addr::From16(ip), port(17)));
  }
  // Names are not resolved; they stay as host:port text.
  return std::make_shared<constant::TextAddr>("udp", a.String());
}

Conn::Conn(constant::StreamPtr s, bool connect, std::optional<Request> request,
           constant::Addr peer)
    : StreamPacketConn(std::move(s)), connect_(connect), request_(std::move(request)), peer_(std::move(peer)) {}

Task<Result<std::pair<std::size_t, constant::Addr>>> Conn::ReadFrom(std::span<std::byte> buf) {
  auto p = co_await ReadPacket(*s_, buf, connect_);
  if (!p) co_return Unexpected(p.error());
  // Connect mode carries no source on the wire, so the configured peer, possibly null, is reported
  // instead.
  co_return std::pair{p->n, connect_ ? peer_ : ToNetAddr(p->addr)};
}

Task<Result<constant::WaitReadResult>> Conn::WaitReadFrom() {
  // 65535 is the largest length the two-byte field can hold, so no datagram is cut here.
  auto buf = std::make_shared<pool::Bytes>(pool::Get(65535));
  auto r = co_await ReadFrom(buf->Span());
  if (!r) co_return Unexpected(r.error());
  constant::WaitReadResult out;
  out.data = std::span<const std::byte>(buf->data(), r->first);
  // The result's span points into this buffer, so it must not be used after release.
  out.release = [buf]() mutable { *buf = pool::Bytes(); };
  out.from = r->second;
  co_return out;
}

Task<Result<std::size_t>> Conn::WriteTo(std::span<const std::byte> data, const constant::Addr& to) {
  socks5::Addr dest;
  // In connect mode `to` is ignored and may be null.
  if (!connect_) {
    dest = socks5::ParseAddrToSocksAddr(to);
    if (dest.empty()) co_return Unexpected(Errorf("UoT write: bad destination %s", to ? to->String() : std::string("<nil>")));
  }
  std::vector<std::byte> head;
  if (request_) head = EncodeRequest(*request_);
  // MaxPacketSize assumes the longest domain address, so the buffer fits without knowing the real
  // address length.
  pool::Bytes buf = pool::Get(std::int64_t(head.size() + MaxPacketSize(data.size())));
  if (!head.empty()) std::memcpy(buf.data(), head.data(), head.size());
  auto n = EncodePacket(std::span(buf.data() + head.size(), buf.capacity() - head.size()), dest,
                        data, connect_);
  if (!n) co_return Unexpected(n.error());
  // Request and first packet go out in a single write.
  auto w = co_await s_->Write(std::span(buf.data(), head.size() + *n));
  if (!w) co_return Unexpected(w.error());
  // Cleared only after a successful write, so a failed one leaves the request to be sent with the
  // next packet.
  request_.reset();
  co_return data.size();
}

}  // namespace veyra::transport::uot
