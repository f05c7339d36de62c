/*
 * Tests the pool with fake clients and endpoints and a clock set by hand, so neither sockets nor
 * real waiting are involved. Fixture builds a pool whose factory records each client in made and
 * whose dial function records each endpoint in endpoints. The tests then read counters on those
 * fakes to see which client served a dial and which endpoint carried it. A fake's open count does
 * not fall when a stream is dropped, so tests set it back themselves.
 */
#include "engine/transport/tuic/pool/pool.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::tuic {
namespace {

using namespace std::chrono_literals;

// Counts calls and yields a null connection, which is enough because FakeClient only checks that
// the dial succeeded.
class FakeEndpoint final : public QuicEndpoint {
 public:
  Task<Result<std::shared_ptr<v5::ClientConnection>>> Dial(const netip::AddrPort&) override {
    ++dials;
    co_return std::shared_ptr<v5::ClientConnection>();
  }
  void SetShared() override { shared = true; }
  void Close() override { ++closes; }
  int dials = 0, closes = 0;
  bool shared = false;
};

// A client that connects through the pool's dialer on first use and has room for `room` streams.
class FakeClient final : public PoolClient::Client {
 public:
  FakeClient(int id, bool udp, constant::Executor ex) : id(id), udp(udp), ex(std::move(ex)) {}
  Task<Result<constant::StreamPtr>> DialContext(const constant::Metadata&,
                                                const v5::ConnectionDialer& dial) override {
    if (auto e = co_await Use(dial); !e) co_return Unexpected(e.error());
    co_return constant::StreamPtr(std::make_unique<testing::ScriptStream>(std::vector<std::byte>{}));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacket(const v5::ConnectionDialer& dial) override {
    if (auto e = co_await Use(dial); !e) co_return Unexpected(e.error());
    // Fails even after Use has succeeded, so a UDP test reads served or connected to see success.
    // The error is not ErrTooManyOpenStreams, so the pool does not retry.
    co_return Unexpected(Error::New("fake client " + std::to_string(id)));  // served
  }
  std::int64_t OpenStreams() const override { return open; }
  void Close() override { closed = true; }

  // The order matters: a set failure wins over a full client, and both return before dialing, so a
  // refused call opens no endpoint. With room = 1 the first call raises open to 1 and the second
  // is refused.
  Task<Result<void>> Use(const v5::ConnectionDialer& dial) {
    if (!fail.IsNil()) co_return Unexpected(fail);
    if (open >= room) co_return Unexpected(common::ErrTooManyOpenStreams());
    if (!connected) {
      auto c = co_await dial();
      if (!c) co_return Unexpected(c.error());
      connected = true;
    }
    ++open;
    ++served;
    co_return Result<void>();
  }

  int id;
  bool udp;
  constant::Executor ex;
  std::int64_t open = 0, room = 1000;
  int served = 0;
  bool connected = false, closed = false;
  Error fail;
};

// The pool's callbacks and the dial functions capture this, so a Fixture must stay where it was
// built.
struct Fixture {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::shared_ptr<FakeClient>> made;
  std::function<void(FakeClient&)> setup;
  std::shared_ptr<PoolClient> pool = std::make_shared<PoolClient>(
      [this](bool udp, constant::Executor ex) {
        // The id equals the client's index in made.
        auto c = std::make_shared<FakeClient>(int(made.size()), udp, std::move(ex));
        // Applies only to clients made from now on; changing setup later leaves earlier ones as
        // they are.
        if (setup) setup(*c);
        made.push_back(c);
        return c;
      },
      runtime::DefaultExecutor(), [this] { return now; }, "V5");
  std::vector<std::shared_ptr<FakeEndpoint>> endpoints;
  DialFunc Dial(bool plain = true) {
    return [this, plain]() -> Task<Result<DialResult>> {
      endpoints.push_back(std::make_shared<FakeEndpoint>());
      co_return DialResult{endpoints.back(), *netip::AddrPort::Parse("127.0.0.1:443"), plain};
    };
  }
  Result<constant::StreamPtr> Tcp(const DialerKey& k = {}, bool plain = true,
                                  constant::Executor on = {}) {
    // The temporary Metadata is passed by reference into a coroutine and lives long enough because
    // RunSync returns only with the finished result.
    return runtime::RunSync(pool->DialContext(constant::Metadata(), k, Dial(plain)), on);
  }
  Result<constant::PacketConnPtr> Udp(const DialerKey& k = {}) {
    return runtime::RunSync(pool->ListenPacket(constant::Metadata(), k, Dial()));
  }
};

TEST(TuicPoolTest, FullClientGetsOneFreshSuccessor) {
  Fixture f;
  f.setup = [](FakeClient& c) { c.room = 1; };
  ASSERT_TRUE(f.Tcp());
  ASSERT_TRUE(f.Tcp());  // the first is full: a new front client serves the dial
  ASSERT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.made[1]->served, 1);
  EXPECT_EQ(f.pool->Clients(false), 2u);

  // The retry's failure is the answer; no third client.
  f.setup = [](FakeClient& c) { c.fail = Error::New("handshake failed"); };
  // Clients 0 and 1 hold one stream each, so the front one, client 1, is chosen and refuses. Its
  // successor, client 2, is built with the failing setup.
  auto r = f.Tcp();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "handshake failed");
  EXPECT_EQ(f.made.size(), 3u);
}

