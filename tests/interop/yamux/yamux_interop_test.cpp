// The engine's yamux client (inside the multiplex client) against yamux-js (npm, pinned in
// package.json): parallel streams echoed byte-exact over loopback TCP, past the stream windows
// both ways.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/multiplex/client.h"
#include "tests/support/ci.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace veyra {
namespace {

namespace asio = boost::asio;
using constant::StreamPtr;
using constant::Task;

// Sends sixteen 1 MiB echoes at once through one multiplex client whose carrier connection comes
// from DialLoopback. Each Echo opens a stream, leaves the sending to a detached WriteAll and reads
// the bytes back itself, then its verdict goes through a channel to the coroutine that counts
// successes. Details of a bad stream are recorded where they occur, so the final count needs to
// say only how many passed.
Task<Result<StreamPtr>> DialLoopback(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] =
      co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                               asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected(Error::New(ec.message()));
  co_return StreamPtr(std::make_unique<net::TcpConn>(std::move(s)));
}

// Runs detached, so it shares ownership of the stream and the data: both stay valid even if Echo
// has already returned. A failed write ends it silently and shows up in Echo as missing bytes.
Task<void> WriteAll(std::shared_ptr<constant::Stream> s,
                    std::shared_ptr<std::vector<std::byte>> data) {
  for (std::size_t off = 0; off < data->size(); off += 16384)
    if (!co_await s->Write(
            std::span(*data).subspan(off, std::min<std::size_t>(16384, data->size() - off))))
      co_return;
}

Task<bool> Echo(std::shared_ptr<transport::multiplex::Client> c, int i, std::size_t size) {
  auto data = std::make_shared<std::vector<std::byte>>(size);
  // Adding `i` gives the streams different bytes at the same offset: stream 3 starts 3, 10, 17 and
  // stream 4 starts 4, 11, 18. Data delivered to the wrong stream therefore fails the comparison.
  for (std::size_t k = 0; k < size; ++k) (*data)[k] = std::byte((k * 7 + i) & 0xff);
  auto dialed = co_await c->DialTCP(context::Context::Background(),
                                    transport::socks5::ParseAddr("example.com:80"));
  if (!dialed) co_return false;
  std::shared_ptr<constant::Stream> s = std::move(*dialed);
  // Sending has to overlap with the reads below. Writing the full 1 MiB first could stall once the
  // windows fill with echoed data that nobody is reading. Both coroutines share the caller's
  // strand, so they do not run at the same instant.
  asio::co_spawn(co_await asio::this_coro::executor, WriteAll(s, data), asio::detached);
  // yamux-js never reports a FIN to its user, so its echo never ends: read what was sent.
  std::vector<std::byte> got, buf(65536);
  while (got.size() < size) {
    auto n = co_await s->Read(buf);
    if (!n) {
      // An early EOF is not reported here because the size check after the loop records it with
      // the byte count.
      if (!n.error().Is(ErrEOF())) ADD_FAILURE() << "stream " << i << ": " << n.error().Message();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (got.size() != size) ADD_FAILURE() << "stream " << i << ": " << got.size() << " bytes";
  co_return got == *data;
}

TEST(YamuxInterop, StreamsEchoedByYamuxJs) {
  const std::filesystem::path dir = VEYRA_YAMUX_FIXTURE_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "yamux-js" / "package.json"))
    PEER_UNAVAILABLE("yamux-js is not installed (scripts/install-deps.sh runs npm ci in " << dir
                                                                                          << ")");
  const std::uint16_t port = testing::FreePort();
  testing::Peer node({"node", (dir / "yamux_echo.js").string(), std::to_string(port)},
                     std::filesystem::temp_directory_path() / "veyra_yamux_js.log");
  if (!node.WaitListening(port)) PEER_UNAVAILABLE("node did not start: " << node.Log());

  transport::multiplex::ClientOptions o;
  o.Protocol = "yamux";
  // Puts the sixteen streams on one carrier connection; the NumConnections check at the end
  // confirms that no second one was opened.
  o.MaxConnections = 1;
  o.Dial = [port](context::Context) { return DialLoopback(port); };
  auto client = *transport::multiplex::Client::New(std::move(o));
  auto good = runtime::RunSync([](std::shared_ptr<transport::multiplex::Client> c) -> Task<int> {
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
    // Results arrive from sixteen separate strands, hence the concurrent channel. Its capacity
    // must be at least the number of workers: try_send does not wait, and a result refused by a
    // full channel would leave the receive loop below waiting forever. The workers take their
    // state as parameters, which live in the coroutine frame, because the lambda object is gone
    // before they finish.
    auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 16);
    for (int i = 0; i < 16; ++i)
      asio::co_spawn(
          runtime::Runtime::Default().NewStrand(),
          [](std::shared_ptr<transport::multiplex::Client> c, int i,
             std::shared_ptr<Done> done) -> Task<void> {
            // Past the 256 KiB window both ways, so window updates from both sides matter.
            done->try_send(boost::system::error_code(), co_await Echo(c, i, 1 << 20));
          }(c, i, done),
          asio::detached);
    int good = 0;
    for (int i = 0; i < 16; ++i)
      if (co_await done->async_receive(asio::use_awaitable)) ++good;
    co_return good;
  }(client));
  EXPECT_EQ(good, 16) << node.Log();
  EXPECT_EQ(client->NumConnections(), 1u);
  client->Reset();
}

}  // namespace
}  // namespace veyra
