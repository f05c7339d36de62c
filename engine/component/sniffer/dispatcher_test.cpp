/*
 * Drives Dispatcher with scripted clients and datagrams, then checks the connection record,
 * whether the stream was peeked and what was logged. FakeClient plays a list of chunks beneath a
 * BufferedConn, so a test decides how the bytes arrive and whether the client then closes or stays
 * silent. The DispatcherTest fixture builds enabled dispatchers on two replaced clocks: one
 * shortens the peek wait, the other lets a test move the failure cache's time by hand. A
 * dispatcher keeps its own failure cache and the tests reuse one destination, so the order of
 * connections within a test matters.
 */
#include "engine/component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <set>

#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/sniffer/test_builders.h"
#include "engine/component/sniffer/testdata/captures.h"
#include "engine/log/log.h"

namespace veyra::component::sniffer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using constant::DNSMode;
using constant::Metadata;
using constant::Task;
using namespace testutil;

// A client that sends `chunks` one read at a time, then stays silent (or closes). A silent read
// waits for the read deadline on a real timer.
class FakeClient final : public constant::Stream {
 public:
  FakeClient(std::vector<Buf> chunks, bool closes) : closes_(closes) {
    for (auto& c : chunks) pending_.push_back(std::move(c));
  }
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  // Serves the front chunk and keeps what does not fit: a 300-byte chunk read through a 200-byte
  // buffer gives 200 bytes, then 100. Two chunks are never joined in one read, which lets a test
  // force a record to arrive in pieces. Once the queue is empty, closes_ and the read deadline
  // decide the outcome.
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (!pending_.empty()) {
      Buf& c = pending_.front();
      std::size_t n = std::min(buf.size(), c.size());
      std::memcpy(buf.data(), c.data(), n);
      c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
      if (c.empty()) pending_.pop_front();
      co_return n;
    }
    if (closes_) co_return Unexpected(ErrEOF());
    // Silence without a deadline would hang the test run, so it is reported as an error instead.
    if (deadline_ == constant::Deadline{}) co_return Unexpected("fake: would block forever");
    // The deadline is an absolute time point; one already in the past ends the wait at once and
    // the read still reports a timeout.
    asio::steady_timer t(co_await asio::this_coro::executor, deadline_);
    co_await t.async_wait(asio::use_awaitable);
    co_return Unexpected(ErrTimeout());
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    co_return data.size();
  }
  void Close() override { closed = true; }
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline t) override { deadline_ = t; }
  void SetWriteDeadline(constant::Deadline) override {}

  bool closed = false;

 private:
  std::deque<Buf> pending_;
  bool closes_;
  constant::Deadline deadline_{};
};

// The buffered connection owns the stream; fake points at that same object so a test can look at
// its closed flag, and is valid only while conn lives.
struct Client {
  std::unique_ptr<net::BufferedConn> conn;
  FakeClient* fake;
};
Client MakeClient(std::vector<Buf> chunks = {}, bool closes = false) {
  auto f = std::make_unique<FakeClient>(std::move(chunks), closes);
  // Taken before the move below, which leaves f empty.
  FakeClient* raw = f.get();
  return {net::NewBufferedConn(std::move(f)), raw};
}

// Matches whole names exactly, case included; a subdomain of a listed name does not match.
class SetMatcher final : public constant::DomainMatcher {
 public:
  explicit SetMatcher(std::set<std::string> s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return s_.count(std::string(d)) > 0; }

 private:
  std::set<std::string> s_;
};

class PrefixMatcher final : public constant::IpMatcher {
 public:
  explicit PrefixMatcher(std::string_view p) : p_(*netip::Prefix::Parse(p)) {}
  bool MatchIp(const netip::Addr& ip) const override { return p_.Contains(ip); }

 private:
  netip::Prefix p_;
};

Buf CapturedHello() {
  const auto& ch = testdata::kClientHelloTlsExample;
  return Buf(ch.begin(), ch.end());
}

