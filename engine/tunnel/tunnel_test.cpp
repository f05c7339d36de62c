/*
 * Drives the tunnel end to end over loopback sockets, and its routing decisions directly with
 * metadata records. A fixture installs fake outbounds in the process-wide tables, connects a
 * socket pair, and runs the tunnel's road beside a client coroutine that plays both the client and
 * the destination. Checks then compare dial counts, log lines and statistics. Because routing
 * state, resolver, enhancer and hosts table belong to the process, a test that changes one has to
 * put it back. Tests run through the fixture are reset by SetUp and TearDown; the others restore
 * the state themselves.
 */
#include "engine/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "engine/common/net/conns.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/test_util.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/loopback/detector.h"
#include "engine/component/resolver/host.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/sniffer/dispatcher.h"
#include "engine/log/log.h"
#include "engine/rules/parser.h"
#include "engine/tunnel/statistic/manager.h"

namespace veyra::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using constant::ConnPtr;
using constant::Task;
using net::testing::Bytes;
using net::testing::Text;

// A dialed loopback socket seen as an outbound; its layers let the relay splice.
class OutConn : public constant::Conn {
 public:
  // The name becomes the first chain entry, which is where the "using DIRECT" at the end of the
  // expected log lines comes from.
  OutConn(std::unique_ptr<net::TcpConn> s, std::string name) : s_(std::move(s)) {
    chain_.push_back(std::move(name));
  }
  // Stream
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { return s_->Write(b); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }
  // Exposes the socket, so that a relay looking beneath the outbound can find a real descriptor on
  // this side.
  constant::Stream* Upstream() override { return s_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return "127.0.0.1"; }

 protected:
  // Protected rather than private, because the handshake variant writes to the socket itself.
  std::unique_ptr<net::TcpConn> s_;
  constant::Chain chain_;
};

// An outbound whose handshake goes out with its first write (it counts the bytes it was given
// then); only after that may a relay look beneath it.
class HandshakeOutConn final : public OutConn, public net::HandshakeWaiter {
 public:
  using OutConn::OutConn;
  // True until the first write, which sends DialOnce down its early-data path.
  bool NeedHandshake() const override { return !opened_; }
  // The first call marks the handshake as done, whatever its size. An empty one returns 0 without
  // touching the socket; a first write of 120 bytes sets firstWrite to 120 and is then sent like
  // any other.
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    if (!opened_) {
      opened_ = true;
      firstWrite = b.size();
      if (b.empty()) co_return 0;
    }
    co_return co_await s_->Write(b);
  }
  // Refuses before the first write, since bytes copied straight to the socket would go round the
  // handshake.
  bool ReaderReplaceable() const override { return opened_; }
  bool WriterReplaceable() const override { return opened_; }
  std::size_t firstWrite = 0;

 private:
  bool opened_ = false;
};

using DialFn = std::function<Task<Result<ConnPtr>>(const constant::Metadata&)>;

// An outbound of the given kind; DialContext runs `dial` (counting calls).
class FakeProxy final : public constant::Proxy {
 public:
  // Without a dial function each dial fails with "no dial", which suits proxies that a test
  // selects but does not connect through.
  FakeProxy(std::string name, constant::AdapterType type, DialFn dial = {})
      : name_(std::move(name)), type_(type), dial_(std::move(dial)) {}
  // What Unwrap returns. Left null, it ends the walk in Match and the proxy counts as an ordinary
  // outbound; set to a Pass proxy, it makes Match skip the rule.
  std::shared_ptr<constant::Proxy> unwrapTo;
  // Cleared by a test that wants Match to pass over this proxy for UDP.
  bool udp = true;
  std::atomic<int> dials{0};
  // Copies of the metadata each dial received. A plain vector, so tests read it after Run has
  // returned.
  std::vector<constant::Metadata> dialed;

