#include "engine/transport/tuic/v4/client.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/common/net/conns.h"
#include "engine/common/quic/errors.h"

namespace veyra::transport::tuic::v4 {

namespace asio = boost::asio;

namespace {

// The connection itself ended: network-class, closed by either side, or its early data
// refused. Stream errors keep it.
bool ConnectionEnded(const Error& e) {
  if (common::IsNetworkError(e) || e.Is(quic::ErrZeroRTTRejected())) return true;
  const quic::QuicError* q = quic::QuicOf(e);
  return q && (q->kind == quic::QuicError::Kind::kTransport ||
               q->kind == quic::QuicError::Kind::kApplication ||
               q->kind == quic::QuicError::Kind::kZeroRTTRejected);
}

std::uint32_t RandomAssocId() {
  std::uint8_t b[4];
  if (RAND_bytes(b, 4) != 1) std::abort();
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         std::uint32_t(b[3]);
}

// Reads the Response that opens a Connect stream; a refusal or a read error closes the stream.
Task<Result<void>> ReadResponseOn(common::QuicStreamConn& s, std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) s.SetReadDeadline(constant::DeadlineClock::now() + timeout);
  auto r = co_await ReadResponseStream(s);
  if (!r) {
    s.Close();
    co_return Unexpected(r.error());
  }
  if (!r->IsSucceeded()) {
    s.Close();
    co_return Unexpected(ErrConnectFailed());
  }
  s.SetReadDeadline(constant::Deadline());
  co_return Result<void>();
}

}  // namespace

const Error& ErrConnectFailed() {
  static const Error e = Error::New("connect failed");
  return e;
}

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::shared_ptr<const ClientOption> o, bool udp, constant::Executor ex)
      : opt(std::move(o)), udp(udp), ex(ex), connMutex(ex) {}

  ~Impl() {
    std::lock_guard lock(mu);
    if (quicConn) quicConn->CloseWithError(kCodeClientClosed, common::ErrClientClosed().Message());
    for (auto& [id, q] : inputs) q->Close();
  }

  std::shared_ptr<const ClientOption> opt;
  const bool udp;
  constant::Executor ex;
  net::AsyncMutex connMutex;  // held while a connection is made
  std::mutex mu;              // guards quicConn and inputs; never held across a suspension
  std::shared_ptr<ClientConnection> quicConn;
  std::map<std::uint32_t, std::shared_ptr<InputQueue>> inputs;
  std::atomic<std::int64_t> openStreams{0};
  std::atomic<bool> closed{false};

  // Drops the connection (the current one when `c` is null) for the next dial; `close` sends
  // the close code, needless once the connection already ended.
  void ForceClose(std::shared_ptr<ClientConnection> c, const std::string& reason, bool close = true) {
    std::map<std::uint32_t, std::shared_ptr<InputQueue>> drop;
    {
      std::lock_guard lock(mu);
      if (!c) c = quicConn;
      if (!c) return;
      if (c == quicConn) quicConn.reset();
      drop.swap(inputs);
    }
    if (close) c->CloseWithError(kCodeClientClosed, reason);
    for (auto& [id, q] : drop) q->Close();
  }

  void Defer(const std::shared_ptr<ClientConnection>& c, const Error& e) {
    if (!e.IsNil() && ConnectionEnded(e)) ForceClose(c, e.Message(), false);
  }

  // Gives a stream slot back after the release delay; the timer does not keep the client.
  void Release(std::shared_ptr<ClientConnection> c) {
    std::weak_ptr<Impl> weak = weak_from_this();
    auto release = [weak, c] {
      auto self = weak.lock();
      if (!self) return;
      if (--self->openStreams == 0 && self->closed)
        self->ForceClose(c, common::ErrClientClosed().Message());
    };
    if (opt->ScheduleRelease) {
      opt->ScheduleRelease(std::move(release));
      return;
    }
    auto t = std::make_shared<asio::steady_timer>(ex, kReleaseDelay);
    t->async_wait([t, release](boost::system::error_code) { release(); });
  }

  void Deliver(Packet p) {
    if (!udp) return;
    std::shared_ptr<InputQueue> q;
    {
      std::lock_guard lock(mu);
      auto it = inputs.find(p.assocId);
      if (it == inputs.end()) return;
      q = it->second;
    }
    q->Push(std::move(p));
  }

  static Task<void> SendAuthentication(std::weak_ptr<Impl> weak, std::shared_ptr<ClientConnection> c,
                                       std::shared_ptr<const ClientOption> opt) {
    auto b = pool::GetBuffer();
    NewAuthenticate(opt->Token).WriteTo(*b);
    auto r = co_await c->SendUniStream(b->Bytes());
    pool::PutBuffer(std::move(b));
    if (auto self = weak.lock()) self->Defer(c, r ? Error() : r.error());
  }

  static Task<void> ReceiveDatagrams(std::weak_ptr<Impl> weak, std::shared_ptr<ClientConnection> c) {
    for (;;) {
      auto d = co_await c->ReceiveDatagram();
      auto self = weak.lock();
      if (!self) co_return;
      if (!d) {
        self->Defer(c, d.error());
        co_return;
      }
      if (self->opt->UdpRelayMode != common::UdpRelayMode::kNative) continue;
      Reader r(*d);
      if (auto p = ReadPacket(r)) self->Deliver(std::move(*p));
    }
  }

  static Task<void> ReceiveUniStreams(std::weak_ptr<Impl> weak, std::shared_ptr<ClientConnection> c) {
    for (;;) {
      auto d = co_await c->AcceptUniStream();
      auto self = weak.lock();
      if (!self) co_return;
      if (!d) {
        self->Defer(c, d.error());
        co_return;
      }
      Reader r(*d);
      if (auto p = ReadPacket(r)) self->Deliver(std::move(*p));
    }
  }

  Task<Result<std::shared_ptr<ClientConnection>>> GetConn(const ConnectionDialer& dial) {
    co_await connMutex.Lock();
    struct Unlock {
      net::AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{connMutex};
    {
      std::lock_guard lock(mu);
      if (quicConn) co_return quicConn;
    }
    auto c = co_await dial();
    if (!c) co_return Unexpected(c.error());
    std::shared_ptr<ClientConnection> conn = *c;
    std::weak_ptr<Impl> weak = weak_from_this();
    asio::co_spawn(ex, SendAuthentication(weak, conn, opt), asio::detached);
    if (udp && opt->UdpRelayMode == common::UdpRelayMode::kQuic)
      asio::co_spawn(ex, ReceiveUniStreams(weak, conn), asio::detached);
    // Also how a connection that ended is noticed.
    asio::co_spawn(ex, ReceiveDatagrams(weak, conn), asio::detached);
    {
      std::lock_guard lock(mu);
      quicConn = conn;
    }
    openStreams = 0;
    co_return conn;
  }

  // Raises the count, or fails with the shared error when it would reach the limit.
  Result<void> Admit() {
    if (++openStreams >= opt->MaxOpenStreams) {
      --openStreams;
      return Unexpected(common::ErrTooManyOpenStreams());
    }
    return {};
  }
};

