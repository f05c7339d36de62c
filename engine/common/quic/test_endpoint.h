// Loopback endpoints and stream helpers for the package's endpoint and session tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <optional>

#include "engine/common/net/signal.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/quic/endpoint.h"
#include "engine/common/quic/test_tls.h"

namespace veyra::quic::testing {

using udp = asio::ip::udp;

inline Task<constant::PacketConnPtr> Bound() {
  udp::socket s(co_await asio::this_coro::executor,
                udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  co_return std::make_unique<net::UdpConn>(std::move(s));
}

inline Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed + (i >> 10));
  return b;
}

inline std::span<const std::byte> AsBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }

inline Task<Result<void>> WriteAll(constant::Stream& s, const Bytes& data, bool fin) {
  auto w = co_await s.Write(AsBytes(data));
  if (!w) co_return Unexpected(w.error());
  if (fin) co_return s.CloseWrite();
  co_return Result<void>{};
}

// Reads to the end of the stream; the error that ended it otherwise.
inline Task<Result<Bytes>> ReadAll(constant::Stream& s) {
  Bytes got;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return got;
      co_return Unexpected(n.error());
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    got.insert(got.end(), p, p + *n);
  }
}

// A connected pair of endpoints and sessions.
struct Connected {
  std::shared_ptr<Endpoint> server, client;
  std::shared_ptr<Session> cs, ss;
};

// A client session through its handshake with a listening server that has not accepted it
// yet (`ss` is empty). Both sides take `cfg` unless `serverCfg` is given.
inline Task<std::optional<Connected>> Dialed(EndpointConfig scfg = {}, ConnectionConfig cfg = {},
                                             std::optional<ConnectionConfig> serverCfg = {}) {
  Connected c;
  c.server = Endpoint::New(co_await Bound(), scfg);
  c.client = Endpoint::New(co_await Bound());
  c.server->Listen(serverCfg ? *serverCfg : cfg, testing::MakeTls);
  auto s = c.client->Dial(c.server->LocalAddr(), cfg, testing::MakeTls);
  if (!s) co_return std::nullopt;
  auto hs = co_await (*s)->Handshake();
  EXPECT_TRUE(hs) << (hs ? "" : hs.error().Message());
  if (!hs) co_return std::nullopt;
  c.cs = *s;
  co_return c;
}

// Dialed, and accepted by the server. Both sides take `cfg` unless `serverCfg` is given.
inline Task<std::optional<Connected>> Connect(EndpointConfig scfg = {}, ConnectionConfig cfg = {},
                                              std::optional<ConnectionConfig> serverCfg = {}) {
  auto d = co_await Dialed(scfg, cfg, serverCfg);
  if (!d) co_return std::nullopt;
  Connected c = std::move(*d);
  auto a = co_await c.server->Accept();
  if (!a) co_return std::nullopt;
  // The server's side ends a moment later, with the client's Finished.
  auto hs = co_await (*a)->Handshake();
  EXPECT_TRUE(hs) << (hs ? "" : hs.error().Message());
  if (!hs) co_return std::nullopt;
  c.ss = *a;
  co_return c;
}

// Runs make(0) ... make(n - 1) side by side on the current executor; returns when all ended.
inline Task<void> Together(const std::function<Task<void>(int)>& make, int n) {
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::atomic<int>>(n);
  auto done = std::make_shared<net::Signal>(ex);
  for (int i = 0; i < n; ++i)
    asio::co_spawn(ex, make(i), [left, done](std::exception_ptr) {
      if (--*left == 0) done->Notify();
    });
  while (left->load() > 0) co_await done->Wait({});
}

}  // namespace veyra::quic::testing