TEST(TuicPoolTest, ChoiceAndIdleCleanUp) {
  Fixture f;
  f.setup = [](FakeClient& c) { c.room = 1; };
  ASSERT_TRUE(f.Tcp());
  ASSERT_TRUE(f.Tcp());
  // Both now empty again: equal load, the newer (front) wins.
  f.made[0]->open = f.made[1]->open = 0;
  f.made[0]->room = f.made[1]->room = 1000;
  ASSERT_TRUE(f.Tcp());
  EXPECT_EQ(f.made[1]->served, 2);
  EXPECT_EQ(f.made[0]->served, 1);
  f.made[1]->open = 0;

  // Client 0 was last handed out at t=0, client 1 now. 1800 s idle stays.
  f.now += kIdleClientAge;
  // Client 1 wins the tie again and is stamped 1800 s. Client 0 is idle for exactly 1800 s, and
  // the age check is a strict greater-than.
  ASSERT_TRUE(f.Tcp());
  EXPECT_FALSE(f.made[0]->closed);
  EXPECT_EQ(f.pool->Clients(false), 2u);
  f.made[1]->open = 0;
  // Client 1 was just handed out; client 0 idle for 1801 s and not chosen: closed.
  f.now += 1s;
  ASSERT_TRUE(f.Tcp());
  EXPECT_TRUE(f.made[0]->closed);
  EXPECT_FALSE(f.made[1]->closed);
  EXPECT_EQ(f.pool->Clients(false), 1u);

  // The chosen client is never retired, however long idle.
  f.made[1]->open = 0;
  f.now += 10h;
  // The only client left is chosen before the clean-up looks at ages, so its 10 hours don't count
  // and no third client is made.
  ASSERT_TRUE(f.Tcp());
  EXPECT_FALSE(f.made[1]->closed);
  EXPECT_EQ(f.made.size(), 2u);
}

TEST(TuicPoolTest, EndpointsByDialer) {
  Fixture f;
  ASSERT_TRUE(f.Tcp());
  EXPECT_FALSE(f.Udp());  // served by the fake, over the stored endpoint
  ASSERT_EQ(f.made.size(), 2u);
  EXPECT_TRUE(f.made[0]->connected && f.made[1]->connected);
  EXPECT_FALSE(f.made[0]->udp);
  EXPECT_TRUE(f.made[1]->udp);
  ASSERT_EQ(f.endpoints.size(), 1u);  // TCP and UDP share one endpoint
  EXPECT_TRUE(f.endpoints[0]->shared);
  // One dial per client: the UDP client found the endpoint that the TCP client's dial had stored
  // under the same key.
  EXPECT_EQ(f.endpoints[0]->dials, 2);

  component::dialer::Options marked;
  marked.routingMark = 7;
  // A routing mark of 7 alone makes a new key, hence a third client and a second endpoint.
  ASSERT_TRUE(f.Tcp(DialerKey::Of(marked)));
  EXPECT_EQ(f.made.size(), 3u);
  EXPECT_EQ(f.endpoints.size(), 2u);
  EXPECT_EQ(f.pool->Endpoints(), 2u);
  EXPECT_EQ(DialerKey::Of(marked), DialerKey::Of(marked));
  EXPECT_EQ(DialerKeyHash()(DialerKey::Of(marked)), DialerKeyHash()(DialerKey::Of(marked)));

  // A dialer through a proxy stores nothing.
  int chain = 0;
  // The address of a local serves as the identity. With plain set to false the endpoint is used
  // once and never reaches the pool's map.
  ASSERT_TRUE(f.Tcp(DialerKey::Custom(&chain), false));
  EXPECT_EQ(f.pool->Endpoints(), 2u);
  EXPECT_FALSE(f.endpoints.back()->shared);
}

// A dial from a connection context gets that context's own client and endpoint; a dial from
// elsewhere gets the pool's executor.
TEST(TuicPoolTest, ClientsPerConnectionContext) {
  Fixture f;
  const auto contexts = runtime::ConnectionExecutors();
  ASSERT_GE(contexts.size(), 2u);
  ASSERT_TRUE(f.Tcp({}, true, contexts[0]));
  ASSERT_TRUE(f.Tcp({}, true, contexts[0]));
  ASSERT_TRUE(f.Tcp({}, true, contexts[1]));
  ASSERT_TRUE(f.Tcp());
  // Four dials but three clients: the two on contexts[0] share one, and the last runs on the
  // executor the fixture gave the pool.
  ASSERT_EQ(f.made.size(), 3u);
  EXPECT_EQ(f.made[0]->served, 2);
  EXPECT_TRUE(f.made[0]->ex == contexts[0]);
  EXPECT_TRUE(f.made[1]->ex == contexts[1]);
  EXPECT_TRUE(f.made[2]->ex == runtime::DefaultExecutor());
  EXPECT_EQ(f.endpoints.size(), 3u);
  EXPECT_EQ(f.pool->Endpoints(), 3u);
}

TEST(TuicPoolTest, ConnectionsKeepThePool) {
  Fixture f;
  auto s = f.Tcp();
  ASSERT_TRUE(s);
  std::weak_ptr<PoolClient> weak = f.pool;
  // This extra reference keeps the fake readable after the pool has let go of it.
  auto ep = f.endpoints[0];
  f.pool.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(ep->closes, 0);
  // Destroying the stream drops the last reference to the pool, whose destructor closes the stored
  // endpoint exactly once.
  s->reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(ep->closes, 1);
}

// Pins the re-exported numbers, so a change in either protocol version shows up here.
TEST(TuicPoolTest, SharedValues) {
  EXPECT_EQ(PacketOverheadV4(), 27u);
  EXPECT_EQ(PacketOverheadV5(), 29u);
  EXPECT_EQ(kMaxFragmentSizeV5, 1170u);
  EXPECT_TRUE(ErrTooManyOpenStreams().Is(common::ErrTooManyOpenStreams()));
}

}  // namespace
}  // namespace veyra::transport::tuic
