// Requests per second through the "snell" outbound to a bench-only Snell server of our own
// (in this process, on a thread of its own): a 64-byte request and a 1 KiB answer each.
// Version 2 reuses pooled connections; version 1 dials a new TCP connection and runs argon2id
// for both directions' salts every time.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "engine/adapter/outbound/snell.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/shadowsocks/shadowaead/stream.h"
#include "engine/transport/snell/cipher.h"

namespace {

namespace asio = boost::asio;
using namespace veyra;
namespace shadowaead = transport::shadowsocks::shadowaead;

constexpr std::string_view kPsk = "bench-psk";

// Answers every request with 00 and 1 KiB; a version-2 request then ends with both markers
// and the next one follows, a version-1 request with the connection's close.
constant::Task<void> Serve(asio::ip::tcp::socket sock, int version) {
  auto c =
      shadowaead::NewConn(std::make_unique<net::TcpConn>(std::move(sock)),
                          transport::snell::NewCipher(std::as_bytes(std::span(kPsk)), version));
  std::vector<std::byte> buf(4096), answer(1 + 1024, std::byte{'a'});
  answer[0] = std::byte{0};
  for (;;) {
    auto h = co_await c->Read(buf);  // the header: one chunk
    if (!h) break;
    const bool reuse = buf[1] == std::byte{5};
    if (!(co_await c->Read(buf))) break;  // the request
    if (!(co_await c->Write(answer))) break;
    if (!reuse) break;
    if (!(co_await c->Write({}))) break;
    auto end = co_await c->Read(buf);
    if (end || !end.error().Is(shadowaead::ErrZeroChunk())) break;
  }
  c->Close();
}

constant::Task<void> Accept(asio::ip::tcp::acceptor& a, int version) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), Serve(std::move(s), version), asio::detached);
  }
}

struct Server {
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;
  explicit Server(int version) {
    asio::co_spawn(io, Accept(acceptor, version), asio::detached);
    t = std::thread([this] { io.run(); });
  }
  ~Server() {
    io.stop();
    t.join();
  }
  std::uint16_t Port() const { return acceptor.local_endpoint().port(); }
};

constant::Task<Result<std::size_t>> Request(adapter::outbound::Snell& out,
                                            constant::MetadataPtr m) {
  auto c = co_await out.DialContext(context::Context::Background(), m, {});
  if (!c) co_return Unexpected(c.error());
  std::byte req[64]{};
  if (auto w = co_await (*c)->Write(req); !w) co_return Unexpected(w.error());
  std::size_t got = 0;
  std::byte buf[2048];
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    if (!r) {
      if (!r.error().Is(ErrEOF())) co_return Unexpected(r.error());
      break;
    }
    got += *r;
  }
  (*c)->Close();
  co_return got;
}

void BM_SnellRequest(benchmark::State& state) {
  const int version = int(state.range(0));
  Server server(version);
  adapter::outbound::SnellOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = server.Port();
  o.Psk = std::string(kPsk);
  o.Version = version;
  auto out = *adapter::outbound::NewSnell(o);
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "bench.invalid";
  m->DstPort = 80;
  for (auto _ : state) {
    auto r = runtime::RunSync(Request(*out, m));
    if (!r || *r != 1024) {
      state.SkipWithError(r ? "short answer" : r.error().Message().c_str());
      break;
    }
  }
  state.counters["requests/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SnellRequest)->ArgName("version")->Arg(1)->Arg(2)->UseRealTime()->MinTime(2.0);

}  // namespace