  std::string Addr() const override { return ""; }
  Task<Result<ConnPtr>> DialContext(const context::Context&, const constant::MetadataPtr& m,
                                    const constant::DialOptions&) override {
    ++dials;
    dialed.push_back(*m);
    if (!dial_) co_return Unexpected(Error::New("no dial"));
    co_return co_await dial_(*m);
  }
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context&, constant::Dialer&,
                                              const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context&,
                                                            const constant::MetadataPtr&,
                                                            const constant::DialOptions&) override {
    co_return Unexpected(Error::New("unused"));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(
      const context::Context&, constant::Dialer&, const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  const std::string& Name() const override { return name_; }
  constant::ProxyInfo GetProxyInfo() const override { return {}; }
  Task<Result<ConnPtr>> StreamConnContext(const context::Context&, ConnPtr,
                                          const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  constant::AdapterType Type() const override { return type_; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override {
    return unwrapTo;
  }
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> GetDelayHistory() const override { return {}; }
  Task<Result<ConnPtr>> Dial(const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  Task<Result<constant::PacketConnPtr>> DialUDP(const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  Task<Result<std::uint16_t>> URLTest(const context::Context&, const std::string&,
                                      const constant::ExpectedStatus&) override {
    co_return Unexpected(Error::New("unused"));
  }

 private:
  std::string name_;
  constant::AdapterType type_;
  DialFn dial_;
};

// Dials 127.0.0.1:port whatever the record says.
template <class C = OutConn>
DialFn Loopback(std::uint16_t port, std::string name = "DIRECT") {
  // The coroutine reads port and name through the lambda object, also after it has been suspended.
  // The function object must therefore outlive the dial; FakeProxy keeps it as a member.
  return [port, name](const constant::Metadata&) -> Task<Result<ConnPtr>> {
    tcp::socket s(co_await asio::this_coro::executor);
    // as_tuple delivers a connect failure as a value instead of an exception, so it can be
    // returned as an ordinary dial error and reach the retry logic.
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(Error::FromCode(ec));
    co_return std::make_unique<C>(std::make_unique<net::TcpConn>(std::move(s)), name);
  };
}

DialFn Failing(Error err) {
  return [err](const constant::Metadata&) -> Task<Result<ConnPtr>> { co_return Unexpected(err); };
}

// A port nothing listens on.
std::uint16_t ClosedPort() {
  // Binds to port 0 to get a free port from the system, then lets the acceptor close on return, so
  // that a later connect to that port is refused.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

rules::common::RulePtr Rule(std::string_view tp, std::string_view payload,
                            std::string_view target) {
  auto r = rules::ParseRule(tp, payload, target, {}, nullptr);
  EXPECT_TRUE(r) << tp;
  return *r;
}

constant::MetadataPtr Record(constant::Type type = constant::Type::HTTP) {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = type;
  m->SrcIP = *netip::Addr::Parse("127.0.0.1");
  m->SrcPort = 5000;
  m->Host = "example.com";
  m->DstPort = 80;
  return m;
}

// Collects the log lines published while it lives.
class LogCapture {
 public:
  // Subscribing in the constructor means that lines logged earlier are not seen, so a capture is
  // created just before the action under test.
  LogCapture() : sub_(log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }
  // Moves the pending events into events_ before filtering. A call for one level thus does not
  // lose lines that a later call for another level asks for.
  std::vector<std::string> Lines(log::LogLevel level) {
    while (auto e = sub_->TryReceive()) events_.push_back(*e);
    std::vector<std::string> out;
    for (auto& e : events_)
      if (e.LogLevel == level) out.push_back(e.Payload);
    return out;
  }
  std::vector<std::string> All() {
    while (auto e = sub_->TryReceive()) events_.push_back(*e);
    std::vector<std::string> out;
    for (auto& e : events_) out.push_back(e.Payload);
    return out;
  }

 private:
  log::Subscription sub_;
  std::vector<log::Event> events_;
};

// The client end of an accepted connection whose server end is handed to the tunnel.
struct Inbound {
  std::unique_ptr<net::TcpConn> client, server;
};

// Each test starts in Running status with rule mode, empty rules and the three outbounds DIRECT,
// REJECT and PASS. DIRECT connects to the fixture's own acceptor, so a test can inspect what
// reached the destination.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput([](std::string_view) {});
    OnRunning();
    SetMode(TunnelMode::Rule);
    SetFindProcessMode("");
    // Replaces the back-off with an immediate return, so retries cost no time. Returning the
    // context's error still lets an expired context end the run.
    SetRetrySleeper(
        [](const context::Context& ctx, std::chrono::nanoseconds) -> asio::awaitable<Error> {
          co_return ctx.Err();
        });
    // Listens before any outbound is built, because DIRECT needs the port number that the system
    // picks here.
    dest_ = std::make_unique<tcp::acceptor>(runtime::DefaultExecutor(),
                                            tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    direct_ = std::make_shared<FakeProxy>("DIRECT", constant::AdapterType::Direct,
                                          Loopback(dest_->local_endpoint().port()));
    reject_ = std::make_shared<FakeProxy>("REJECT", constant::AdapterType::Reject,
                                          Failing(Error::New("rejected")));
    pass_ = std::make_shared<FakeProxy>("PASS", constant::AdapterType::Pass);
    Install();
    UpdateRules({}, {}, {});
  }
  // Leaves the process-wide state suspended and empty, so that tests outside the fixture do not
  // inherit these outbounds.
  void TearDown() override {
    SetRetrySleeper({});
    UpdateProxies({}, {});
    UpdateRules({}, {}, {});
    OnSuspend();
    log::SetOutput(nullptr);
  }
  // Must be called again after direct_ or extra_ changes, since the tunnel holds the table
  // installed last and not these members. An extra proxy replaces a standard one of the same name.
  void Install() {
    ProxyTable t{{"DIRECT", direct_}, {"REJECT", reject_}, {"PASS", pass_}};
    for (auto& p : extra_) t[p->Name()] = p;
    UpdateProxies(std::move(t), {});
  }
  // Runs the road for one accepted connection next to `client` (which gets the client end and
  // the destination's accepted end, or null when nothing was dialed), on one strand.
  using ClientFn = std::function<Task<void>(net::TcpConn& client, tcp::acceptor& dest)>;
  using BeforeFn = std::function<Task<void>(net::TcpConn& client)>;
  // Runs the road for one accepted connection beside `client`, which gets the client end and
  // the destination's acceptor; `before` runs first and its bytes reach the server end before
  // the tunnel sees the connection. All on one strand.
  void Run(constant::MetadataPtr m, ClientFn client, BeforeFn before = {}) {
    // The closure captures by reference and is invoked in place. It lives until RunSync returns,
    // so neither the captures nor the parameters can dangle.
    runtime::RunSync([&]() -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      auto pair = co_await net::testing::MakeTcpPair();
      if (before) {
        co_await before(*pair.a);
        (void)co_await pair.b->WaitReadable();
      }
      // Waits for both sides to finish. A client function therefore has to close its ends, or see
      // the tunnel close them, or else the relay and with it Run would not return.
      co_await (HandleTCPConnTask(std::move(pair.b), m) && client(*pair.a, *dest_));
    }());
  }

  std::unique_ptr<tcp::acceptor> dest_;
  std::shared_ptr<FakeProxy> direct_, reject_, pass_;
  std::vector<std::shared_ptr<FakeProxy>> extra_;
};

// use_awaitable turns an accept error into an exception, so a failed accept ends the test instead
// of yielding an unusable socket.
Task<std::unique_ptr<net::TcpConn>> Accept(tcp::acceptor& a) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await a.async_accept(s, asio::use_awaitable);
  co_return std::make_unique<net::TcpConn>(std::move(s));
}

// Asks for no more than what is still missing, so bytes after the first n stay in the stream. A
// failed read returns the part received so far, which makes the caller's comparison fail.
Task<std::string> ReadN(constant::Stream& s, std::size_t n) {
  std::string out;
  std::byte buf[256];
  while (out.size() < n) {
    auto r = co_await s.Read(std::span(buf).first(std::min(sizeof(buf), n - out.size())));
    if (!r) break;
    out += Text(std::span(buf).first(*r));
  }
  co_return out;
}

// Covers each of the three statuses with an ordinary kind and with INNER; the setter is stored as
// a function pointer so that a row can name it.
TEST(TunnelAdmission, ByStatusAndKind) {
  struct Case {
    void (*set)();
    constant::Type type;
    bool admitted;
  } cases[] = {
      {OnSuspend, constant::Type::HTTP, false},      {OnSuspend, constant::Type::INNER, false},
      {OnInnerLoading, constant::Type::HTTP, false}, {OnInnerLoading, constant::Type::INNER, true},
      {OnRunning, constant::Type::HTTP, true},       {OnRunning, constant::Type::INNER, true},
  };
  for (const auto& c : cases) {
    c.set();
    EXPECT_EQ(IsHandle(c.type), c.admitted) << ToString(Status()) << " " << ToString(c.type);
  }
  // The last row leaves the tunnel running, so the start status is put back by hand.
  OnSuspend();
}

// A stream that tells its owner when it is closed.
class ClosingStream final : public net::testing::FakeStream {
 public:
  // The flag is shared because the tunnel owns the stream and destroys it before the test looks at
  // the result.
  explicit ClosingStream(std::shared_ptr<bool> flag) : flag_(std::move(flag)) {}
  void Close() override { *flag_ = true; }

 private:
  std::shared_ptr<bool> flag_;
};

// Checks the refusal on the caller's side of HandleTCPConn: the stream is closed before the call
// returns, and no line is logged.
TEST(TunnelAdmission, SuspendClosesAtOnceSilently) {
  OnSuspend();
  LogCapture logs;
  auto closed = std::make_shared<bool>(false);
  DefaultTunnel()->HandleTCPConn(std::make_unique<ClosingStream>(closed), Record());
  EXPECT_TRUE(*closed);  // before HandleTCPConn returned: nothing was spawned
  OnInnerLoading();
  *closed = false;
  // The record is of kind HTTP, which the Inner status refuses just as Suspend does.
  DefaultTunnel()->HandleTCPConn(std::make_unique<ClosingStream>(closed), Record());
  EXPECT_TRUE(*closed);
  // Logs one known line after both refusals. Finding it alone shows that the capture works and
  // that the refusals were silent.
  log::Infoln("marker");
  EXPECT_EQ(logs.All(), std::vector<std::string>{"marker"});
  OnSuspend();
}

// The counterpart to the refusals above: with the same Inner status, an INNER record travels the
// whole road and its bytes reach the destination.
TEST_F(TunnelTest, InnerAdmitsInnerConnections) {
  OnInnerLoading();
  Run(Record(constant::Type::INNER), [](net::TcpConn& client, tcp::acceptor& dest) -> Task<void> {
    (void)co_await client.Write(Bytes("ping"));
    auto out = co_await Accept(dest);
    EXPECT_EQ(co_await ReadN(*out, 4), "ping");
    client.Close();
    out->Close();
  });
  EXPECT_EQ(direct_->dials.load(), 1);
}

TEST_F(TunnelTest, RuleMatchRelaysTracksAndClosesById) {
  // The closing MATCH rule leads to REJECT, so a walk that went past the first hit would show up
  // as a dial there.
  UpdateRules({Rule("DOMAIN-SUFFIX", "example.com", "DIRECT"), Rule("MATCH", "", "REJECT")}, {},
              {});
  LogCapture logs;
  auto& mgr = statistic::DefaultManager();
  // The manager is shared by the whole process and its totals keep growing, so the test compares
  // differences.
  auto [up0, down0] = mgr.Total(false);
  Run(Record(), [&](net::TcpConn& client, tcp::acceptor& dest) -> Task<void> {
    CO_ASSERT_TRUE(co_await client.Write(Bytes("hello")));
    auto out = co_await Accept(dest);
    EXPECT_EQ(co_await ReadN(*out, 5), "hello");
    CO_ASSERT_TRUE(co_await out->Write(Bytes("world")));
    EXPECT_EQ(co_await ReadN(client, 5), "world");

    // Taken after data has flowed both ways and before anything is closed, while the tracker is
    // still registered.
    auto snap = mgr.GetSnapshot();
    CO_ASSERT_TRUE(snap.Connections.size() == 1);
    auto tracker = snap.Connections[0];
    EXPECT_EQ(tracker->Info().Rule, "DomainSuffix");
    EXPECT_EQ(tracker->Info().RulePayload, "example.com");
    // Both ends are sockets, so these bytes went by splice beneath the tracker.
    EXPECT_EQ(tracker->Info().UploadTotal.load(), 5);
    EXPECT_EQ(tracker->Info().DownloadTotal.load(), 5);

    // Closes by id, as a user of the statistics would. The relay ends, the road's guards close the
    // inbound, and both peers see their reads fail.
    mgr.Get(tracker->ID())->Close();
    std::byte b[8];
    EXPECT_FALSE(co_await client.Read(b));
    EXPECT_FALSE(co_await out->Read(b));
  });
  EXPECT_EQ(reject_->dials.load(), 0);
  // Run has returned, so the road's guard has closed the tracker and the list must be empty.
  auto snap = mgr.GetSnapshot();
  EXPECT_TRUE(snap.Connections.empty());
  EXPECT_NE(snap.MarshalJSON().find("\"connections\":null"), std::string::npos);
  auto [up1, down1] = mgr.Total(false);
  EXPECT_EQ(up1 - up0, 5);
  EXPECT_EQ(down1 - down0, 5);
  // Compares the full list, so a second informational line would fail the test as well.
  EXPECT_EQ(logs.Lines(log::LogLevel::Info),
            std::vector<std::string>{
                "[TCP] 127.0.0.1:5000 --> example.com:80 match DomainSuffix(example.com) using "
                "DIRECT"});
  EXPECT_TRUE(logs.Lines(log::LogLevel::Warning).empty());
}

TEST_F(TunnelTest, PassGroupFallsThroughToNextRule) {
  auto group = std::make_shared<FakeProxy>("Group", constant::AdapterType::Selector);
  // Gives Match a two-step walk: Group is a Selector, so it is unwrapped, and the next adapter is
  // of type Pass.
  group->unwrapTo = pass_;
  extra_.push_back(group);
  Install();
  // All three rules hit example.com. The first is skipped because Group unwraps to Pass, the
  // second because NoSuchProxy is not in the table, and so the third picks DIRECT.
  UpdateRules({Rule("DOMAIN-SUFFIX", "example.com", "Group"),
               Rule("DOMAIN", "example.com", "NoSuchProxy"), Rule("MATCH", "", "DIRECT")},
              {}, {});
  LogCapture logs;
  Run(Record(), [](net::TcpConn& client, tcp::acceptor& dest) -> Task<void> {
    auto out = co_await Accept(dest);
    client.Close();
    out->Close();
  });
  auto debug = logs.Lines(log::LogLevel::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Group match Pass rule"), debug.end());
  // A rule without payload is logged by its type alone, hence "match Match".
  EXPECT_EQ(
      logs.Lines(log::LogLevel::Info),
      std::vector<std::string>{"[TCP] 127.0.0.1:5000 --> example.com:80 match Match using DIRECT"});
}

// Separates errors that end the dial at once from those worth another attempt. The first three
// rows hold errors that ShouldStopRetry recognises, two of them wrapped in a longer text; the last
// is a refused connect, which uses up all attempts.
TEST_F(TunnelTest, DialRetries) {
  struct Case {
    const char* name;
    DialFn dial;
    // With a rule the warning names it in brackets. Without one Match falls back to DIRECT and
    // that part is missing.
    bool withRule;
    int attempts;
    std::string line;  // every attempt's warning starts with it
  } cases[] = {
      {"ipv6 off is final", Failing(Errorf("dial [::1]:80: %w", component::resolver::ErrIPv6Off())),
       true, 1,
       "[TCP] dial DIRECT (match DomainSuffix/example.com) 127.0.0.1:5000 --> example.com:80 "
       "error: dial [::1]:80: ipv6 disabled"},
      {"no address is final", Failing(component::resolver::ErrNoAddress()), false, 1,
       "[TCP] dial DIRECT 127.0.0.1:5000 --> example.com:80 error: couldn't find ip"},
      {"loopback is final", Failing(Errorf("%w to: x", component::loopback::ErrReject())), false, 1,
       "[TCP] dial DIRECT 127.0.0.1:5000 --> example.com:80 error: reject loopback connection"},
      {"refused is retried", Loopback(ClosedPort()), false, kRetryAttempts,
       "[TCP] dial DIRECT 127.0.0.1:5000 --> example.com:80 error: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    direct_ = std::make_shared<FakeProxy>("DIRECT", constant::AdapterType::Direct, c.dial);
    // The new DIRECT takes effect once the table is installed again.
    Install();
    // Final errors never wait, so they run on the real timer (the path without a test sleeper).
    if (c.attempts == 1) SetRetrySleeper({});
    if (c.withRule)
      UpdateRules({Rule("DOMAIN-SUFFIX", "example.com", "DIRECT")}, {}, {});
    else
      UpdateRules({}, {}, {});
    LogCapture logs;
    Run(Record(), [](net::TcpConn& client, tcp::acceptor&) -> Task<void> {
      std::byte b[8];
      EXPECT_FALSE(co_await client.Read(b));  // the inbound is closed after the last attempt
    });
    EXPECT_EQ(direct_->dials.load(), c.attempts);
    auto warnings = logs.Lines(log::LogLevel::Warning);
    // One warning per attempt, since Retry reports each failure through LogMetadataErr.
    EXPECT_EQ(warnings.size(), static_cast<std::size_t>(c.attempts));
    // rfind with position 0 tests for a prefix. The text after "error: " in the refused case comes
    // from the system, so the expected line stops there.
    for (auto& w : warnings) EXPECT_EQ(w.rfind(c.line, 0), 0u) << w;
    // The informational line is written after a successful dial, which none of these cases
    // reaches.
    EXPECT_TRUE(logs.Lines(log::LogLevel::Info).empty());
  }
}

TEST(TunnelRetry, StopsWhenTheContextEndsDuringAWait) {
  // The context is shorter than the sum of the waits, so it runs out in the middle of the
  // attempts.
  auto [ctx, cancel] =
      context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(50));
  int attempts = 0, reported = 0;
  auto start = std::chrono::steady_clock::now();
  auto r = runtime::RunSync(Retry<int>(
      ctx,
      [&](context::Context) -> Task<Result<int>> {
        ++attempts;
        co_return Unexpected(Error::New("refused"));
      },
      [&](const Error&) { ++reported; }));
  cancel();
  ASSERT_FALSE(r);
  // The caller gets the error of the last attempt, not the timeout, which tells more about why the
  // dial failed.
  EXPECT_EQ(r.error().String(), "refused");
  // Nine real back-off waits take at least 90 ms, so the 50 ms context ends the run first.
  EXPECT_LT(attempts, kRetryAttempts);
  EXPECT_GE(attempts, 2);
  // The attempt that comes before the context ends is reported too, so no failure goes missing
  // from the log.
  EXPECT_EQ(reported, attempts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(TunnelRetry, SuccessEndsTheRun) {
  int attempts = 0;
  auto r = runtime::RunSync(Retry<int>(
      context::Context::Background(),
      [&](context::Context) -> Task<Result<int>> {
        // The first two calls fail and the third returns 7, so a count of 3 shows that nothing ran
        // after the success.
        if (++attempts < 3) co_return Unexpected(Error::New("refused"));
        co_return 7;
      },
      {},
      [](const context::Context& ctx, std::chrono::nanoseconds) -> asio::awaitable<Error> {
        co_return ctx.Err();
      }));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(attempts, 3);
}

// Follows the client's first bytes through DialOnce. They go out in the outbound's first write,
// are discarded from the inbound buffer, and must not be sent again by the relay.
TEST_F(TunnelTest, EarlyDataGoesWithTheHandshakeOnce) {
  direct_ = std::make_shared<FakeProxy>("DIRECT", constant::AdapterType::Direct,
                                        Loopback<HandshakeOutConn>(dest_->local_endpoint().port()));
  Install();
  auto& mgr = statistic::DefaultManager();
  auto [up0, down0] = mgr.Total(false);
  // The length has to match the upload counts expected below.
  const std::string early(120, 'e');
  Run(
      Record(),
      [&](net::TcpConn& client, tcp::acceptor& dest) -> Task<void> {
        // The bytes and the client's half-close are sent before the tunnel sees the connection, so
        // they are there for the first-byte reader to peek.
        auto out = co_await Accept(dest);
        // Exactly the early bytes, then the client's end: the relay did not send them again.
        EXPECT_EQ(co_await net::testing::ReadAll(*out), early);
        auto snap = mgr.GetSnapshot();
        CO_ASSERT_TRUE(snap.Connections.size() == 1);
        // These 120 bytes did not pass through the relay; they are the early count handed to the
        // tracker when it was created.
        EXPECT_EQ(snap.Connections[0]->Info().UploadTotal.load(), 120);
        out->Close();
        std::byte b[8];
        EXPECT_FALSE(co_await client.Read(b));
      },
      [&](net::TcpConn& client) -> Task<void> {
        (void)co_await client.Write(Bytes(early));
        (void)client.CloseWrite();
      });
  auto [up1, down1] = mgr.Total(false);
  EXPECT_EQ(up1 - up0, 120);
  EXPECT_EQ(down1 - down0, 0);
}

// An enhancer with one mapped address and a fake pool.
class FakeEnhancer final : public component::resolver::Enhancer {
 public:
  // Switches between the two outcomes for an address with a record: off keeps the address beside
  // the name, on drops it.
  bool fakeIP = false;
  bool FakeIPEnabled() const override { return fakeIP; }
  // Knows a single record, so any other address inside the fake range stands for one whose record
  // is gone.
  std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) const override {
    if (ip == *netip::Addr::Parse("198.18.0.1")) return {"mapped.example", true};
    return {"", false};
  }
  Result<void> FlushFakeIP() override { return {}; }
  void InsertHostByIP(const netip::Addr&, const std::string&) override {}
  bool IsExistFakeIP(const netip::Addr&) const override { return false; }
  bool IsFakeBroadcastIP(const netip::Addr&) const override { return false; }
  bool IsFakeIP(const netip::Addr& ip) const override {
    return netip::Prefix::Parse("198.18.0.0/16")->Contains(ip);
  }
  // Must be true, because NeedLookupIP otherwise skips the reverse lookup and no record would be
  // consulted.
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override {}
};

// Takes one row for each outcome of PreHandleMetadata that needs no hosts table: host text, a
// mapped address, a fake one with and without its record, and a real address that is unknown.
TEST(TunnelPreHandle, Cases) {
  struct Case {
    const char* name;
    bool enhancer, fakeIP;
    // An empty dst leaves the address unset. In the expectations an empty wantDst means that no
    // valid address may remain, and an empty wantErr means success.
    std::string host, dst;
    std::string wantHost, wantDst, wantErr;
    constant::DNSMode wantMode;
  } cases[] = {
      {"address as host text", false, false, "1.2.3.4", "", "", "1.2.3.4", "",
       constant::DNSMode::Normal},
      {"mapped address", true, false, "", "198.18.0.1", "mapped.example", "198.18.0.1", "",
       constant::DNSMode::Mapping},
      {"fake address with record", true, true, "", "198.18.0.1", "mapped.example", "", "",
       constant::DNSMode::FakeIP},
      {"fake address without record", true, true, "", "198.18.0.9", "", "198.18.0.9",
       "fake DNS record 198.18.0.9 missing", constant::DNSMode::Normal},
      {"real address without record", true, true, "", "203.0.113.5", "", "203.0.113.5", "",
       constant::DNSMode::Normal},
  };
  auto enh = std::make_shared<FakeEnhancer>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enh->fakeIP = c.fakeIP;
    // The enhancer is process-wide, so each row sets it anew; the first row runs without one.
    component::resolver::SetDefaultEnhancer(c.enhancer ? enh : nullptr);
    constant::Metadata m;
    m.Host = c.host;
    if (!c.dst.empty()) m.DstIP = *netip::Addr::Parse(c.dst);
    auto r = PreHandleMetadata(m);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().String(), c.wantErr);
    }
    // Checked for the failing row as well: an error must leave host, address and mode as they
    // were.
    EXPECT_EQ(m.Host, c.wantHost);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.wantDst);
    EXPECT_EQ(m.DNSMode, c.wantMode);
  }
  component::resolver::SetDefaultEnhancer(nullptr);
}

// With no sniffer to supply a name, the failed preparation ends the road before an outbound is
// chosen. The client just sees its connection closed.
TEST_F(TunnelTest, FakeAddressWithoutRecordIsRefused) {
  component::resolver::SetDefaultEnhancer(std::make_shared<FakeEnhancer>());
  auto m = Record();
  // The reverse lookup runs for records without a host, so the name set by Record() has to go.
  m->Host.clear();
  m->DstIP = *netip::Addr::Parse("198.18.0.9");
  LogCapture logs;
  Run(m, [](net::TcpConn& client, tcp::acceptor&) -> Task<void> {
    std::byte b[8];
    EXPECT_FALSE(co_await client.Read(b));
  });
  component::resolver::SetDefaultEnhancer(nullptr);
  EXPECT_EQ(direct_->dials.load(), 0);
  // The list is compared whole. A "[Rule]" line in it would mean that the road had gone on to
  // matching.
  EXPECT_EQ(logs.Lines(log::LogLevel::Debug),
            (std::vector<std::string>{
                "[Metadata PreHandle] error: fake DNS record 198.18.0.9 missing",
                "[Metadata PreHandle] failed to sniff a domain for connection 127.0.0.1:5000 --> "
                "198.18.0.9:80, give up"}));
}

// Same start as the test before, but here the HTTP sniffer reads the name from the request. That
// clears the earlier failure and routing goes on by the sniffed name.
TEST_F(TunnelTest, SniffedNameRescuesAFakeAddressWithoutRecord) {
  component::resolver::SetDefaultEnhancer(std::make_shared<FakeEnhancer>());
  component::sniffer::Config cfg;
  cfg.Enable = true;
  // The record carries a bare address and no host, which is the situation this option is for.
  cfg.ParsePureIp = true;
  cfg.Sniffers[component::sniffer::Type::HTTP] = component::sniffer::SnifferConfig{true, {}};
  auto [d, err] = component::sniffer::NewDispatcher(cfg);
  ASSERT_TRUE(err.IsNil());
  UpdateSniffer(d);
  // The first rule needs the sniffed name. If sniffing left the host empty, MATCH would send the
  // connection to REJECT instead.
  UpdateRules({Rule("DOMAIN", "sniffed.example", "DIRECT"), Rule("MATCH", "", "REJECT")}, {}, {});
  auto m = Record();
  m->Host.clear();
  m->DstIP = *netip::Addr::Parse("198.18.0.9");
  const std::string request = "GET / HTTP/1.1\r\nHost: sniffed.example\r\n\r\n";
  LogCapture logs;
  Run(m, [&](net::TcpConn& client, tcp::acceptor& dest) -> Task<void> {
    (void)co_await client.Write(Bytes(request));
    auto out = co_await Accept(dest);
    EXPECT_EQ(co_await ReadN(*out, request.size()), request);  // peeked, not consumed
    client.Close();
    out->Close();
  });
  // Removes sniffer and enhancer before the check, so that later tests start without them whatever
  // the result.
  UpdateSniffer(nullptr);
  component::resolver::SetDefaultEnhancer(nullptr);
  EXPECT_EQ(logs.Lines(log::LogLevel::Info),
            std::vector<std::string>{"[TCP] 127.0.0.1:5000 --> sniffed.example:80 match "
                                     "Domain(sniffed.example) using DIRECT"});
}

// Asks ResolveMetadata directly, without sockets. The single rule leads to REJECT, so a result of
// REJECT proves that the rules decided, while GLOBAL and DIRECT prove that the mode did.
TEST_F(TunnelTest, ModesAndSpecialProxy) {
  auto global = std::make_shared<FakeProxy>("GLOBAL", constant::AdapterType::Selector);
  extra_.push_back(global);
  Install();
  UpdateRules({Rule("MATCH", "", "REJECT")}, {}, {});
  struct Case {
    TunnelMode mode;
    std::string special;
    std::string want;
  } cases[] = {
      {TunnelMode::Global, "", "GLOBAL"},
      {TunnelMode::Direct, "", "DIRECT"},
      {TunnelMode::Rule, "", "REJECT"},
      {static_cast<TunnelMode>(5), "", "REJECT"},  // unknown modes route by rule
      {TunnelMode::Global, "DIRECT", "DIRECT"},
  };
  for (const auto& c : cases) {
    SetMode(c.mode);
    // A fresh copy per row, because ResolveMetadata may change the record it is given.
    constant::Metadata m = *Record();
    m.SpecialProxy = c.special;
    auto r = runtime::RunSync(ResolveMetadata(m));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Proxy->Name(), c.want);
  }
  constant::Metadata m = *Record();
  // An unknown special proxy has to fail, even though a mode and a rule could have supplied an
  // outbound.
  m.SpecialProxy = "nowhere";
  auto r = runtime::RunSync(ResolveMetadata(m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "proxy nowhere not found");
}

// Asks Match directly. UDP must pass over a proxy that cannot carry it, and a sub-rule name must
// change the list that is walked.
TEST_F(TunnelTest, MatchPicksSubRulesAndSkipsProxiesWithoutUDP) {
  auto noUdp = std::make_shared<FakeProxy>("NoUDP", constant::AdapterType::Socks5);
  noUdp->udp = false;
  extra_.push_back(noUdp);
  Install();
  SubRuleTable sub{{"inner", {Rule("MATCH", "", "NoUDP")}}};
  // The main list hits example.com alone, which lets the rows tell the two lists apart.
  UpdateRules({Rule("DOMAIN", "example.com", "NoUDP")}, sub, {});
  struct Case {
    constant::NetWork net;
    std::string special;
    std::string want;
  } cases[] = {
      {constant::NetWork::TCP, "", "NoUDP"},
      {constant::NetWork::UDP, "", "DIRECT"},  // falls through to the final DIRECT
      {constant::NetWork::TCP, "inner", "NoUDP"},
      {constant::NetWork::TCP, "missing", "NoUDP"},  // unknown sub-rules: the main list
  };
  for (const auto& c : cases) {
    constant::Metadata m = *Record();
    m.NetWork = c.net;
    m.SpecialRules = c.special;
    // The main list does not match other.test. Getting NoUDP for that host therefore shows that
    // the "inner" list was used, since the main list would have ended in DIRECT.
    m.Host = c.special == "inner" ? "other.test" : "example.com";
    auto r = runtime::RunSync(Match(m));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Proxy->Name(), c.want) << c.special;
  }
}

