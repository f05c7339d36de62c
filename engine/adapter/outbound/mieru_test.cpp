/*
 * Tests the mieru outbound on three levels: options and the profile built from them without a
 * network, data through a real server process, and the start and stop of the client. The network
 * tests start PyServer, check it with REQUIRE_SERVER, build options from the ports it printed and
 * run the coroutines to their end with RunSync or, for parallel dials, with futures. EchoBytes is
 * their shared proof that a stream carries data both ways. One test moves the process-wide clock
 * through gOffset and has to put it back for the tests after it.
 */
#include "engine/adapter/outbound/mieru.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>
#include <set>
#include <sstream>

#include "engine/common/clock/clock.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/dialer/dialer.h"

namespace veyra::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace tm = transport::mieru;

// NewMieru accepts these options as they stand, so a refusal in a test comes from the fields that
// test changed. Port is already set, and a test that wants PortRange has to zero it first.
MieruOption Opt() {
  MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.Transport = "TCP";
  o.UserName = "alice";
  o.Password = "secret";
  return o;
}

// The expected texts also pin the order of the checks. The "tcp" case empties the user name too,
// yet the transport error is the one reported, so transport is checked before the user name.
TEST(Mieru, Options) {
  const std::string pre = "failed to build mieru client config: failed to validate mieru option: ";
  struct Case {
    std::function<void(MieruOption&)> edit;
    std::string err;  // "" when accepted
  } cases[] = {
      {[](auto& o) { o.PortRange = "2000-3000"; },
       pre + "port and port-range cannot be set at the same time"},
      {[](auto& o) { o.Port = 0, o.PortRange = "3000-2000"; },
       pre + "begin port must be less than or equal to end port"},
      {[](auto& o) { o.Port = 0, o.PortRange = "2000"; }, pre + "invalid port-range format"},
      {[](auto& o) { o.Port = 0, o.PortRange = "0-10"; },
       pre + "begin port must be between 1 and 65535"},
      {[](auto& o) { o.Port = 0, o.PortRange = "10-70000"; },
       pre + "end port must be between 1 and 65535"},
      {[](auto& o) { o.Port = 0; }, pre + "either port or port-range must be set"},
      {[](auto& o) { o.Port = 70000; }, pre + "port must be between 1 and 65535"},
      {[](auto& o) { o.Transport = "tcp", o.UserName = ""; }, pre + "transport must be TCP"},
      {[](auto& o) { o.UserName = ""; }, pre + "username is empty"},
      {[](auto& o) { o.Password = ""; }, pre + "password is empty"},
      {[](auto& o) { o.Name = ""; }, pre + "name is empty"},
      {[](auto& o) { o.Server = ""; }, pre + "server is empty"},
      {[](auto& o) { o.Multiplexing = "high"; }, pre + "invalid multiplexing level: high"},
      {[](auto& o) { o.Multiplexing = "MULTIPLEXING_OFF"; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    auto o = Opt();
    c.edit(o);
    auto r = NewMieru(o);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads an error that exists only when the
      // result failed.
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// Reads back what NewMieru stored in its client, first for a domain name with a port range, then
// for an IPv6 literal with a single port. No client is started here.
TEST(Mieru, Profile) {
  auto o = Opt();
  o.Port = 0;
  o.PortRange = "2000-3000";
  o.Server = "proxy.example";
  o.Multiplexing = "MULTIPLEXING_HIGH";
  auto m = NewMieru(o);
  ASSERT_TRUE(m);
  // With a range, the outbound's own address takes the first port: "2000-3000" gives 2000.
  EXPECT_EQ((*m)->Addr(), "proxy.example:2000");
  EXPECT_EQ((*m)->Type(), constant::AdapterType::Mieru);
  EXPECT_FALSE((*m)->SupportUDP());
  auto cfg = (*m)->Client().Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->profileName, "m");
  EXPECT_EQ(cfg->user.name, "alice");
  ASSERT_EQ(cfg->servers.size(), 1u);
  EXPECT_EQ(cfg->servers[0].domainName, "proxy.example");
  // A server name fills domainName and leaves ipAddress unset; the IPv6 literal below does the
  // reverse. In the same way the binding holds either portRange or port, not both.
  EXPECT_FALSE(cfg->servers[0].ipAddress);
  EXPECT_EQ(cfg->servers[0].portBindings[0].portRange, "2000-3000");
  EXPECT_FALSE(cfg->servers[0].portBindings[0].port);
  EXPECT_EQ(int(*cfg->multiplexing->level), 4);
  EXPECT_FALSE(cfg->dialer);
  EXPECT_FALSE((*m)->Client().IsRunning());

  o = Opt();
  o.Server = "2001:db8::1";
  m = NewMieru(o);
  ASSERT_TRUE(m);
  // The address form puts brackets around IPv6 so the port's colon stays distinct, while the
  // profile holds the bare literal.
  EXPECT_EQ((*m)->Addr(), "[2001:db8::1]:443");
  cfg = (*m)->Client().Load();
  EXPECT_EQ(cfg->servers[0].ipAddress, "2001:db8::1");
  EXPECT_FALSE(cfg->servers[0].domainName);
  EXPECT_EQ(cfg->servers[0].portBindings[0].port, 443);
  // An empty multiplexing option leaves the field unset instead of storing a default level.
  EXPECT_FALSE(cfg->multiplexing);

  auto meta = std::make_shared<constant::Metadata>();
  meta->NetWork = constant::NetWork::UDP;
  // Mieru does not override ListenPacketContext, so the answer comes from Base. The metadata has
  // no destination yet, which shows that the refusal does not depend on one.
  auto pc = runtime::RunSync((*m)->ListenPacketContext(context::Context::Background(), meta, {}));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "no support");

  meta->DstIP = *netip::Addr::Parse("1.2.3.4");
  meta->DstPort = 53;
  auto addr = metadataToMieruNetAddrSpec(*meta);
  EXPECT_EQ(addr.ip, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(addr.String(), "1.2.3.4:53");
  // DstIP is still set from above, so this shows that a host name takes precedence: ip comes back
  // empty and the text form is "example.com:53".
  meta->Host = "example.com";
  addr = metadataToMieruNetAddrSpec(*meta);
  EXPECT_TRUE(addr.ip.empty());
  EXPECT_EQ(addr.String(), "example.com:53");
}

// The test server of testdata/mieru_server.py, run by Debian's interpreter.
class PyServer {
 public:
  // Runs the script with its stdin and stdout on pipes and blocks until its first line. The first
  // word is dropped, numbers up to the word ECHO become ports, and the number after it becomes
  // echo: "X 4001 4002 ECHO 5000" gives ports 4001 and 4002 and echo 5000. Without an interpreter
  // or a line, ports stays empty and echo 0, which Ok() reports.
  explicit PyServer(std::vector<std::string> args) {
    const std::string script = std::string(VEYRA_MIERU_TESTDATA) + "/mieru_server.py";
    int in[2], out[2];
    if (::access("/usr/bin/python3", X_OK) != 0 || ::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // The pointers borrow from script and args; the child has its own copies of both, and they
      // live until execv replaces the process.
      std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"),
                              const_cast<char*>(script.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      // execv finds the end of the list by this null pointer.
      argv.push_back(nullptr);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child closed its copy, so the parent holds the write end alone. The child's stdin
    // reaches end-of-file when the destructor closes this one or the test process dies.
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {};
    // The parent closed out[1] above, so a child that exits without printing gives end-of-file
    // here instead of a wait without end.
    if (f && std::fgets(line, sizeof line, f)) {
      std::istringstream s(line);
      std::string w;
      s >> w;
      while (s >> w && w != "ECHO") ports.push_back(std::stoi(w));
      s >> echo;
    }
    if (f) std::fclose(f);
  }
  // Both members stay -1 when the constructor returned early. The pid check matters most, since
  // kill with -1 would signal every process the user may signal. waitpid reaps the child, so the
  // server is gone before the next test starts its own.
  ~PyServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ok() const { return !ports.empty() && echo > 0; }

  // Ports the mieru server listens on, in the order printed; echo is the port of the target that
  // sends back what it gets.
  std::vector<int> ports;
  int echo = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A macro because FAIL and GTEST_SKIP return from the function they stand in, which has to be the
// test body. A machine without the interpreter skips the test, while a run with CI set fails, so
// the tests can't vanish there unnoticed.
#define REQUIRE_SERVER(s)                                                             \
  if (!(s).Ok()) {                                                                    \
    if (std::getenv("CI")) FAIL() << "the python3 mieru test server did not start"; \
    GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is needed";           \
  }

// Sets either the address or the host name, so a test knows which form of destination goes to the
// server.
MetadataPtr Target(int port, std::string host = "") {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  if (host.empty()) {
    m->DstIP = *netip::Addr::Parse("127.0.0.1");
  } else {
    m->Host = host;
  }
  m->DstPort = std::uint16_t(port);
  return m;
}

// Reads ports[0], so it must come after REQUIRE_SERVER.
MieruOption ServerOpt(const PyServer& s, std::string mux = "") {
  auto o = Opt();
  o.Port = s.ports[0];
  o.Multiplexing = std::move(mux);
  return o;
}

// The co_await keeps the temporary context and options alive until the dial ends; returning the
// inner task directly would leave it with references to dead objects. The outbound is taken by
// reference, and the caller has to keep it alive that long.
Task<Result<ConnPtr>> Dial(Mieru& m, MetadataPtr t) {
  co_return co_await m.DialContext(context::Context::Background(), t, {});
}

// Writes `n` bytes and reads the echo back at the same time; true when byte-exact.
Task<bool> EchoBytes(constant::Stream& s, std::size_t n) {
  std::vector<std::byte> data(n);
  // The factor 7 repeats every 256 bytes, and i / 4096 shifts the pattern by one per block: byte 0
  // is 0 and byte 4096 is 1. A lost, repeated or swapped block therefore shows in the comparison.
  for (std::size_t i = 0; i < n; ++i) data[i] = std::byte(i * 7 + i / 4096);
  auto writer = [](constant::Stream& s, std::vector<std::byte>& d) -> Task<bool> {
    // Writes of at most 60000 bytes, the last one shorter: 10 MiB makes 174 full writes and one of
    // 45760.
    for (std::size_t off = 0; off < d.size(); off += 60000) {
      auto w = co_await s.Write(std::span(d).subspan(off, std::min<std::size_t>(60000, d.size() - off)));
      if (!w) co_return false;
    }
    co_return true;
  };
  auto reader = [](constant::Stream& s, std::size_t n) -> Task<std::vector<std::byte>> {
    std::vector<std::byte> got, buf(65536);
    // A read error ends the loop early, and the short result then fails the comparison with data.
    while (got.size() < n) {
      auto r = co_await s.Read(buf);
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*r));
    }
    co_return got;
  };
  using namespace asio::experimental::awaitable_operators;
  // Both directions have to run together. A writer alone could fill the buffers on the path while
  // the echo waits for someone to read, and 10 MiB would stall.
  auto [wrote, got] = co_await (writer(s, data) && reader(s, n));
  co_return wrote && got == data;
}

TEST(MieruInterop, TenMiBBothWays) {
  PyServer srv({"--user", "alice:secret"});
  REQUIRE_SERVER(srv);
  auto m = NewMieru(ServerOpt(srv));
  ASSERT_TRUE(m);
  // The outbound is a parameter, not a capture, so the coroutine's own frame holds it until the
  // end.
  auto ok = runtime::RunSync([](std::shared_ptr<Mieru> m, int echo) -> Task<bool> {
    auto c = co_await Dial(*m, Target(echo));
    if (!c) {
      // gtest's ASSERT macros contain a plain return, which a coroutine may not have, hence
      // ADD_FAILURE and co_return.
      ADD_FAILURE() << c.error().Message();
      co_return false;
    }
    bool r = co_await EchoBytes(**c, 10 << 20);
    (*c)->Close();
    co_return r;
  }(*m, srv.echo));
  EXPECT_TRUE(ok);
}

// OffsetNow takes no arguments, so the offset in seconds reaches it through this global.
std::int64_t gOffset = 0;
clock::Time OffsetNow() { return std::chrono::system_clock::now() + std::chrono::seconds(gOffset); }

// The cases bracket the accepted clock difference without fixing its limit: 50 seconds passes, 180
// in either direction does not. The server lists alice second, so the accepted cases also show
// that it looks past its first user.
TEST(MieruInterop, WrongUserOrClockIsRefused) {
  PyServer srv({"--user", "bob:other", "--user", "alice:secret"});
  REQUIRE_SERVER(srv);
  struct Case {
    std::string user;
    std::int64_t offset;
    bool ok;
  } cases[] = {{"alice", 0, true}, {"alice", 50, true}, {"mallory", 0, false},
               {"alice", 180, false}, {"alice", -180, false}};
  for (const auto& c : cases) {
    gOffset = c.offset;
    clock::SetNow(&OffsetNow);
    auto o = ServerOpt(srv);
    o.UserName = c.user;
    auto m = NewMieru(o);
    ASSERT_TRUE(m);
    auto r = runtime::RunSync([](std::shared_ptr<Mieru> m, int echo) -> Task<Result<bool>> {
      auto c = co_await Dial(*m, Target(echo));
      if (!c) co_return Unexpected(c.error());
      co_return co_await EchoBytes(**c, 1000);
    }(*m, srv.echo));
    // The clock is shared by the whole process, so real time returns before the result is judged.
    clock::SetNow(nullptr);
    EXPECT_EQ(r.has_value() && *r, c.ok) << c.user << " " << c.offset;
    if (!c.ok) {
      // The refusal has to come from the dial. A dial that succeeded with a failed echo would hold
      // false rather than an error, and is caught here.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("dial to 127.0.0.1:"), std::string::npos)
          << r.error().Message();
    }
  }
}

// `n` dials at once, each kept open until all are done; the connections the client opened.
int ParallelDials(std::shared_ptr<Mieru> m, int echo, int n) {
  std::vector<std::future<Result<ConnPtr>>> fs;
  // All the dials are started before the first is waited for, so they overlap. Each has its own
  // strand, which keeps the steps of one dial in order on an executor that may use several
  // threads.
  for (int i = 0; i < n; ++i)
    fs.push_back(asio::co_spawn(asio::make_strand(runtime::DefaultExecutor()),
                                Dial(*m, Target(echo)), asio::use_future));
  std::vector<ConnPtr> conns;
  for (auto& f : fs) {
    auto c = f.get();
    // EXPECT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(c) << c.error().Message();
    if (c) conns.push_back(std::move(*c));
  }
  for (auto& c : conns)
    EXPECT_TRUE(runtime::RunSync([](constant::Stream& s) { return EchoBytes(s, 5000); }(*c)));
  return m->Client().ConnectionsOpened();
}

// With multiplexing off, ten open streams need ten connections. The count is 10 and not 11, so one
// of the dials uses the connection opened by the start. With the high level, all ten share that
// one.
TEST(MieruInterop, Multiplexing) {
  PyServer srv({"--user", "alice:secret"});
  REQUIRE_SERVER(srv);
  auto off = NewMieru(ServerOpt(srv, "MULTIPLEXING_OFF"));
  auto high = NewMieru(ServerOpt(srv, "MULTIPLEXING_HIGH"));
  ASSERT_TRUE(off && high);
  // Two dials at once start the stopped client once; the high client's first connection is
  // the one its start opened.
  EXPECT_EQ(ParallelDials(*off, srv.echo, 10), 10);
  EXPECT_EQ(ParallelDials(*high, srv.echo, 10), 1);
}

// A dialer that records the ports it was asked for.
class RecordingDialer final : public constant::Dialer {
 public:
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                    const std::string& address) override {
    {
      // The lock ends before the co_await below, since a coroutine may resume on another thread
      // and a mutex must be released by the thread that took it.
      std::lock_guard lock(mu);
      addrs.insert(address);
    }
    co_return co_await inner.DialContext(ctx, network, address);
  }
  Task<Result<PacketConnPtr>> ListenPacket(const context::Context& ctx, const std::string& network,
                                           const std::string& address,
                                           const netip::AddrPort& rAddrPort) override {
    co_return co_await inner.ListenPacket(ctx, network, address, rAddrPort);
  }
  component::dialer::Dialer inner = component::dialer::NewDialer();
  std::mutex mu;
  // A set, so repeated dials to one address count once and size() is the number of distinct ports
  // tried.
  std::set<std::string> addrs;
};

TEST(MieruInterop, PortRangeSpreadsConnections) {
  PyServer srv({"--user", "alice:secret", "--ports", "2"});
  REQUIRE_SERVER(srv);
  auto rec = std::make_shared<RecordingDialer>();
  // The bare client is used here, without Mieru around it, so the test can put its own dialer into
  // the configuration before Store.
  tm::Client client;
  auto cfg = buildMieruClientConfig([&] {
    auto o = Opt();
    o.Port = 0;
    // A range can't leave a port out, so the test relies on the server printing two adjacent ports
    // in rising order.
    o.PortRange = std::to_string(srv.ports[0]) + "-" + std::to_string(srv.ports[1]);
    o.Multiplexing = "MULTIPLEXING_OFF";
    return o;
  }());
  ASSERT_TRUE(cfg);
  cfg->dialer = rec;
  ASSERT_TRUE(client.Store(*cfg));
  auto ok = runtime::RunSync([](tm::Client& c, RecordingDialer& rec, int echo) -> Task<bool> {
    if (!co_await c.Start(context::Context::Background())) co_return false;
    // Nothing here fixes which port a connection gets, so the loop dials until both have been
    // seen, at most 20 times. If the choice is even and random, 20 equal picks have a chance of 1
    // in 524288.
    for (int i = 0; i < 20; ++i) {
      {
        std::lock_guard lock(rec.mu);
        if (rec.addrs.size() == 2) break;
      }
      tm::NetAddrSpec target;
      target.ip = std::vector<std::uint8_t>{127, 0, 0, 1};
      target.port = echo;
      auto s = co_await c.DialContext(context::Context::Background(), target);
      if (!s || !co_await EchoBytes(**s, 100)) co_return false;
      (*s)->Close();
    }
    co_return true;
  }(client, *rec, srv.echo));
  EXPECT_TRUE(ok);
  EXPECT_EQ(rec->addrs.size(), 2u);
  client.Stop();
}

TEST(MieruInterop, FlippedByteEndsTheConnectionsSessions) {
  PyServer srv({"--user", "alice:secret", "--flip"});
  REQUIRE_SERVER(srv);
  auto m = NewMieru(ServerOpt(srv, "MULTIPLEXING_HIGH"));
  ASSERT_TRUE(m);
  // The first data segment from the server (the SOCKS5 method reply) is damaged.
  auto r = runtime::RunSync(Dial(**m, Target(srv.echo)));
  ASSERT_FALSE(r);
  // The damage surfaces as the decryption error itself, inside the dial, because the reply belongs
  // to the dial's handshake.
  EXPECT_NE(r.error().Message().find("message authentication failed"), std::string::npos)
      << r.error().Message();
}

TEST(MieruLifecycle, StartFailsRetriesAndStops) {
  PyServer srv({"--user", "alice:secret"});
  REQUIRE_SERVER(srv);
  // A port with nothing behind it: every dial tries to start again.
  auto closed = Opt();
  closed.Port = 1;
  auto bad = NewMieru(closed);
  ASSERT_TRUE(bad);
  // The second round shows that a failed start is not remembered as a running client: it fails
  // with the start error again, not with a dial error.
  for (int i = 0; i < 2; ++i) {
    auto r = runtime::RunSync(Dial(**bad, Target(srv.echo)));
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start of the text, so this is a prefix test.
    EXPECT_EQ(r.error().Message().rfind("failed to start mieru client: ", 0), 0u)
        << r.error().Message();
    EXPECT_FALSE((*bad)->Client().IsRunning());
  }

  auto m = NewMieru(ServerOpt(srv));
  ASSERT_TRUE(m);
  auto r = runtime::RunSync(Dial(**m, Target(80, "example.com")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("dial to example.com:80 failed: ", 0), 0u)
      << r.error().Message();
  // A target that can't be reached is no reason to stop the client, which stays up for the next
  // dial.
  EXPECT_TRUE((*m)->Client().IsRunning());

  // Discarding the outbound stops its client: an open stream ends.
  auto c = runtime::RunSync(Dial(**m, Target(srv.echo)));
  ASSERT_TRUE(c);
  // Drops the last reference to the outbound while c is still open. The stream object stays
  // usable, and its read must return an error rather than wait.
  m->reset();
  auto rd = runtime::RunSync([](constant::Stream& s) -> Task<Result<std::size_t>> {
    std::byte b[16];
    co_return co_await s.Read(b);
  }(**c));
  EXPECT_FALSE(rd);
}

}  // namespace
}  // namespace veyra::adapter::outbound