// A record that knows its destination only by address: Host stays empty. DNSMode starts as Mapping
// so that a successful sniff, which sets it to Normal, leaves a visible change.
Metadata PureIP(std::string_view dst = "127.0.0.1", std::uint16_t port = 443) {
  Metadata m;
  m.SrcIP = *netip::Addr::Parse("10.0.0.2");
  m.SrcPort = 50000;
  m.DstIP = *netip::Addr::Parse(dst);
  m.DstPort = port;
  m.DNSMode = DNSMode::Mapping;
  return m;
}

// Subscribes to the log before each test body runs, so the lines of every dispatcher built in the
// test can be read back, and unsubscribes afterwards.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { sub_ = log::Subscribe(); }
  void TearDown() override { log::UnSubscribe(sub_); }

  // Deadlines 990 ms early, so the 1 s peek limit costs 10 ms of real time.
  std::shared_ptr<const Dispatcher> Make(Config cfg) {
    cfg.Enable = true;
    Clock clock;
    clock.now = [] { return constant::DeadlineClock::now() - std::chrono::milliseconds(990); };
    // Reads the fixture's unix_ on each call, so advancing it also moves time for dispatchers
    // already built. They must not be used after the fixture is gone.
    clock.unixSeconds = [this] { return unix_; };
    auto [d, err] = NewDispatcher(std::move(cfg), std::move(clock));
    EXPECT_TRUE(err.IsNil());
    return d;
  }
  // The empty port list stands for the TLS default, port 443, which is also the default port of
  // PureIP.
  static Config TLSOn443(bool overrideDest = true) {
    Config cfg;
    cfg.ParsePureIp = true;
    cfg.Sniffers[Type::TLS] = SnifferConfig{overrideDest, {}};
    return cfg;
  }
  // Blocks until the sniffing coroutine has finished, so the record, the peek state and the log
  // can be checked right after it returns.
  bool Sniff(const Dispatcher& d, Client& c, Metadata& m) {
    return runtime::RunSync(d.TCPSniff(*c.conn, m));
  }
  // Log lines since the last call.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    while (auto e = sub_->TryReceive()) out.push_back(e->Payload);
    return out;
  }
  // Drains the subscription through Lines(), so everything logged so far is gone after one call,
  // whether or not the line was found. To check more than one line of the same output, call
  // Lines() once and search the result.
  bool Logged(std::string_view line) {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::int64_t unix_ = 1'000'000;
  log::Subscription sub_;
};

// SniffHost and DNSMode change with either setting, while Host is replaced and the replacement
// logged only with overrideDest. That is why the last check compares the log result with the flag
// instead of expecting true.
TEST_F(DispatcherTest, PureIPGetsTheServerName) {
  for (bool overrideDest : {true, false}) {
    auto d = Make(TLSOn443(overrideDest));
    Buf hello = CapturedHello();
    // The record arrives in two reads: the first 100 bytes ask for the rest.
    Client c = MakeClient(
        {Buf(hello.begin(), hello.begin() + 100), Buf(hello.begin() + 100, hello.end())});
    Metadata m = PureIP();
    EXPECT_TRUE(Sniff(*d, c, m));
    EXPECT_EQ(m.SniffHost, "tls.example");
    EXPECT_EQ(m.Host, overrideDest ? "tls.example" : "");
    EXPECT_EQ(m.DNSMode, DNSMode::Normal);
    EXPECT_EQ(Logged("[Sniffer] Sniff tcp [10.0.0.2:50000]-->[127.0.0.1:443] success, replace "
                     "domain []-->[tls.example]"),
              overrideDest);
  }
}

