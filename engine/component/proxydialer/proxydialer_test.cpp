/*
 * Tests the proxy-backed dialers end to end over real loopback sockets, with a fake proxy that
 * counts what it is asked to do. The fixture puts that proxy in the tunnel's table under the name
 * "p" and installs a resolver that fails; both are process-wide state, so TearDown clears them
 * again. The tests build a dialer, drive its coroutines with runtime::RunSync, then read the
 * proxy's counters and the dynamic type of the returned connection to tell which route a dial
 * took.
 */
#include "engine/component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/common/runtime/sync.h"
#include "engine/component/resolver/resolver.h"
#include "engine/log/log.h"
#include "engine/tunnel/statistic/manager.h"
#include "engine/tunnel/testing_proxy.h"
#include "engine/tunnel/tracked_conn.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::component::proxydialer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using tunnel::testing::FakeProxy;

// Knows no name at all.
class NoResolver final : public resolver::Resolver {
 public:
  void ClearCache() override {}
  constant::Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context, dnsmsg::Msg) override {
    co_return Unexpected(Error::New("no"));
  }
  bool Invalid() const override { return true; }
  constant::Task<Result<resolver::Addrs>> LookupIP(context::Context, std::string) override {
    co_return Unexpected(Error::New("lookup failed"));
  }
  constant::Task<Result<resolver::Addrs>> LookupIPv4(context::Context, std::string) override {
    co_return Unexpected(Error::New("lookup failed"));
  }
  constant::Task<Result<resolver::Addrs>> LookupIPv6(context::Context, std::string) override {
    co_return Unexpected(Error::New("lookup failed"));
  }
  void ResetConnection() override {}
};

// A dialer of its own kind, so the proxy must be asked to dial through it.
class OtherDialer final : public constant::Dialer {
 public:
  constant::Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                                        const std::string& network,
                                                        const std::string& address) override {
    // Counted before the dial, so an attempt that fails is counted too.
    ++dials;
    co_return co_await dialer::DialContext(ctx, network, address);
  }
  constant::Task<Result<constant::PacketConnPtr>> ListenPacket(
      const context::Context& ctx, const std::string& network, const std::string& address,
      const netip::AddrPort& rAddrPort) override {
    ++dials;
    co_return co_await dialer::ListenPacket(ctx, network, address, rAddrPort);
  }
  int dials = 0;
};

class ProxyDialerTest : public ::testing::Test {
 protected:
  // The table must be filled before a by-name dial. A new FakeProxy for each test starts the
  // counters afresh, which lets the tests compare exact totals.
  void SetUp() override {
    log::SetOutput([](std::string_view) {});
    proxy_ = std::make_shared<FakeProxy>("p");
    tunnel::UpdateProxies({{"p", proxy_}}, {});
    resolver::SetDefaultResolver(std::make_shared<NoResolver>());
  }
  void TearDown() override {
    resolver::SetDefaultResolver(nullptr);
    tunnel::UpdateProxies({}, {});
    log::SetOutput(nullptr);
  }
  std::string TCPAddr() { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }
  std::string UDPAddr() { return "127.0.0.1:" + std::to_string(udp_.local_endpoint().port()); }

