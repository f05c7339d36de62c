/*
 * Exercises DNSDialer over real loopback sockets, with fake proxies standing in the proxy table.
 * The cases cover a name that falls through to interface binding, the refusal of UDP by a proxy
 * that lacks it, and the tracking of connections made through a proxy. RunSync drives each
 * coroutine to its end on the test thread, so the blocking socket calls that follow see finished
 * work.
 */
#include "engine/tunnel/dns_dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>

#include "engine/common/runtime/sync.h"
#include "engine/log/log.h"
#include "engine/tunnel/statistic/manager.h"
#include "engine/tunnel/testing_proxy.h"
#include "engine/tunnel/tracked_conn.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::tunnel {
namespace {

namespace asio = boost::asio;
using testing::FakeProxy;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// The proxy table, the running state and the log output belong to the whole process, so TearDown
// undoes what SetUp did and the next test starts from an empty table.
class DNSDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput([](std::string_view) {});
    OnRunning();
    noUDP_ = std::make_shared<FakeProxy>("x");
    noUDP_->udp = false;
    proxy_ = std::make_shared<FakeProxy>("p");
    UpdateProxies({{"x", noUDP_}, {"p", proxy_}}, {});
  }
  void TearDown() override {
    UpdateProxies({}, {});
    OnSuspend();
    log::SetOutput(nullptr);
  }
  std::string UDPServer() { return "127.0.0.1:" + std::to_string(server_.local_endpoint().port()); }
  // One datagram through `s` to the server and its echo back.
  void RoundTrip(constant::Stream& s) {
    // The coroutine reads its captures through the lambda object, a temporary that lives until the
    // end of this full expression; RunSync finishes the coroutine within it.
    runtime::RunSync([&]() -> constant::Task<void> {
      std::string ping = "ping";
      auto w = co_await s.Write(std::as_bytes(std::span(ping)));
      EXPECT_TRUE(w);
      co_return;
    }());
    char buf[16];
    udp::endpoint from;
    // Blocks until a datagram arrives. The write has already completed, so the four bytes are on
    // their way or queued on the socket.
    std::size_t n = server_.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf, n), "ping");
  }

  std::shared_ptr<FakeProxy> noUDP_, proxy_;
  asio::io_context io_;
  // Port 0 lets the system pick a free port, which UDPServer reads back. The socket uses io_, so
  // io_ must be declared before it.
  udp::socket server_{io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

// "lo" is not in the proxy table, so Choose turns it into an interface option and leaves the proxy
// null.
TEST_F(DNSDialerTest, NameThatIsNoProxyBindsToThatInterface) {
  auto d = NewDNSDialer(nullptr, nullptr, "lo");
  auto c = runtime::RunSync(d->DialContext(context::Context(), "udp", UDPServer()));
  ASSERT_TRUE(c) << c.error().String();
  RoundTrip(**c);
  (*c)->Close();
  auto pc = runtime::RunSync(d->ListenPacket(context::Context(), "udp", UDPServer()));
  ASSERT_TRUE(pc) << pc.error().String();
  (*pc)->Close();
  // Neither fake was asked for a packet connection, so both dials went out directly.
  EXPECT_EQ(proxy_->listens + noUDP_->listens, 0);

  // The name really goes to the interface binding: one that does not exist fails the dial.
  // (A packet socket towards a loopback address drops any binding, so it cannot tell.)
  auto bad = NewDNSDialer(nullptr, nullptr, "nosuchif0");
  EXPECT_FALSE(runtime::RunSync(bad->DialContext(context::Context(), "udp", UDPServer())));
}

TEST_F(DNSDialerTest, UDPThroughAProxyWithoutUDPFails) {
  // Reaches the same proxy by both routes: looked up by name in the table, and passed in as an
  // adapter with an empty name.
  for (auto d : {NewDNSDialer(nullptr, nullptr, "x"), NewDNSDialer(nullptr, noUDP_, "")}) {
    auto c = runtime::RunSync(d->DialContext(context::Context(), "udp", UDPServer()));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().String(), "proxy adapter [x] UDP is not supported");
    auto pc = runtime::RunSync(d->ListenPacket(context::Context(), "udp", UDPServer()));
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().String(), "proxy adapter [x] UDP is not supported");
  }
}

TEST_F(DNSDialerTest, NamedProxyConnectionsAreListedButNotCounted) {
  tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto d = NewDNSDialer(nullptr, nullptr, "p");
  // The manager is shared by the process, so the totals are compared with this starting value and
  // not with zero.
  auto before = statistic::DefaultManager().Total(false);

  // The acceptor is already listening, so the system completes the handshake and the dial can
  // finish before accept is called.
  auto c = runtime::RunSync(d->DialContext(context::Context(), "tcp", addr));
  ASSERT_TRUE(c) << c.error().String();
  tcp::socket peer = acc.accept();
  // Only a dial through a proxy returns this wrapper, and the wrapper gives access to the tracker.
  auto* tracked = dynamic_cast<TrackedConn*>(c->get());
  ASSERT_NE(tracked, nullptr);
  // Kept as a copy, since the tracker is gone by the time the id is looked up again at the end.
  std::string id = tracked->Tracker().ID();
  EXPECT_TRUE(statistic::DefaultManager().Get(id));
  EXPECT_EQ(tracked->Tracker().Info().Metadata->Type, constant::Type::INNER);
  runtime::RunSync([&]() -> constant::Task<void> {
    std::string q = "query";
    EXPECT_TRUE(co_await (*c)->Write(std::as_bytes(std::span(q))));
  }());
  char buf[8];
  // Returns only once all 5 bytes of "query" have arrived, even if they come in pieces.
  EXPECT_EQ(asio::read(peer, asio::buffer(buf, 5)), 5u);
  EXPECT_EQ(statistic::DefaultManager().Total(false), before);

  auto pc = runtime::RunSync(d->DialContext(context::Context(), "udp", UDPServer()));
  ASSERT_TRUE(pc) << pc.error().String();
  RoundTrip(**pc);
  EXPECT_EQ(proxy_->listens, 1);
  EXPECT_EQ(statistic::DefaultManager().Total(false), before);

  // The arrow reaches the pointer inside the Result, so this destroys the connection without an
  // explicit Close.
  c->reset();
  pc->reset();
  EXPECT_FALSE(statistic::DefaultManager().Get(id));  // closing leaves the statistics
}

}  // namespace
}  // namespace veyra::tunnel