// Every client offers a complete hello, so the outcome depends only on the record and the
// configuration.
TEST_F(DispatcherTest, Gate) {
  Config cfg = TLSOn443();
  cfg.SkipDstAddress.push_back(std::make_shared<PrefixMatcher>("192.0.2.0/24"));
  cfg.ForceDomain.push_back(std::make_shared<SetMatcher>(std::set<std::string>{"forced.example"}));
  auto d = Make(cfg);
  // Make took its own copy of cfg, so the switch reaches the second dispatcher only and the two
  // differ in nothing else.
  cfg.ForceDnsMapping = true;
  auto withMapping = Make(cfg);

  struct Case {
    const char* name;
    const Dispatcher* d;
    std::string dst, host;
    DNSMode mode;
    bool sniffed;
  };
  const Case cases[] = {
      {"skipped destination", d.get(), "192.0.2.7", "", DNSMode::Normal, false},
      {"host from a normal lookup", d.get(), "127.0.0.1", "web.example", DNSMode::Normal, false},
      {"mapping mode without the switch", d.get(), "127.0.0.1", "web.example", DNSMode::Mapping,
       false},
      {"mapping mode with the switch", withMapping.get(), "127.0.0.1", "web.example",
       DNSMode::Mapping, true},
      {"forced host", d.get(), "127.0.0.1", "forced.example", DNSMode::Normal, true},
  };
  for (const auto& c : cases) {
    Client conn = MakeClient({CapturedHello()});
    Metadata m = PureIP(c.dst);
    m.Host = c.host;
    m.DNSMode = c.mode;
    EXPECT_EQ(Sniff(*c.d, conn, m), c.sniffed) << c.name;
    // A refused connection must not even be peeked: a peek could hold up a client that waits for
    // the server to speak first.
    EXPECT_EQ(conn.conn->Peeked(), c.sniffed) << c.name;
    EXPECT_EQ(m.SniffHost, c.sniffed ? "tls.example" : "") << c.name;
  }
}

// A client that waits for the server counts two failures per connection; after three such
// connections the destination is skipped at once, and the silent streams stay usable.
TEST_F(DispatcherTest, SilentClientsAreCountedNotClosed) {
  Config cfg = TLSOn443();
  cfg.ForceDomain.push_back(std::make_shared<SetMatcher>(std::set<std::string>{"forced.example"}));
  auto d = Make(cfg);
  for (int i = 0; i < 3; ++i) {
    Client silent = MakeClient();
    Metadata m = PureIP();
    EXPECT_FALSE(Sniff(*d, silent, m));
    EXPECT_EQ(m.SniffHost, "");
    EXPECT_FALSE(silent.fake->closed);
    // Collected once because reading drains the log; this also leaves the next round with only its
    // own lines.
    auto lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Sniffer] [127.0.0.1] [tls] may not have any sent data, Consider adding "
                        "skip"),
              lines.end());
  }
  // This client does send a valid hello, so an untouched stream shows that the destination was
  // skipped and not that data was missing.
  Client fourth = MakeClient({CapturedHello()});
  Metadata m = PureIP("::ffff:127.0.0.1");  // the key is unmapped
  EXPECT_FALSE(Sniff(*d, fourth, m));
  EXPECT_FALSE(fourth.conn->Peeked());
  EXPECT_TRUE(Logged("[Sniffer] Skip sniffing[127.0.0.1:443] due to multiple failures"));

  // Same destination as the skipped connection, but the Host is in ForceDomain, which the failure
  // cache does not hold back.
  Client forced = MakeClient({CapturedHello()});
  Metadata f = PureIP();
  f.Host = "forced.example";
  EXPECT_TRUE(Sniff(*d, forced, f));
  EXPECT_EQ(f.Host, "tls.example");

  // The entries age out 600 s after the last failure.
  unix_ += 600;
  Client later = MakeClient({CapturedHello()});
  Metadata l = PureIP();
  EXPECT_TRUE(Sniff(*d, later, l));
}

