/*
 * Speaks the client side of the Snell protocol over a stream that hands out one chunk per read. A
 * caller first writes a connect or UDP header; the server's reply is not awaited there but taken
 * off the front of the first read, after which reads pass through until a zero-length chunk ends
 * the request. For UDP, each datagram fills one chunk, so chunk borders are datagram borders. The
 * packet connection puts one lock around reads and another around writes, so one datagram at a
 * time moves in each direction.
 */
#include "engine/transport/snell/snell.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/pool/allocator.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/shadowsocks/shadowaead/cipher.h"

namespace veyra::transport::snell {

namespace asio = boost::asio;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid; the three below work alike.
const Error& ErrCommandNotSupport() {
  static const Error e = Error::New("command not support");
  return e;
}
const Error& ErrUnsupportUDPVersion() {
  static const Error e = Error::New("unsupport UDP version");
  return e;
}
const Error& ErrInsufficientUDPLength() {
  static const Error e = Error::New("insufficient UDP length");
  return e;
}
const Error& ErrIPVersionInvalid() {
  static const Error e = Error::New("ip version invalid");
  return e;
}

// Turns the zero chunk into a lasting end of stream: endRead_ then answers later reads without
// touching the stream until ResetRequest clears it. Other errors pass through and set nothing.
Task<Result<std::size_t>> Snell::ReadData(std::span<std::byte> buf) {
  if (endRead_) co_return Unexpected(ErrEOF());
  auto r = co_await up_->Read(buf);
  if (!r && r.error().Is(shadowsocks::shadowaead::ErrZeroChunk())) {
    endRead_ = true;
    co_return Unexpected(ErrEOF());
  }
  co_return r;
}

Task<Result<std::size_t>> Snell::Read(std::span<std::byte> buf) {
  if (reply_) co_return co_await ReadData(buf);
  std::byte head[2];
  // Only one byte is asked for, because a tunnel reply may share its chunk with data: from 00 68
  // 69 the 00 is taken here and ReadData returns the two bytes left.
  if (auto r = co_await socks5::ReadFull(*up_, std::span(head, 1)); !r)
    co_return Unexpected(r.error());
  reply_ = true;
  switch (std::to_integer<std::uint8_t>(head[0])) {
    case kReplyTunnel:
      co_return co_await ReadData(buf);
    case kReplyError: {
      // Code and length, then the message: at most 255 bytes.
      if (auto r = co_await socks5::ReadFull(*up_, std::span(head, 2)); !r)
        co_return Unexpected(r.error());
      // An empty message is allowed: 02 ff 00 gives code 255 and no further read.
      std::string msg(std::to_integer<std::size_t>(head[1]), '\0');
      if (!msg.empty())
        if (auto r = co_await socks5::ReadFull(*up_, std::as_writable_bytes(std::span(msg))); !r)
          co_return Unexpected(r.error());
      co_return Unexpected(
          Errorf("server reported code: %d, message: %s", std::to_integer<int>(head[0]), msg));
    }
    default:
      co_return Unexpected(ErrCommandNotSupport());
  }
}

void Snell::ResetRequest() {
  reply_ = false;
  endRead_ = false;
}

void Snell::StartEndMarker(const std::shared_ptr<Snell>& s) {
  if (s->end_) return;
  auto end = std::make_shared<EndMarker>(s->GetExecutor());
  s->end_ = end;
  // Both shared pointers are arguments, which the coroutine copies into its own frame; captures
  // would live in the lambda object, which is gone once this statement ends. They keep connection
  // and marker alive until the write is done.
  runtime::Spawn(
      s->GetExecutor(),
      [](std::shared_ptr<Snell> s, std::shared_ptr<EndMarker> end) -> Task<void> {
        end->result = co_await HalfClose(*s);
        // The release store follows the write of result, so a thread that loads true with acquire
        // order can read result. Notify comes last, so a woken waiter finds both set.
        end->finished.store(true, std::memory_order_release);
        end->done.Notify();
      }(s, end),
      "snell end marker");
}

Task<Result<void>> WriteHeader(constant::Stream& conn, std::string_view host, std::uint16_t port,
                               int version) {
  // The length travels in a single byte, so 256 would wrap to 0 and the server would misread what
  // follows.
  if (host.size() > 255)
    co_return Unexpected(Errorf("snell: host too long: %d bytes", host.size()));
  pool::Bytes buf = pool::Get(std::int64_t(4 + host.size() + 2));
  auto* p = buf.data();
  p[0] = std::byte{1};
  p[1] = std::byte{version == 2 ? kCommandConnectV2 : kCommandConnect};
  p[2] = std::byte{0};
  p[3] = std::byte(host.size());
  std::memcpy(p + 4, host.data(), host.size());
  // High byte first: port 443 goes out as 01 bb, and host abc makes 4 + 3 + 2 = 9 bytes in all.
  p[4 + host.size()] = std::byte(port >> 8);
  p[5 + host.size()] = std::byte(port);
  auto r = co_await conn.Write(std::span(p, 6 + host.size()));
  if (!r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

Task<Result<void>> WriteUDPHeader(constant::Stream& conn, int version) {
  if (version < 3) co_return Unexpected(ErrUnsupportUDPVersion());
  static constexpr std::byte kHeader[] = {std::byte{1}, std::byte{kCommandUDP}, std::byte{0}};
  auto r = co_await conn.Write(kHeader);
  if (!r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

Task<Result<void>> HalfClose(constant::Stream& conn) {
  // The empty write is the message itself; it relies on the stream below turning it into a
  // zero-length chunk rather than dropping it.
  auto r = co_await conn.Write({});
  if (!r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

Result<std::size_t> EncodePacket(std::span<std::byte> out, socks5::AddrView addr,
                                 std::span<const std::byte> payload) {
  auto a = addr.Bytes();
  if (a.empty()) return Unexpected(Error::New("snell: UDP destination missing"));
  std::byte head[1 + 2 + 16 + 2];
  std::size_t n = 0;
  head[n++] = std::byte{kCommandUDPForward};
  // An IP address puts 0 where a name would have its length, then 4 or 6 for the family. A name
  // adds nothing here, since its SOCKS length byte follows the command directly.
  switch (std::to_integer<std::uint8_t>(a[0])) {
    case socks5::kAtypIPv4:
      head[n++] = std::byte{0};
      head[n++] = std::byte{4};
      break;
    case socks5::kAtypIPv6:
      head[n++] = std::byte{0};
      head[n++] = std::byte{6};
      break;
    case socks5::kAtypDomainName:
      break;
    default:
      return Unexpected(Error::New("snell: UDP destination invalid"));
  }
  // The rest of the SOCKS form (4 or 16 bytes, or the length byte and name; then the port) is
  // the Snell form too.
  auto rest = a.subspan(1);
  // For abc:53 and 4 bytes of payload this is 1 + 6 + 4 = 11. The limit covers command and address
  // too, so a longer name leaves less room for payload.
  const std::size_t total = n + rest.size() + payload.size();
  if (total > kMaxChunk)
    return Unexpected(
        Errorf("snell: UDP packet of %d bytes over the limit of %d", total, kMaxChunk));
  if (out.size() < total) return Unexpected(ErrShortBuffer());
  std::memcpy(out.data(), head, n);
  std::memcpy(out.data() + n, rest.data(), rest.size());
  if (!payload.empty()) std::memcpy(out.data() + n + rest.size(), payload.data(), payload.size());
  return total;
}

Task<Result<std::size_t>> WritePacket(constant::Stream& w, socks5::AddrView addr,
                                      std::span<const std::byte> payload) {
  // Sized for the longest address, a 255-byte name: command, length, name and port take 259 bytes.
  // Space past kMaxChunk would be no use, since EncodePacket refuses such a packet.
  pool::Bytes buf = pool::Get(std::int64_t(std::min(kMaxChunk, 1 + 1 + 255 + 2 + payload.size())));
  auto n = EncodePacket(std::span(buf.data(), buf.capacity()), addr, payload);
  if (!n) co_return Unexpected(n.error());
  auto r = co_await w.Write(std::span(buf.data(), *n));
  if (!r) co_return Unexpected(r.error());
  co_return payload.size();
}

Result<Packet> DecodePacket(std::span<const std::byte> pkt, std::span<std::byte> buf) {
  if (pkt.empty()) return Unexpected(ErrInsufficientUDPLength());
  Packet out;
  std::size_t head = 0;
  auto port = [&](std::size_t at) {
    return std::uint16_t((std::to_integer<unsigned>(pkt[at]) << 8) |
                         std::to_integer<unsigned>(pkt[at + 1]));
  };
  switch (std::to_integer<std::uint8_t>(pkt[0])) {
    case 4: {
      // Family byte, address and port make 7 bytes, with the port at offset 5. The size check must
      // come before the copy and the port lookup, which check nothing themselves.
      head = 1 + 4 + 2;
      if (pkt.size() < head) return Unexpected(ErrInsufficientUDPLength());
      std::array<std::uint8_t, 4> ip;
      std::memcpy(ip.data(), pkt.data() + 1, 4);
      out.from = constant::MakeUDPAddr(netip::AddrPort(netip::Addr::From4(ip), port(5)));
      break;
    }
    case 6: {
      head = 1 + 16 + 2;
      if (pkt.size() < head) return Unexpected(ErrInsufficientUDPLength());
      std::array<std::uint8_t, 16> ip;
      std::memcpy(ip.data(), pkt.data() + 1, 16);
      out.from = constant::MakeUDPAddr(netip::AddrPort(netip::Addr::From16(ip), port(17)));
      break;
    }
    default:
      return Unexpected(ErrIPVersionInvalid());
  }
  // A short buffer loses the tail of the datagram without an error; a header with nothing after it
  // is a valid empty datagram.
  out.n = std::min(buf.size(), pkt.size() - head);
  if (out.n > 0) std::memcpy(buf.data(), pkt.data() + head, out.n);
  return out;
}

Task<Result<Packet>> ReadPacket(constant::Stream& r, std::span<std::byte> buf) {
  // One byte more than kMaxChunk, so a full chunk fits in a single read; a remainder left for the
  // next read would be decoded as a new packet's header.
  pool::Bytes b = pool::Get(kUDPBufferSize);
  auto n = co_await r.Read(b.Span());
  if (!n) co_return Unexpected(n.error());
  co_return DecodePacket(std::span(b.data(), *n), buf);
}

namespace {

// Held for a whole read or write call; waiting never blocks the thread.
class CallLock {
 public:
  explicit CallLock(const constant::Executor& ex) : ch_(ex, 1) {}
  // Releases the lock when the call's frame goes, also when the call is abandoned.
  struct Held {
    CallLock& l;
    ~Held() { l.Unlock(); }
  };
  Task<Result<void>> Lock() {
    // The channel holds one token: the first send fills it and returns, and later senders wait
    // until Unlock takes it out.
    auto [ec] =
        co_await ch_.async_send(boost::system::error_code(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(ErrCanceled());
    co_return Result<void>{};
  }
  void Unlock() {
    ch_.try_receive([](boost::system::error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

class packetConn final : public net::StreamPacketConn {
 public:
  // The base is built first and takes the stream, so the locks get their executor from s_; s is
  // already moved from.
  explicit packetConn(constant::StreamPtr s)
      : StreamPacketConn(std::move(s)), rMux_(s_->GetExecutor()), wMux_(s_->GetExecutor()) {}

  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    if (auto l = co_await rMux_.Lock(); !l) co_return Unexpected(l.error());
    // Created only after Lock succeeded; otherwise its destructor would free a lock that another
    // call holds.
    CallLock::Held held{rMux_};
    auto p = co_await ReadPacket(*s_, buf);
    if (!p) co_return Unexpected(p.error());
    co_return std::pair{p->n, p->from};
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    return net::WaitReadFromByReadFrom(*this);
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    socks5::Addr dest;
    // Parsed before taking the lock, so a null or unusable address fails without waiting for other
    // writers.
    if (to) dest = socks5::ParseAddr(to->String());
    if (dest.empty())
      co_return Unexpected(
          Errorf("snell: bad UDP destination %s", to ? to->String() : std::string("<nil>")));
    if (auto l = co_await wMux_.Lock(); !l) co_return Unexpected(l.error());
    CallLock::Held held{wMux_};
    co_return co_await WritePacket(*s_, dest, data);
  }

 private:
  CallLock rMux_, wMux_;
};

}  // namespace

constant::PacketConnPtr NewPacketConn(constant::StreamPtr snell) {
  return std::make_unique<packetConn>(std::move(snell));
}

}  // namespace veyra::transport::snell