// Answers every name with one address, counting the lookups.
class FixedResolver final : public component::resolver::Resolver {
 public:
  explicit FixedResolver(std::string ip) : ip_(*netip::Addr::Parse(ip)) {}
  // Atomic, so that counting on the lookup's executor and reading in the test need no further
  // lock.
  std::atomic<int> lookups{0};
  void ClearCache() override {}
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context, dnsmsg::Msg) override {
    co_return Unexpected(Error::New("unused"));
  }
  bool Invalid() const override { return true; }  // usable
  Task<Result<component::resolver::Addrs>> LookupIP(context::Context, std::string) override {
    ++lookups;
    co_return component::resolver::Addrs{ip_};
  }
  // Goes through LookupIP, so an IPv4 query is counted as well, while IPv6 finds no address and is
  // not counted.
  Task<Result<component::resolver::Addrs>> LookupIPv4(context::Context c, std::string h) override {
    return LookupIP(std::move(c), std::move(h));
  }
  Task<Result<component::resolver::Addrs>> LookupIPv6(context::Context, std::string) override {
    co_return Unexpected(component::resolver::ErrNoAddress());
  }
  void ResetConnection() override {}

 private:
  netip::Addr ip_;
};

TEST_F(TunnelTest, MatchResolvesOnceForAddressRules) {
  auto r = std::make_shared<FixedResolver>("203.0.113.7");
  component::resolver::SetDefaultResolver(r);
  UpdateRules({Rule("IP-CIDR", "198.51.100.0/24", "REJECT"),
               Rule("IP-CIDR", "203.0.113.0/24", "DIRECT"), Rule("MATCH", "", "REJECT")},
              {}, {});
  LogCapture logs;
  constant::Metadata m = *Record();
  auto got = runtime::RunSync(Match(m));
  // Taken out before the assertions, since a failing ASSERT leaves the function and would leave
  // the resolver installed.
  component::resolver::SetDefaultResolver(nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Proxy->Name(), "DIRECT");
  EXPECT_EQ(got->Rule->Payload(), "203.0.113.0/24");
  // Match stores the address in the caller's record, where later steps of the road can use it.
  EXPECT_EQ(m.DstIP.String(), "203.0.113.7");
  EXPECT_EQ(r->lookups.load(), 1);  // two address rules, one lookup
  auto debug = logs.Lines(log::LogLevel::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "[DNS] example.com --> 203.0.113.7"),
            debug.end());
}

