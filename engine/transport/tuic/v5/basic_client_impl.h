// BasicClient's definitions; included by the client.cpp of each version, which instantiates
// it for its codec.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>

#include "engine/common/net/async_mutex.h"
#include "engine/common/pool/buffer.h"
#include "engine/common/quic/errors.h"
#include "engine/transport/tuic/common/common.h"
#include "engine/transport/tuic/v5/basic_client.h"

namespace veyra::transport::tuic::v5 {

namespace client_detail {

// The connection itself ended: network-class, closed by either side, or its early data
// refused. Stream errors keep it.
inline bool ConnectionEnded(const Error& e) {
  if (common::IsNetworkError(e) || e.Is(quic::ErrZeroRTTRejected())) return true;
  const quic::QuicError* q = quic::QuicOf(e);
  return q && (q->kind == quic::QuicError::Kind::kTransport ||
               q->kind == quic::QuicError::Kind::kApplication ||
               q->kind == quic::QuicError::Kind::kZeroRTTRejected);
}

}  // namespace client_detail

template <class Codec>
struct BasicClient<Codec>::Impl : std::enable_shared_from_this<Impl> {
  using AssocId = typename Codec::AssocId;
  using Packet = typename Codec::Packet;
  using InputQueue = typename Codec::InputQueue;
  using Inputs = std::map<AssocId, std::shared_ptr<InputQueue>>;

  Impl(std::shared_ptr<const Option> o, bool udp, constant::Executor ex)
      : opt(std::move(o)), udp(udp), ex(ex), connMutex(ex) {}

  ~Impl() {
    std::lock_guard lock(mu);
    if (quicConn) quicConn->CloseWithError(kCodeClientClosed, common::ErrClientClosed().Message());
    for (auto& [id, q] : inputs) q->Close();
  }

  std::shared_ptr<const Option> opt;
  const bool udp;
  constant::Executor ex;
  net::AsyncMutex connMutex;  // held while a connection is made
  std::mutex mu;              // guards quicConn and inputs; never held across a suspension
  std::shared_ptr<ClientConnection> quicConn;
  Inputs inputs;
  std::atomic<std::int64_t> openStreams{0};
  std::atomic<bool> closed{false};

  // Drops the connection (the current one when `c` is null) for the next dial; `close` sends
  // the close code, needless once the connection already ended.
  void ForceClose(std::shared_ptr<ClientConnection> c, const std::string& reason, bool close = true) {
    Inputs drop;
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
    if (!e.IsNil() && client_detail::ConnectionEnded(e)) ForceClose(c, e.Message(), false);
  }

  // Gives a stream slot back after the release delay; the timer does not keep the client.
  void Release(std::shared_ptr<ClientConnection> c) {
    std::weak_ptr<Impl> weak = this->weak_from_this();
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
    auto t = std::make_shared<boost::asio::steady_timer>(ex, kReleaseDelay);
    t->async_wait([t, release](boost::system::error_code) { release(); });
  }

  void Deliver(std::vector<std::byte> bytes) {
    if (!udp) return;
    auto p = Codec::ReadPacket(bytes);
    if (!p) return;
    std::shared_ptr<InputQueue> q;
    {
      std::lock_guard lock(mu);
      auto it = inputs.find(p->assocId);
      if (it == inputs.end()) return;
      q = it->second;
    }
    q->Push(std::move(*p));
  }

  static Task<void> SendAuthentication(std::weak_ptr<Impl> weak, std::shared_ptr<ClientConnection> c,
                                       std::shared_ptr<const Option> opt) {
    auto r = co_await Codec::SendAuthentication(*c, *opt);
    if (auto self = weak.lock()) self->Defer(c, r ? Error() : r.error());
  }

  // Datagrams (served in native mode only) or one-way streams, until the connection ends; the
  // datagram loop always runs, which is also how a connection that ended is noticed.
  static Task<void> Receive(std::weak_ptr<Impl> weak, std::shared_ptr<ClientConnection> c,
                            bool datagrams) {
    for (;;) {
      Result<std::vector<std::byte>> d;
      if (datagrams)
        d = co_await c->ReceiveDatagram();
      else
        d = co_await c->AcceptUniStream();
      auto self = weak.lock();
      if (!self) co_return;
      if (!d) {
        self->Defer(c, d.error());
        co_return;
      }
      if (datagrams && self->opt->UdpRelayMode != common::UdpRelayMode::kNative) continue;
      self->Deliver(std::move(*d));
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
    std::weak_ptr<Impl> weak = this->weak_from_this();
    boost::asio::co_spawn(ex, SendAuthentication(weak, conn, opt), boost::asio::detached);
    if (udp && opt->UdpRelayMode == common::UdpRelayMode::kQuic)
      boost::asio::co_spawn(ex, Receive(weak, conn, false), boost::asio::detached);
    boost::asio::co_spawn(ex, Receive(weak, conn, true), boost::asio::detached);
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

template <class Codec>
BasicClient<Codec>::BasicClient(std::shared_ptr<const Option> option, bool udp,
                                constant::Executor ex)
    : impl_(std::make_shared<Impl>(std::move(option), udp, std::move(ex))) {}

template <class Codec>
std::int64_t BasicClient<Codec>::OpenStreams() const {
  return impl_->openStreams.load();
}

template <class Codec>
void BasicClient<Codec>::Close() {
  impl_->closed = true;
  if (impl_->openStreams == 0) impl_->ForceClose(nullptr, common::ErrClientClosed().Message());
}

template <class Codec>
Task<Result<constant::StreamPtr>> BasicClient<Codec>::DialContext(const constant::Metadata& m,
                                                                  const ConnectionDialer& dial) {
  auto self = impl_;
  auto b = pool::GetBuffer();
  struct Put {
    std::unique_ptr<pool::Buffer>& b;
    ~Put() { pool::PutBuffer(std::move(b)); }
  } put{b};
  if (auto e = Codec::EncodeConnect(m, *b); !e) co_return Unexpected(e.error());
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
  if constexpr (Codec::kConnectWithData) {
    // The Connect leaves with the caller's first bytes, in one stream write.
    const auto head = b->Bytes();
    std::weak_ptr<Impl> weak = self;
    sc->SetPrefix({head.begin(), head.end()}, [weak, conn](const Error& e) {
      if (auto s = weak.lock()) s->Defer(conn, e);
    });
    co_return co_await Codec::Opened(std::move(sc), *self->opt);
  }
  auto w = co_await sc->Write(b->Bytes());
  if (!w) {
    sc->Close();
    self->Defer(conn, w.error());
    co_return Unexpected(w.error());
  }
  co_return co_await Codec::Opened(std::move(sc), *self->opt);
}

template <class Codec>
Task<Result<constant::PacketConnPtr>> BasicClient<Codec>::ListenPacket(const ConnectionDialer& dial) {
  auto self = impl_;
  auto c = co_await self->GetConn(dial);
  if (!c) co_return Unexpected(c.error());
  auto conn = *c;
  if (auto a = self->Admit(); !a) co_return Unexpected(a.error());
  auto input = std::make_shared<typename Impl::InputQueue>(self->ex);
  typename Impl::AssocId id;
  {
    std::lock_guard lock(self->mu);
    do id = Codec::RandomAssocId();
    while (!self->inputs.emplace(id, input).second);
  }
  typename Codec::PacketConnOption o;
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
  co_return constant::PacketConnPtr(std::make_unique<typename Codec::PacketConn>(std::move(o)));
}

}  // namespace veyra::transport::tuic::v5