Client::Client(std::shared_ptr<const ClientOption> option, bool udp, constant::Executor ex)
    : impl_(std::make_shared<Impl>(std::move(option), udp, std::move(ex))) {}

std::int64_t Client::OpenStreams() const { return impl_->openStreams.load(); }

void Client::Close() {
  impl_->closed = true;
  if (impl_->openStreams == 0) impl_->ForceClose(nullptr, common::ErrClientClosed().Message());
}

Task<Result<constant::StreamPtr>> Client::DialContext(const constant::Metadata& m,
                                                      const ConnectionDialer& dial) {
  auto self = impl_;
  auto addr = NewAddress(m);
  if (!addr) co_return Unexpected(addr.error());
  auto c = co_await self->GetConn(dial);
  if (!c) co_return Unexpected(c.error());
  auto conn = *c;
  if (auto a = self->Admit(); !a) co_return Unexpected(a.error());
  auto s = co_await conn->OpenStream();
  if (!s) {
    // The slot goes back at once; a connection that ended is dropped for the next dial.
    --self->openStreams;
    self->Defer(conn, s.error());
    co_return Unexpected(s.error());
  }
  auto hook = [self, conn] { self->Release(conn); };
  auto sc = std::make_unique<common::QuicStreamConn>(std::move(*s), conn->LocalAddr(),
                                                     conn->RemoteAddr(), std::move(hook));
  auto b = pool::GetBuffer();
  NewConnect(std::move(*addr)).WriteTo(*b);
  auto w = co_await sc->Write(b->Bytes());
  pool::PutBuffer(std::move(b));
  if (!w) {
    sc->Close();
    self->Defer(conn, w.error());
    co_return Unexpected(w.error());
  }
  const auto timeout = self->opt->RequestTimeout;
  if (self->opt->FastOpen) {
    common::QuicStreamConn* raw = sc.get();
    co_return net::NewEarlyConn(std::move(sc), [raw, timeout] { return ReadResponseOn(*raw, timeout); });
  }
  if (auto r = co_await ReadResponseOn(*sc, timeout); !r) co_return Unexpected(r.error());
  co_return constant::StreamPtr(std::move(sc));
}

Task<Result<constant::PacketConnPtr>> Client::ListenPacket(const ConnectionDialer& dial) {
  auto self = impl_;
  auto c = co_await self->GetConn(dial);
  if (!c) co_return Unexpected(c.error());
  auto conn = *c;
  if (auto a = self->Admit(); !a) co_return Unexpected(a.error());
  auto input = std::make_shared<InputQueue>(self->ex);
  std::uint32_t id;
  {
    std::lock_guard lock(self->mu);
    do id = RandomAssocId();
    while (!self->inputs.emplace(id, input).second);
  }
  PacketConnOption o;
  o.connId = id;
  o.transport = conn;
  o.input = input;
  o.mode = self->opt->UdpRelayMode;
  o.maxUdpRelayPacketSize = self->opt->MaxUdpRelayPacketSize;
  o.deferFn = [weak = std::weak_ptr<Impl>(self), conn](const Error& e) {
    if (auto s = weak.lock()) s->Defer(conn, e);
  };
  o.closeDeferFn = [self, conn, id] {
    {
      std::lock_guard lock(self->mu);
      self->inputs.erase(id);
    }
    self->Release(conn);
  };
  co_return constant::PacketConnPtr(std::make_unique<PacketConn>(std::move(o)));
}

}  // namespace veyra::transport::tuic::v4
