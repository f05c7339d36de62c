/*
 * Runs three loops per connection, for streams, unidirectional streams and datagrams, and gives
 * each item to the version handler that Handlers::For finds for its first byte. Items are handled
 * in detached tasks of their own, so a slow one does not hold up the next accept; a loop ends when
 * its accept fails. A further task waits for the handshake and then arms the authentication
 * time-out. All of them share one constant Handlers object.
 */
#include "engine/transport/tuic/server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/common/net/buffered_conn.h"
#include "engine/transport/tuic/common/stream_conn.h"

namespace veyra::transport::tuic {

namespace asio = boost::asio;

namespace {

// The handlers and the connection stay alive with every task that uses them.
using HandlersPtr = std::shared_ptr<const Handlers>;

Task<void> StreamTask(std::shared_ptr<AcceptedConnection> conn, HandlersPtr hs,
                      std::unique_ptr<common::QuicStream> s) {
  auto sc = std::make_unique<common::QuicStreamConn>(std::move(s), conn->LocalAddr(),
                                                     conn->RemoteAddr(), nullptr);
  auto bc = net::NewBufferedConn(std::move(sc));
  // Peek leaves the byte in the buffer, so the handler reads the message from its version byte on.
  auto first = co_await bc->Peek(1);
  if (first) {
    if (auto* h = hs->For((*first)[0])) {
      co_await h->HandleStream(std::move(bc));
      co_return;
    }
  }
  // Not served: stopped both ways rather than left open until the connection ends.
  bc->Close();
}

Task<void> StreamLoop(std::shared_ptr<AcceptedConnection> conn, HandlersPtr hs) {
  for (;;) {
    auto s = co_await conn->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(conn->GetExecutor(), StreamTask(conn, hs, std::move(*s)), asio::detached);
  }
}

Task<void> UniTask(HandlersPtr hs, std::vector<std::byte> b) {
  if (auto* h = hs->For(b[0])) co_await h->HandleUniStream(std::move(b));
}

Task<void> MessageTask(HandlersPtr hs, std::vector<std::byte> b) {
  if (auto* h = hs->For(b[0])) co_await h->HandleMessage(std::move(b));
}

Task<void> UniLoop(std::shared_ptr<AcceptedConnection> conn, HandlersPtr hs) {
  for (;;) {
    auto d = co_await conn->AcceptUniStream(kMaxUniStream);
    if (!d) co_return;
    // The empty check comes first, because both the lookup here and UniTask index the first byte.
    if (d->empty() || !hs->For((*d)[0])) continue;
    asio::co_spawn(conn->GetExecutor(), UniTask(hs, std::move(*d)), asio::detached);
  }
}

Task<void> DatagramLoop(std::shared_ptr<AcceptedConnection> conn, HandlersPtr hs) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) co_return;
    if (d->empty() || !hs->For((*d)[0])) continue;
    asio::co_spawn(conn->GetExecutor(), MessageTask(hs, std::move(*d)), asio::detached);
  }
}

Task<void> AuthTimer(std::shared_ptr<AcceptedConnection> conn, HandlersPtr hs, ServeOption opt) {
  if (!co_await conn->HandshakeComplete()) co_return;
  // Weak: a connection that ended releases its handlers.
  auto fire = [w4 = std::weak_ptr<common::ServerHandler>(hs->v4),
               w5 = std::weak_ptr<common::ServerHandler>(hs->v5)] {
    auto h4 = w4.lock();
    auto h5 = w5.lock();
    // One authenticated version settles it for the connection, so a v5 login keeps the unused v4
    // handler from timing out.
    if ((h4 && h4->AuthOk()) || (h5 && h5->AuthOk())) return;
    if (h4) h4->HandleTimeout();
    if (h5) h5->HandleTimeout();
  };
  if (opt.ScheduleTimeout) {
    opt.ScheduleTimeout(opt.AuthenticationTimeout, std::move(fire));
    co_return;
  }
  // The wait handler holds the timer, as nothing else owns it once this coroutine returns;
  // destroying it early would cancel the wait and run fire too soon.
  auto t = std::make_shared<asio::steady_timer>(conn->GetExecutor(), opt.AuthenticationTimeout);
  t->async_wait([t, fire](boost::system::error_code) { fire(); });
}

}  // namespace

common::ServerHandler* Handlers::For(std::byte first) const {
  if (first == std::byte{4}) return v4.get();
  if (first == std::byte{5}) return v5.get();
  return nullptr;
}

void ServeConnection(std::shared_ptr<AcceptedConnection> conn, Handlers h, const ServeOption& opt) {
  auto ex = conn->GetExecutor();
  auto hs = std::make_shared<const Handlers>(std::move(h));
  asio::co_spawn(ex, UniLoop(conn, hs), asio::detached);
  asio::co_spawn(ex, StreamLoop(conn, hs), asio::detached);
  asio::co_spawn(ex, DatagramLoop(conn, hs), asio::detached);
  // AuthTimer takes opt by value, since it may still be waiting on the handshake when the caller's
  // reference is gone. Without a handler there is nothing to time.
  if (hs->v4 || hs->v5) asio::co_spawn(ex, AuthTimer(conn, hs, opt), asio::detached);
}

}  // namespace veyra::transport::tuic