// The same over real loopback sockets: the three silent streams still carry bytes both ways,
// and the fourth silent connection is not even peeked.
TEST_F(DispatcherTest, SilentLoopbackClientsStayOpen) {
  auto d = Make(TLSOn443());
  runtime::RunSync([&]() -> Task<void> {
    struct Pair {
      std::unique_ptr<net::TcpConn> client;
      std::unique_ptr<net::BufferedConn> server;
    };
    auto connect = []() -> Task<Pair> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      // Port 0 lets the system pick a free port, which local_endpoint() then reports to the
      // client. The acceptor is closed when the coroutine ends; the accepted socket lives on in
      // the Pair.
      tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::socket client(ex), server(ex);
      // Accept and connect have to run together: awaiting the accept alone would wait for a
      // connection that has not been started yet.
      co_await (acc.async_accept(server, asio::use_awaitable) &&
                client.async_connect(acc.local_endpoint(), asio::use_awaitable));
      co_return Pair{std::make_unique<net::TcpConn>(std::move(client)),
                     net::NewBufferedConn(std::make_unique<net::TcpConn>(std::move(server)))};
    };
    // Keeps all four connections open until the byte checks below; a Pair destroyed inside the
    // loop would close its sockets.
    std::vector<Pair> silent;
    for (int i = 0; i < 4; ++i) {
      auto p = co_await connect();
      Metadata m = PureIP();  // the record says 127.0.0.1:443; nothing listens there
      EXPECT_FALSE(co_await d->TCPSniff(*p.server, m));
      EXPECT_EQ(p.server->Peeked(), i < 3) << i;
      silent.push_back(std::move(p));
    }
    EXPECT_TRUE(Logged("[Sniffer] Skip sniffing[127.0.0.1:443] due to multiple failures"));
    // The bytes are sent only after all sniffing is over, so these reads and writes also show that
    // no expired peek deadline is left on the server side.
    for (auto& p : silent) {
      std::string_view late = "late bytes";
      auto w = co_await p.client->Write(std::as_bytes(std::span(late)));
      EXPECT_TRUE(w);
      std::array<std::byte, 64> buf{};
      auto n = co_await p.server->Read(buf);
      EXPECT_TRUE(n && std::string_view(reinterpret_cast<const char*>(buf.data()), *n) == late);
      auto back = co_await p.server->Write(std::as_bytes(std::span(late)));
      EXPECT_TRUE(back);
      n = co_await p.client->Read(buf);
      EXPECT_TRUE(n && *n == late.size());
    }
  }());
}

TEST_F(DispatcherTest, FailureCountsAcrossOutcomes) {
  Config cfg = TLSOn443();
  cfg.SkipDomain.push_back(std::make_shared<SetMatcher>(std::set<std::string>{"tls.example"}));
  // The two dispatchers count separately, so failures added to one do not affect the other
  // although the destination is the same.
  auto skipping = Make(cfg);
  auto plain = Make(TLSOn443());
  // One silent connection adds two failures to the count of the given dispatcher.
  auto silentOnce = [&](const Dispatcher& d) {
    Client c = MakeClient();
    Metadata m = PureIP();
    EXPECT_FALSE(Sniff(d, c, m));
  };
  // Probes with a valid hello and reports whether the stream was left unpeeked. The probe is a
  // real sniff: on a dispatcher without skipped names it succeeds when not skipped, and so clears
  // the count.
  auto skippedNow = [&](const Dispatcher& d) {
    Client c = MakeClient({CapturedHello()});
    Metadata m = PureIP();
    Sniff(d, c, m);
    return !c.conn->Peeked();
  };

  // A skipped name is logged and dropped, and leaves the count alone: 2 + 4 failures skip.
  silentOnce(*skipping);
  {
    Client c = MakeClient({CapturedHello()});
    Metadata m = PureIP();
    EXPECT_FALSE(Sniff(*skipping, c, m));
    EXPECT_EQ(m.SniffHost, "");
    EXPECT_TRUE(Logged("[Sniffer] Skip sni[tls.example]"));
  }
  silentOnce(*skipping);
  silentOnce(*skipping);
  EXPECT_TRUE(skippedNow(*skipping));

  // A success clears the count: 2, cleared, then 4 failures do not skip yet.
  silentOnce(*plain);
  // Does two jobs: it shows that two failures are not enough to skip, and its successful sniff
  // clears them. Without the clearing, the next two silent connections would bring the count to 2
  // + 4 = 6, which is enough to skip, as above.
  EXPECT_FALSE(skippedNow(*plain));
  silentOnce(*plain);
  silentOnce(*plain);
  EXPECT_FALSE(skippedNow(*plain));
}