// Runs the whole road twice with a hosts entry for example.com and looks at the metadata the
// outbound was given, not at the address connected to; the fake dial goes to the local acceptor in
// both cases.
TEST_F(TunnelTest, HostsEntryChangesTheDialUnlessFake) {
  struct Case {
    std::string hostsIP;
    bool dialByAddress;
  } cases[] = {
      {"192.0.2.10", true},    // dial the hosts address, not the name
      {"198.18.0.10", false},  // inside the fake-IP range: the dial keeps the name
  };
  SetFakeIPRange(*netip::Prefix::Parse("198.18.0.0/16"));
  for (const auto& c : cases) {
    component::trie::DomainTrie<component::resolver::HostValue> trie;
    ASSERT_TRUE(trie.Insert("example.com", *component::resolver::NewHostValueByIPs({c.hostsIP})));
    component::resolver::SetDefaultHosts(
        std::make_shared<const component::resolver::Hosts>(std::move(trie)));
    // Both passes use the same DIRECT proxy, so the record of the first dial has to be cleared
    // before the second.
    direct_->dialed.clear();
    Run(Record(), [](net::TcpConn& client, tcp::acceptor& dest) -> Task<void> {
      auto out = co_await Accept(dest);
      client.Close();
      out->Close();
    });
    ASSERT_EQ(direct_->dialed.size(), 1u);
    const auto& d = direct_->dialed[0];
    // Also covers the fake row, where the expectation is false and the host must still be present.
    EXPECT_EQ(d.Host.empty(), c.dialByAddress) << c.hostsIP;
    if (c.dialByAddress) {
      EXPECT_EQ(d.DstIP.String(), c.hostsIP);
      EXPECT_EQ(d.DNSMode, constant::DNSMode::Hosts);
    }
  }
  component::resolver::SetDefaultHosts(nullptr);
  // Puts back the invalid prefix, which contains no address, so later hosts entries are dialed by
  // address again.
  SetFakeIPRange(netip::Prefix());
}

