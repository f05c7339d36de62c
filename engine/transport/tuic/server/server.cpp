#include "engine/transport/tuic/server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/common/net/buffered_conn.h"
#include "engine/transport/tuic/common/stream_conn.h"

namespace veyra::transport::tuic {

namespace asio = boost::asio;

namespace {

Task<void> StreamTask(std::shared_ptr<AcceptedConnection> conn,
                      std::shared_ptr<v5::ServerHandler> v5, std::unique_ptr<common::QuicStream> s) {
  auto sc = std::make_unique<common::QuicStreamConn>(std::move(s), conn->LocalAddr(),
                                                     conn->RemoteAddr(), nullptr);
  auto bc = net::NewBufferedConn(std::move(sc));
  auto first = co_await bc->Peek(1);
  if (first && v5 && (*first)[0] == std::byte{v5::kVersion}) {
    co_await v5->HandleStream(std::move(bc));
    co_return;
  }
  // Not served: stopped both ways rather than left open until the connection ends.
  bc->Close();
}

Task<void> StreamLoop(std::shared_ptr<AcceptedConnection> conn,
                      std::shared_ptr<v5::ServerHandler> v5) {
  for (;;) {
    auto s = co_await conn->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(conn->GetExecutor(), StreamTask(conn, v5, std::move(*s)), asio::detached);
  }
}

Task<void> UniLoop(std::shared_ptr<AcceptedConnection> conn,
                   std::shared_ptr<v5::ServerHandler> v5) {
  for (;;) {
    auto d = co_await conn->AcceptUniStream(kMaxUniStream);
    if (!d) co_return;
    if (d->empty() || !v5 || (*d)[0] != std::byte{v5::kVersion}) continue;
    asio::co_spawn(
        conn->GetExecutor(),
        [](std::shared_ptr<v5::ServerHandler> h, std::vector<std::byte> b) -> Task<void> {
          co_await h->HandleUniStream(std::move(b));
        }(v5, std::move(*d)),
        asio::detached);
  }
}

Task<void> DatagramLoop(std::shared_ptr<AcceptedConnection> conn,
                        std::shared_ptr<v5::ServerHandler> v5) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) co_return;
    if (d->empty() || !v5 || (*d)[0] != std::byte{v5::kVersion}) continue;
    asio::co_spawn(
        conn->GetExecutor(),
        [](std::shared_ptr<v5::ServerHandler> h, std::vector<std::byte> b) -> Task<void> {
          co_await h->HandleMessage(std::move(b));
        }(v5, std::move(*d)),
        asio::detached);
  }
}

Task<void> AuthTimer(std::shared_ptr<AcceptedConnection> conn,
                     std::shared_ptr<v5::ServerHandler> v5, ServeOption opt) {
  if (!co_await conn->HandshakeComplete()) co_return;
  auto fire = [weak = std::weak_ptr<v5::ServerHandler>(v5)] {
    auto h = weak.lock();
    if (h && !h->AuthOk()) h->HandleTimeout();
  };
  if (opt.ScheduleTimeout) {
    opt.ScheduleTimeout(opt.AuthenticationTimeout, std::move(fire));
    co_return;
  }
  auto t = std::make_shared<asio::steady_timer>(conn->GetExecutor(), opt.AuthenticationTimeout);
  t->async_wait([t, fire](boost::system::error_code) { fire(); });
}

}  // namespace

void ServeConnection(std::shared_ptr<AcceptedConnection> conn,
                     std::shared_ptr<v5::ServerHandler> v5, const ServeOption& opt) {
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, UniLoop(conn, v5), asio::detached);
  asio::co_spawn(ex, StreamLoop(conn, v5), asio::detached);
  asio::co_spawn(ex, DatagramLoop(conn, v5), asio::detached);
  if (v5) asio::co_spawn(ex, AuthTimer(conn, v5, opt), asio::detached);
}

}  // namespace veyra::transport::tuic