// None of these inputs may yield a name: the known Host must survive and the final failure line
// must be logged.
TEST_F(DispatcherTest, NamesThatAreNoNames) {
  Config cfg = TLSOn443();
  // HTTP is put on port 443 instead of its default 80, so both sniffers apply to the same
  // connection and both have to fail.
  cfg.Sniffers[Type::HTTP] = SnifferConfig{true, PortRanges({{443, 443}})};
  cfg.ForceDomain.push_back(std::make_shared<SetMatcher>(std::set<std::string>{"known.example"}));
  auto d = Make(cfg);

  struct Case {
    const char* name;
    Buf data;
  };
  // The last two bytes are the record length, high byte first: 0x13 * 256 + 0x88 = 4864 + 136 =
  // 5000. Only 300 bytes are supplied, so the announced length is what matters and not the data
  // that arrives.
  Buf big = {0x16, 0x03, 0x01, 0x13, 0x88};  // a 5000-byte record: larger than the buffer
  big.resize(300, 0);
  const Case cases[] = {
      {"empty server name", Record(Hello(ServerName("")))},
      {"address literal", Record(Hello(ServerName("192.0.2.1")))},
      {"bracketless IPv6 literal", Record(Hello(ServerName("2001:db8::1")))},
      {"record larger than the buffer", big},
  };
  for (const auto& c : cases) {
    // Closing after the data turns a further read into an end of stream, so no case has to wait
    // for the peek deadline.
    Client conn = MakeClient({c.data}, /*closes=*/true);
    Metadata m = PureIP();
    // With DNSMode Normal a known host is sniffed only because it is in ForceDomain; otherwise the
    // gate would return false before the sniffers saw the data.
    m.Host = "known.example";
    m.DNSMode = DNSMode::Normal;
    EXPECT_FALSE(Sniff(*d, conn, m)) << c.name;
    EXPECT_EQ(m.Host, "known.example") << c.name;
    EXPECT_EQ(m.SniffHost, "") << c.name;
    auto lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Sniffer] All sniffing sniff failed with from [10.0.0.2:50000] to "
                        "[known.example:443]"),
              lines.end())
        << c.name;
  }
  // A second connection is needed because Lines() in the loop has already drained the earlier
  // output.
  Client conn = MakeClient({big}, true);
  Metadata m = PureIP();
  Sniff(*d, conn, m);
  EXPECT_TRUE(
      Logged("[Sniffer] [127.0.0.1] [tls] the data length not enough, error: bufio: "
             "buffer full"));
}

// A client that closes without a byte is not a network failure: nothing is counted.
TEST_F(DispatcherTest, ClosedClientIsNoFailure) {
  auto d = Make(TLSOn443());
  // Four silent clients would count eight failures, more than the six that lead to a skip, so the
  // successful sniff after the loop shows that closed clients add none.
  for (int i = 0; i < 4; ++i) {
    Client closed = MakeClient({}, /*closes=*/true);
    Metadata m = PureIP();
    EXPECT_FALSE(Sniff(*d, closed, m));
  }
  Client c = MakeClient({CapturedHello()});
  Metadata m = PureIP();
  EXPECT_TRUE(Sniff(*d, c, m));
}

// A datagram with just enough behaviour for UDPSniff. Data() is a view into the packet's own
// buffer and is valid while the packet lives; the record is shared with the test, which therefore
// sees the changes made to it.
class Packet final : public constant::PacketAdapter {
 public:
  Packet(Buf data, constant::MetadataPtr m) : data_(std::move(data)), m_(std::move(m)) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(data_)); }
  void Drop() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  Task<Result<std::size_t>> WriteBack(std::span<const std::byte>, const constant::Addr&) override {
    co_return Unexpected("unused");
  }
  const std::string& Key() const override { return key_; }
  const constant::MetadataPtr& GetMetadata() const override { return m_; }

 private:
  Buf data_;
  constant::MetadataPtr m_;
  std::string key_;
};