// The switch can be turned on just while an enabled dispatcher is installed, and installing a
// dispatcher sets it afresh. The steps build on one another, so their order matters.
TEST(TunnelState, SniffingFollowsTheDispatcher) {
  UpdateSniffer(nullptr);
  SetSniffing(true);
  EXPECT_FALSE(IsSniffing());  // no dispatcher
  UpdateSniffer(std::make_shared<const component::sniffer::Dispatcher>());
  SetSniffing(true);
  EXPECT_FALSE(IsSniffing());  // a disabled dispatcher
  component::sniffer::Config cfg;
  cfg.Enable = true;
  auto [d, err] = component::sniffer::NewDispatcher(cfg);
  ASSERT_TRUE(err.IsNil());
  UpdateSniffer(d);
  // No SetSniffing call was needed here: UpdateSniffer took the switch from the dispatcher's own
  // setting.
  EXPECT_TRUE(IsSniffing());
  SetSniffing(false);
  EXPECT_FALSE(IsSniffing());
  SetSniffing(true);
  EXPECT_TRUE(IsSniffing());
  // Removing the dispatcher turns sniffing off, although it had been switched on just before.
  UpdateSniffer(nullptr);
  EXPECT_FALSE(IsSniffing());
}

// A provider holding a fixed list of proxies.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  explicit FakeProvider(std::vector<constant::ProxyPtr> p) : proxies_(std::move(p)) {}
  Task<Result<>> Initial() override { co_return Result<>(); }
  std::string Name() const override { return "sub"; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  Task<Result<>> Update() override { co_return Result<>(); }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Inline;
  }
  int Count() const override { return static_cast<int>(proxies_.size()); }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  // The one method the overlay reads; the rest is there to satisfy the interface.
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(const std::string&, const utils::IntRanges<std::uint16_t>&,
                               const std::string&, unsigned) override {}
  void Touch() override {}
  std::uint32_t Version() const override { return 1; }

 private:
  std::vector<constant::ProxyPtr> proxies_;
};