  std::shared_ptr<FakeProxy> proxy_;
  asio::io_context io_;
  // Port 0 lets the system pick a free port, which TCPAddr reads back. Nothing accepts or runs
  // io_: the listening socket's backlog is enough for a connect to succeed. io_ must stay declared
  // above the sockets, because members are built in order and destroyed in reverse.
  tcp::acceptor acc_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket udp_{io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(ProxyDialerTest, ByNameFindsTheProxyAndTracksItsConnectionsAsInner) {
  // An unknown name fails when the dialer is made, before any dial; the socks dialer by name
  // reports it only at the dial.
  auto missing = NewByName("nope", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().String(), "proxyName[nope] not found");

  auto d = NewByName("p", nullptr);
  ASSERT_TRUE(d);
  auto c = runtime::RunSync((*d)->DialContext(context::Context(), "tcp", TCPAddr()));
  ASSERT_TRUE(c) << c.error().String();
  auto* tracked = dynamic_cast<tunnel::TrackedConn*>(c->get());
  ASSERT_NE(tracked, nullptr);
  EXPECT_EQ(tracked->Tracker().Info().Metadata->Type, constant::Type::INNER);
  EXPECT_TRUE(tunnel::statistic::DefaultManager().Get(tracked->Tracker().ID()));
  // The engine dialer's options reach the proxy as one option record.
  EXPECT_EQ(proxy_->dials, 1);
  EXPECT_EQ(proxy_->lastOpts, 1u);

  // A packet dial gets the peer as a parsed address and port rather than as text, and seen.back()
  // is the metadata of this latest request.
  auto pc = runtime::RunSync(
      (*d)->ListenPacket(context::Context(), "udp", "", *netip::AddrPort::Parse(UDPAddr())));
  ASSERT_TRUE(pc) << pc.error().String();
  EXPECT_NE(dynamic_cast<tunnel::TrackedPacketConn*>(pc->get()), nullptr);
  EXPECT_EQ(proxy_->seen.back().NetWork, constant::NetWork::UDP);
}

TEST_F(ProxyDialerTest, AnotherDialerIsHandedToTheProxy) {
  auto other = std::make_shared<OtherDialer>();
  auto d = New(proxy_, other, false);
  auto c = runtime::RunSync(d->DialContext(context::Context(), "tcp", TCPAddr()));
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(dynamic_cast<tunnel::TrackedConn*>(c->get()), nullptr);  // no statistics
  EXPECT_EQ(proxy_->withDialer, 1);
  // withDialer shows that the proxy was handed the dialer; this count shows that the connection
  // was really dialled through it, once.
  EXPECT_EQ(other->dials, 1);
}

TEST_F(ProxyDialerTest, UDPStreamNeedsAnAddress) {
  auto d = New(proxy_, nullptr, true);
  auto c = runtime::RunSync(d->DialContext(context::Context(), "udp", UDPAddr()));
  ASSERT_TRUE(c) << c.error().String();
  // The closure is a temporary that lives to the end of this full expression; RunSync finishes the
  // coroutine within it, so the reference captures stay valid throughout.
  runtime::RunSync([&]() -> constant::Task<void> {
    std::string ping = "ping";
    EXPECT_TRUE(co_await (*c)->Write(std::as_bytes(std::span(ping))));
  }());
  char buf[8];
  udp::endpoint from;
  // receive_from blocks until a datagram arrives; 4 bytes are the whole of "ping", so the write
  // went out as one datagram.
  EXPECT_EQ(udp_.receive_from(asio::buffer(buf), from), 4u);
  EXPECT_EQ((*c)->Chains().Last(), "p");

  // The literal address above needed no lookup. A name needs the resolver, which fails here, and
  // the dialer reports its own error in place of "lookup failed".
  auto bad = runtime::RunSync(d->DialContext(context::Context(), "udp", "nowhere.test:53"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "can't resolve ip");
  auto unparsable = runtime::RunSync(d->DialContext(context::Context(), "tcp", "no-port"));
  EXPECT_FALSE(unparsable);
}

TEST_F(ProxyDialerTest, SocksAddrDialers) {
  struct Case {
    SocksAddr a;
    std::string want;
  } cases[] = {{{"example.com", {}, 443}, "example.com:443"},
               {{"", *netip::Addr::Parse("1.2.3.4"), 80}, "1.2.3.4:80"},
               {{"", *netip::Addr::Parse("2001:db8::1"), 53}, "[2001:db8::1]:53"}};
  for (auto& c : cases) EXPECT_EQ(c.a.String(), c.want);

  auto port = acc_.local_endpoint().port();
  SocksAddr dst{"", *netip::Addr::Parse("127.0.0.1"), port};
  auto byName = NewByNameSocksAddrDialer(nullptr, "p");
  auto c = runtime::RunSync(byName->DialContext(context::Context(), "tcp", dst));
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_NE(dynamic_cast<tunnel::TrackedConn*>(c->get()), nullptr);

  // No name: the dialer itself; a name that is gone: its error, counted by the slow-down.
  auto plain = NewByNameSocksAddrDialer(nullptr, "");
  EXPECT_TRUE(runtime::RunSync(plain->DialContext(context::Context(), "tcp", dst)));
  // Still 1, from the by-name dial: the dial with an empty name did not pass through the proxy.
  EXPECT_EQ(proxy_->dials, 1);
  // Building the dialer for a name that does not exist succeeds, since the lookup waits for the
  // dial.
  SlowDownSocksAddrDialer slow(NewByNameSocksAddrDialer(nullptr, "gone"),
                               std::shared_ptr<slowdown::SlowDown>(slowdown::New()));
  auto r = runtime::RunSync(slow.DialContext(context::Context(), "tcp", dst));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "proxyName[gone] not found");
  EXPECT_EQ(slow.Slowdown->ErrTimes(), 1);

  auto sd = NewSocksAddrDialer(proxy_, nullptr, false);
  SocksAddr udst{"", *netip::Addr::Parse("127.0.0.1"), udp_.local_endpoint().port()};
  auto pc = runtime::RunSync(sd->ListenPacket(context::Context(), udst));
  ASSERT_TRUE(pc) << pc.error().String();
  EXPECT_EQ(proxy_->listens, 1);
}

}  // namespace
}  // namespace veyra::component::proxydialer
