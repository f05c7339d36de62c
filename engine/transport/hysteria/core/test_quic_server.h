// The fixture server on the engine's QUIC: a listening endpoint whose sessions the fixture
// serves (the first stream of each is its control stream, datagrams echo back).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "engine/common/quic/endpoint.h"
#include "engine/common/quic/test_tls.h"
#include "engine/transport/hysteria/core/test_fixture.h"

namespace veyra::transport::hysteria::testing {

namespace asio = boost::asio;
using Task0 = constant::Task<void>;

inline Task0 ServeSession(std::shared_ptr<FixtureServer> srv, std::shared_ptr<quic::Session> ss) {
  if (!co_await ss->Handshake()) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [](std::shared_ptr<FixtureServer> srv, std::shared_ptr<quic::Session> ss) -> Task0 {
        for (;;) {
          auto d = co_await ss->ReceiveDatagram();
          if (!d) co_return;
          const auto* p = reinterpret_cast<const std::byte*>(d->data());
          std::vector<Bytes> out;
          srv->OnDatagram(Bytes(p, p + d->size()),
                          [&out](Bytes b) { out.push_back(std::move(b)); });
          for (auto& b : out)
            (void)co_await ss->SendDatagram(
                quic::ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
        }
      }(srv, ss),
      asio::detached);
  for (bool first = true;; first = false) {
    auto s = co_await ss->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(ex, srv->ServeStream(std::shared_ptr<constant::Stream>(std::move(*s)), first),
                   asio::detached);
  }
}

inline Task0 AcceptLoop(std::shared_ptr<FixtureServer> srv, std::shared_ptr<quic::Endpoint> ep) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await ep->Accept();
    if (!s) co_return;
    asio::co_spawn(ex, ServeSession(srv, *s), asio::detached);
  }
}

inline std::shared_ptr<quic::Endpoint> StartServer(std::shared_ptr<FixtureServer> srv,
                                                   constant::PacketConnPtr pc) {
  quic::ConnectionConfig cfg;
  cfg.isClient = false;
  cfg.maxDatagramFrameSize = 65535;
  component::tls::ServerConfig sc;
  sc.credentials = {quic::testing::TestCert().cred};
  sc.alpn = {"hysteria"};
  auto ep = quic::Listen(std::move(pc), cfg, component::quictls::ServerTls(std::move(sc)));
  asio::co_spawn(asio::make_strand(runtime::DefaultExecutor()), AcceptLoop(srv, ep),
                 asio::detached);
  return ep;
}

}  // namespace veyra::transport::hysteria::testing