// The table holds A and the provider holds another A plus B. Overlaying them by name gives two
// entries, not three.
TEST(TunnelState, ProxiesWithProvidersOverlaysProviderProxies) {
  auto a = std::make_shared<FakeProxy>("A", constant::AdapterType::Direct);
  auto a2 = std::make_shared<FakeProxy>("A", constant::AdapterType::Socks5);
  auto b = std::make_shared<FakeProxy>("B", constant::AdapterType::Socks5);
  UpdateProxies({{"A", a}},
                {{"sub", std::make_shared<FakeProvider>(std::vector<constant::ProxyPtr>{a2, b})}});
  auto all = ProxiesWithProviders();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["A"], a2);  // the provider's proxy of the same name wins
  EXPECT_EQ(all["B"], b);
  // Changes the returned copy, so the two checks below can show that neither the next merged map
  // nor the installed table is affected.
  all.erase("B");
  EXPECT_EQ(ProxiesWithProviders().size(), 2u);  // a fresh map every time
  EXPECT_EQ(Proxies()->size(), 1u);
  // The tunnel object reads the same process-wide state as the free functions, so it sees the
  // provider without being told.
  EXPECT_EQ(DefaultTunnel()->Providers().size(), 1u);
  UpdateProxies({}, {});
}

}  // namespace
}  // namespace veyra::tunnel