TEST_F(DispatcherTest, UDP) {
  Config cfg;
  cfg.ParsePureIp = true;
  cfg.Sniffers[Type::QUIC] = SnifferConfig{true, {}};
  // The captured packet carries exactly this name, so a skip-domain test on the UDP path would
  // make the first check fail.
  cfg.SkipDomain.push_back(std::make_shared<SetMatcher>(std::set<std::string>{"example.com"}));
  // Lets the record with a known host further down through the gate, so its result depends on the
  // empty server name.
  cfg.ForceDomain.push_back(std::make_shared<SetMatcher>(std::set<std::string>{"known.example"}));
  auto d = Make(cfg);
  const auto& rfc = testdata::kRfc9001ClientInitial;

  auto m = std::make_shared<Metadata>(PureIP());
  m->NetWork = constant::NetWork::UDP;
  // The UDP path has no skip-domain test.
  EXPECT_TRUE(d->UDPSniff(Packet(Buf(rfc.begin(), rfc.end()), m)));
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->SniffHost, "example.com");
  EXPECT_EQ(m->DNSMode, DNSMode::Normal);

  // An empty server name does not replace a known host.
  Buf hello = Hello(ServerName(""));
  Buf payload = Crypto(0, hello);
  // Zero bytes after the CRYPTO frame are QUIC PADDING frames, so they enlarge the packet without
  // changing the hello.
  payload.resize(1100, 0);
  auto known = std::make_shared<Metadata>(PureIP());
  known->Host = "known.example";
  EXPECT_FALSE(d->UDPSniff(Packet(SealInitial(1, Hex("0a0b0c0d"), 0, payload), known)));
  EXPECT_EQ(known->Host, "known.example");
  EXPECT_EQ(known->SniffHost, "");

  // The same packet that succeeded above, now to port 8443, which the default QUIC range of 443
  // does not cover.
  auto other = std::make_shared<Metadata>(PureIP("127.0.0.1", 8443));
  EXPECT_FALSE(d->UDPSniff(Packet(Buf(rfc.begin(), rfc.end()), other)));
}

// Covers the names of the kinds, the ports a sniffer accepts and the result of an unsupported
// kind.
TEST(NewDispatcher, SniffersAndKinds) {
  EXPECT_EQ(String(Type::TLS), "TLS");
  EXPECT_EQ(String(Type::HTTP), "HTTP");
  EXPECT_EQ(String(Type::QUIC), "QUIC");
  EXPECT_EQ(String(static_cast<Type>(9)), "Unknown");

  struct Case {
    Type kind;
    std::string protocol;
    constant::NetWork net;
    std::uint16_t defaultPort;
  };
  for (const Case& c : {Case{Type::TLS, "tls", constant::NetWork::TCP, 443},
                        Case{Type::HTTP, "http1", constant::NetWork::TCP, 80},
                        Case{Type::QUIC, "quic", constant::NetWork::UDP, 443}}) {
    auto s = NewSniffer(c.kind, {});
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->Protocol(), c.protocol);
    EXPECT_EQ((*s)->SupportNetwork(), c.net);
    EXPECT_TRUE((*s)->SupportPort(c.defaultPort));
    EXPECT_FALSE((*s)->SupportPort(c.defaultPort + 1));
    // Configured ports replace the default and do not add to it: with 8000 to 8999, port 8443 is
    // accepted and the kind's own default is refused.
    auto custom = NewSniffer(c.kind, SnifferConfig{false, PortRanges({{8000, 8999}})});
    EXPECT_TRUE((*custom)->SupportPort(8443));
    EXPECT_FALSE((*custom)->SupportPort(c.defaultPort));
  }

  // This test has no fixture, so it subscribes itself, and before NewDispatcher runs, because the
  // error line is logged during that call.
  auto sub = log::Subscribe();
  Config bad;
  bad.Enable = true;
  bad.Sniffers[static_cast<Type>(7)] = {};
  auto [d, err] = NewDispatcher(bad);
  EXPECT_EQ(err.Message(), "unsupported sniffer");
  // The error comes with a usable object: the pointer is set, and Enable() is false although the
  // configuration asked for true.
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->Enable());
  auto e = sub->TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Payload, "Sniffer name[Unknown] is error");
  EXPECT_EQ(e->LogLevel, log::LogLevel::Error);
  log::UnSubscribe(sub);
}

}  // namespace
}  // namespace veyra::component::sniffer
