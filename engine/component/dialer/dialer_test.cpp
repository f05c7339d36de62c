/*
 * Exercises the dialing functions against real loopback sockets, swapping in fixed lookup answers
 * and, for the race between families, a dialer whose connects wait until the test lets them go.
 * The test bodies are plain blocking code: each coroutine is handed to the runtime and its result
 * awaited on the test thread. The settings under test are process-wide, so the fixture puts them
 * back after a test and the one test outside the fixture does so itself. Leaks are found by
 * comparing descriptor counts, which works only if what was opened in between has been destroyed
 * before the second count.
 */
#include "engine/component/dialer/dialer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <map>

#include "engine/common/net/endpoint.h"
#include "engine/common/net/signal.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/log/log.h"

namespace veyra::component::dialer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using context::Context;
using resolver::Addrs;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so it takes only valid address literals.
netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }

// Blocks the calling thread until the coroutine ends, so it belongs in the test thread and not
// inside another coroutine.
template <class T>
T Sync(asio::awaitable<T> t) {
  return runtime::RunSync(std::move(t));
}

// Counts directory entries, so the figure also includes ".", ".." and the descriptor that opendir
// itself holds. These extras are the same in each call, which makes the difference between two
// calls exact though the number itself is not.
int FdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// Answers names with fixed lists (one per family) and literals with themselves; records which
// lookup ran.
class FakeResolver : public resolver::Resolver {
 public:
  // `err` affects LookupIP alone; the two single-family lookups return their lists whatever it
  // holds.
  FakeResolver(Addrs v4, Addrs v6, Error err = {}) : v4_(v4), v6_(v6), err_(err) {}
  void ClearCache() override {}
  Task<Result<dnsmsg::Msg>> ExchangeContext(Context, dnsmsg::Msg) override {
    co_return Unexpected("unused");
  }
  bool Invalid() const override { return true; }
  // The order matters: the call is recorded first, a literal is answered even when an error is
  // set, and the error comes before the lists. Names get IPv4 addresses ahead of IPv6 ones.
  Task<Result<Addrs>> LookupIP(Context, std::string host) override {
    calls.push_back("ip");
    if (auto ip = netip::Addr::Parse(host)) co_return Addrs{*ip};
    if (!err_.IsNil()) co_return Unexpected(err_);
    Addrs all = v4_;
    all.insert(all.end(), v6_.begin(), v6_.end());
    co_return all;
  }
  // Ignores the host, so even a literal gets the fixed list here. An empty list is returned as a
  // success, which leaves it to the dialer to report that there is no address.
  Task<Result<Addrs>> LookupIPv4(Context, std::string) override {
    calls.push_back("ip4");
    co_return v4_;
  }
  Task<Result<Addrs>> LookupIPv6(Context, std::string) override {
    calls.push_back("ip6");
    co_return v6_;
  }
  void ResetConnection() override {}

  // Lookups in the order they ran; the tests compare it after the dial has returned.
  std::vector<std::string> calls;

 private:
  Addrs v4_, v6_;
  Error err_;
};

// A listener that never accepts: the kernel completes connects on its own.
struct Listener {
  // Port 0 lets the kernel pick a free port, read back through Port(). A fixed port is for opening
  // a second family on the number the first one got.
  explicit Listener(const char* ip, unsigned short port = 0)
      : acc(runtime::DefaultExecutor(), {asio::ip::make_address(ip), port}) {}
  unsigned short Port() const { return acc.local_endpoint().port(); }
  // True when a connection is waiting in the queue.
  bool Pending() {
    // Without this an empty queue would block accept4, and the test with it; now it fails at once
    // and Pending returns false.
    acc.native_non_blocking(true);
    // Accepting takes the connection out of the queue, so a second call reports the next one and
    // not the same one again.
    int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  tcp::acceptor acc;
};

std::string HostPort(const std::string& host, unsigned short port) {
  return netip::JoinHostPort(host, port);
}

// Brackets each test with known process-wide settings, so that the outcome doesn't depend on the
// order in which tests run.
class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lists contain ::1, and the dual-stack cases need that family to be usable; TearDown
    // switches it off again.
    resolver::SetIPv6Disabled(false);
    Sync([]() -> Task<void> { co_return; }());  // start the runtime before counting descriptors
  }
  void TearDown() override {
    resolver::SetIPv6Disabled(true);
    SetTcpConcurrent(false);
    GetIP4PEnable(false);
    SetDefaultInterface("");
  }
};

TEST_F(DialerTest, SerialTriesAddressesInResolverOrder) {
  auto r = std::make_shared<FakeResolver>(Addrs{IP("127.0.0.2"), IP("127.0.0.1")}, Addrs{});
  // Optional so that the listener can be closed halfway through the test while its port number
  // stays in use.
  std::optional<Listener> l(std::in_place, "127.0.0.1");
  auto port = l->Port();
  auto c = Sync(DialContext(Context(), "tcp4", HostPort("two.test", port), {WithResolver(r)}));
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->RemoteAddr()->String(), HostPort("127.0.0.1", port));
  EXPECT_EQ(r->calls, std::vector<std::string>{"ip4"});
  c->reset();
  // With the listener gone both addresses refuse, and the second dial has to report one line per
  // candidate, in resolver order.
  l.reset();
  auto e = Sync(DialContext(Context(), "tcp4", HostPort("two.test", port), {WithResolver(r)}));
  ASSERT_FALSE(e);
  auto p = std::to_string(port);
  EXPECT_EQ(e.error().String(), "dial tcp4 127.0.0.2:" + p +
                                    ": connection refused\ndial tcp4 127.0.0.1:" + p +
                                    ": connection refused");
}

// Each row stops at an earlier or later stage: network name, host and port split, lookup, then an
// empty answer. The last two rows expect the same error whether both families or only IPv4 were
// asked for.
TEST_F(DialerTest, FailuresBeforeAnyConnect) {
  auto ok = std::make_shared<FakeResolver>(Addrs{IP("127.0.0.1")}, Addrs{});
  auto none = std::make_shared<FakeResolver>(Addrs{}, Addrs{});
  auto bad = std::make_shared<FakeResolver>(Addrs{}, Addrs{}, Error::New("boom"));
  struct Case {
    const char* network;
    const char* address;
    resolver::ResolverPtr r;
    std::string want;
  } cases[] = {
      {"sctp", "a.test:80", ok, "invalided network stack"},
      {"tcp", "a.test", ok, "address a.test: missing port in address"},
      {"tcp", "a.test:80", bad, "dns resolve failed: boom"},
      {"tcp", "a.test:80", none, "no ip address"},
      {"tcp4", "a.test:80", none, "no ip address"},
  };
  for (const auto& c : cases) {
    auto e = Sync(DialContext(Context(), c.network, c.address, {WithResolver(c.r)}));
    ASSERT_FALSE(e) << c.network << " " << c.address;
    EXPECT_EQ(e.error().String(), c.want);
  }
}

// The network is plain "udp" and the name has addresses in both families, so the single "ip4"
// lookup can only come from the option.
TEST_F(DialerTest, SingleStackOptionForcesTheFamilyForUdp) {
  auto r = std::make_shared<FakeResolver>(Addrs{IP("127.0.0.1")}, Addrs{IP("::1")});
  asio::ip::udp::socket echo(runtime::DefaultExecutor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto c = Sync(DialContext(Context(), "udp", HostPort("dual.test", echo.local_endpoint().port()),
                            {WithResolver(r), WithOnlySingleStack(true)}));
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(r->calls, std::vector<std::string>{"ip4"});
  // The connection is passed as a parameter and not captured: parameters are kept in the coroutine
  // frame, while captures live in the lambda object and end with it.
  auto sent = Sync([](constant::Conn& c) -> Task<Result<std::size_t>> {
    co_return co_await c.Write(std::as_bytes(std::span("ping", 4)));
  }(**c));
  ASSERT_TRUE(sent);
  char buf[8];
  asio::ip::udp::endpoint from;
  // Blocks until the datagram arrives and fills `from` with its source, which must match the local
  // address the connection reports.
  auto n = echo.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), "ping");
  EXPECT_EQ(net::FromEndpoint(from).String(), constant::EndpointOf((*c)->LocalAddr())->String());
}

TEST_F(DialerTest, IP4PDestinationsCarryIPv4AndPort) {
  struct Case {
    const char* ip;
    const char* port;
    std::string want;
  } cases[] = {
      {"2001::1f90:c0a8:101", "443", "192.168.1.1:8080"},
      {"32.1.0.0", "80", "32.1.0.0:80"},  // IPv4 whose bytes look alike: unchanged
      {"2002::1f90:c0a8:101", "443", "[2002::1f90:c0a8:101]:443"},
  };
  for (const auto& c : cases) {
    auto [ip, port] = detail::LookupIP4P(IP(c.ip), c.port);
    EXPECT_EQ(netip::JoinHostPort(ip.String(), port), c.want);
  }

  Listener l("127.0.0.1");
  char dst[64];
  // Builds an address that leads back to the listener: its port in hex, then 7f00:1 for 127.0.0.1.
  std::snprintf(dst, sizeof dst, "2001::%x:7f00:1", l.Port());
  GetIP4PEnable(true);
  auto sub = log::Subscribe();
  // Port 9 is a decoy. The dial reaches the listener only if the port inside the address replaces
  // it.
  auto c = Sync(DialContext(Context(), "tcp", HostPort(dst, 9)));
  log::UnSubscribe(sub);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->RemoteAddr()->String(), HostPort("127.0.0.1", l.Port()));
  bool logged = false;
  // Drains what was queued during the dial and looks for the one message, since other events may
  // have been logged around it.
  while (auto ev = sub->TryReceive()) {
    if (ev->Payload == Sprintf("Convert IP4P address %s to 127.0.0.1:%d", dst, l.Port())) {
      logged = true;
      EXPECT_EQ(ev->LogLevel, log::LogLevel::Debug);
    }
  }
  EXPECT_TRUE(logged);
}

// Returns an empty string for an unbound socket: the buffer starts zeroed, and strnlen stops at
// the first zero byte or at the length the kernel wrote back.
std::string BoundDevice(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len);
  return std::string(name, strnlen(name, len));
}

TEST_F(DialerTest, InterfaceBinding) {
  Listener l("127.0.0.1");
  auto addr = HostPort("127.0.0.1", l.Port());
  // Taken with the listener already open, so its descriptor is in both counts.
  int before = FdCount();
  auto e = Sync(DialContext(Context(), "tcp", addr, {WithInterface("nope")}));
  ASSERT_FALSE(e);
  // Dual-stack racing wraps the family's failure.
  EXPECT_EQ(e.error().String(), "connect failed: interface not found");
  // The wrapped text must still match the underlying error, so callers can test for it without
  // parsing the message.
  EXPECT_TRUE(e.error().Is(iface::ErrIfaceNotFound()));
  EXPECT_FALSE(l.Pending());  // no socket was made, let alone connected
  EXPECT_EQ(FdCount(), before);

  // The interface must exist, but loopback is not global unicast: the socket stays unbound.
  auto c = Sync(DialContext(Context(), "tcp", addr, {WithInterface("lo")}));
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(BoundDevice((*c)->NativeHandle()), "");

  // Towards a global address the hook binds (the socket is only prepared, never connected).
  auto lo = iface::ResolveInterface("lo");
  ASSERT_TRUE(lo);
  auto bind = BindControl(*lo);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The hook reports success for a loopback address yet leaves the socket alone. The same
  // descriptor is then reused, so the binding seen at the end comes from the second call.
  ASSERT_TRUE(bind("tcp4", "127.0.0.1:80", fd));
  EXPECT_EQ(BoundDevice(fd), "");
  ASSERT_TRUE(bind("tcp4", "192.0.2.1:80", fd));
  EXPECT_EQ(BoundDevice(fd), "lo");
  close(fd);
}

// NewDialer copies the defaults into its options when it is made, whereas the free DialContext
// reads them at each dial. After the change to "nope" the first therefore still uses "lo" and the
// second fails.
TEST_F(DialerTest, DialerKeepsTheDefaultsOfItsMaking) {
  Listener l("127.0.0.1");
  auto addr = HostPort("127.0.0.1", l.Port());
  SetDefaultInterface("lo");
  Dialer d = NewDialer();
  SetDefaultInterface("nope");
  auto fresh = Sync(DialContext(Context(), "tcp4", addr));
  ASSERT_FALSE(fresh);
  // No "connect failed: " prefix here, unlike the "tcp" dial to a missing interface: "tcp4" has
  // one family and so no race to wrap the error.
  EXPECT_EQ(fresh.error().String(), "interface not found");
  auto kept = Sync(d.DialContext(Context(), "tcp", addr));
  EXPECT_TRUE(kept) << kept.error().String();

  // A loopback remote clears the interface for packet sockets; any other keeps it.
  Dialer nope = NewDialer({WithInterface("nope")});
  // Looking up "nope" would fail, so success shows that the interface was dropped before it was
  // resolved.
  auto pc = Sync(nope.ListenPacket(Context(), "udp", "", *netip::AddrPort::Parse("127.0.0.1:53")));
  EXPECT_TRUE(pc) << pc.error().String();
  auto bad = Sync(nope.ListenPacket(Context(), "udp", "", *netip::AddrPort::Parse("192.0.2.1:53")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "interface not found");
}

TEST_F(DialerTest, SocketOptionsReachTheSocket) {
  Listener l("127.0.0.1");
  // Zero is not handed to the kernel as it stands: the idle time read back below is 15 seconds.
  keepalive::SetKeepAliveIdle(0s);
  auto c = Sync(DialContext(Context(), "tcp", HostPort("127.0.0.1", l.Port()),
                            {WithRoutingMark(7), WithMPTCP(true)}));
  ASSERT_TRUE(c) << c.error().String();
  int fd = (*c)->NativeHandle();
  // Starts from -1, which none of the checks expects, so a failed getsockopt can't pass for a real
  // value.
  auto get = [fd](int level, int opt) {
    int v = -1;
    socklen_t n = sizeof v;
    getsockopt(fd, level, opt, &v, &n);
    return v;
  };
  int proto = get(SOL_SOCKET, SO_PROTOCOL);
  EXPECT_TRUE(proto == IPPROTO_TCP || proto == 262) << proto;  // MPTCP where the kernel has it
  // Setting a mark needs a privilege that ordinary users lack. The dial must succeed either way,
  // but the value is compared only when running as root.
  if (geteuid() == 0) {
    EXPECT_EQ(get(SOL_SOCKET, SO_MARK), 7);
  }
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

// Holds two connects pending, lets the context's deadline end the dial, and checks that the
// sockets of both attempts were closed by the time the dial returned.
TEST_F(DialerTest, CancelledDialLeaksNoSocket) {
  // A listener whose queue is full drops further SYNs, so those connects stay pending.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  // The bind used port 0; this writes the port the kernel chose into `sa`, which the fillers and
  // the dial then use.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  // On Linux a backlog of 0 still leaves room for one waiting connection, so the first filler to
  // complete makes the queue full.
  listen(lfd, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the connects beyond the first may never complete and would otherwise
    // hang the loop.
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  // The queue counts as full once a connection waits in it; on a busy machine the fillers'
  // handshakes may still be under way (a SYN seen then is answered with a cookie).
  pollfd ready{lfd, POLLIN, 0};
  // Waits up to five seconds for a connection to become acceptable, which is the sign that the
  // queue is full. Nothing accepts it, so the queue stays full.
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  auto port = ntohs(sa.sin_port);
  // Listing the address twice gives the parallel dial two candidates, neither of which can finish.
  auto r = std::make_shared<FakeResolver>(Addrs{IP("127.0.0.1"), IP("127.0.0.1")}, Addrs{});
  SetTcpConcurrent(true);
  // Counted after the listener and the fillers are open; they are closed only after the second
  // count.
  int before = FdCount();
  auto [ctx, cancel] = context::WithTimeout(Context(), 200ms);
  auto e = Sync(DialContext(ctx, "tcp4", HostPort("full.test", port), {WithResolver(r)}));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrDeadlineExceeded())) << e.error().String();
  EXPECT_EQ(FdCount(), before);
  for (int f : fillers) close(f);
  close(lfd);
}

// Dials for real once the gate of the address's family opens (or fails it); counts the
// connections it made and those destroyed since.
class GatedDialer : public NetDialer {
 public:
  // kOpen makes the real connect, kHeld waits for a change, and kFail returns an error without
  // making a socket.
  enum Mode { kOpen, kHeld, kFail };
  struct Gate {
    // Atomic because the test thread changes it while a dial on the runtime reads it.
    std::atomic<int> mode{kHeld};
    std::shared_ptr<net::Signal> signal;
    // Stores the mode before notifying, so a dial that wakes up finds the new value when it checks
    // again.
    void Set(Mode m) {
      mode = m;
      signal->Notify();
    }
  };

  GatedDialer() {
    for (auto* g : {&v4, &v6})
      g->signal = std::make_shared<net::Signal>(runtime::DefaultExecutor());
  }

  // Picks the gate by the address's family, waits while it is held, then connects or fails. The
  // context is not consulted during the wait, so a dial that has lost the race stays parked until
  // the test moves its gate. The mode is read again after each wake-up, since only its value
  // decides whether to go on.
  Task<Result<ConnPtr>> DialContext(Context ctx, std::string network,
                                    std::string address) override {
    auto ap = *netip::AddrPort::Parse(address);
    Gate& g = ap.addr().Is4() ? v4 : v6;
    while (g.mode == kHeld) co_await g.signal->Wait(constant::Deadline());
    // The result for a failing gate; an open one overwrites it.
    Result<ConnPtr> c = Unexpected("gate failed " + address);
    if (g.mode == kOpen) c = co_await PlatformDialer().DialContext(ctx, network, address);
    if (c) {
      *c = std::make_unique<Tracked>(std::move(*c), this);
      Bump(made);
      // Runs before the result is returned, so a trigger can move the other family's gate before
      // the race has heard of this connection.
      if (onConnected) onConnected(ap.addr().Is4());
    }
    // Counted last: once `finished` reaches the expected number, `made` already includes those
    // dials' connections.
    Bump(finished);
    co_return c;
  }

  // Waits until `dials` dials finished and every connection made is gone again.
  bool Settled(int dials) {
    // False after five seconds. The number of dials must match exactly, while `made` may be lower,
    // as a failed dial creates no connection.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return finished == dials && destroyed == made; });
  }

  Gate v4, v6;
  // Gets true for IPv4. Must be set before the dial starts, as the dialing coroutine reads it
  // without a lock.
  std::function<void(bool v4)> onConnected;

 private:
  struct Tracked : net::ConnWrapper {
    Tracked(ConnPtr c, GatedDialer* d) : ConnWrapper(std::move(c)), d(d) {}
    ~Tracked() override {
      // Closes the real connection before it is counted as destroyed. Left to the base class, the
      // close would come after the count, and a descriptor count taken right after Settled could
      // still see the socket.
      up_.reset();
      d->Bump(d->destroyed);
    }
    int NativeHandle() override { return up_->NativeHandle(); }
    GatedDialer* d;
  };
  // Notifies with the lock held, so Settled cannot return while the condition variable is still in
  // use here.
  void Bump(int& n) {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`, as dials and destructors may run on different threads from the waiting test.
  int made = 0, finished = 0, destroyed = 0;
};

// Runs each case with fresh gates and checks both which family won and whether the win came before
// or after 300 ms. With IPv4 preferred and held, for example, IPv6 connects at once but must be
// kept back until the tick, unless IPv4 fails or connects first.
TEST_F(DialerTest, DualStackRace) {
  using M = GatedDialer::Mode;
  // What happens to the IPv4 gate once IPv6 has connected: nothing, it opens, or it fails.
  enum Trigger { kNone, kOpenV4AfterV6, kFailV4AfterV6 };
  struct Case {
    const char* name;
    int prefer;
    bool concurrent;
    M v4, v6;
    Trigger trigger;
    bool wantV4;
    bool afterTick;  // the winner comes at the first 300 ms tick, not before
  } cases[] = {
      {"no preference: first to connect wins", 0, false, M::kOpen, M::kHeld, kNone, true, false},
      {"no preference, IPv6 first", 0, false, M::kHeld, M::kOpen, kNone, false, false},
      {"prefer 4, IPv4 pending: IPv6 at the tick", 4, false, M::kHeld, M::kOpen, kNone, false,
       true},
      {"prefer 4, IPv4 fails early: IPv6 at once", 4, false, M::kHeld, M::kOpen, kFailV4AfterV6,
       false, false},
      {"prefer 4, IPv4 connects before the tick", 4, false, M::kHeld, M::kOpen, kOpenV4AfterV6,
       true, false},
      {"prefer 6, IPv6 pending: IPv4 at the tick", 6, false, M::kOpen, M::kHeld, kNone, true, true},
      {"concurrent, no preference: one parallel dial", 0, true, M::kHeld, M::kOpen, kNone, false,
       false},
      {"concurrent, prefer 4", 4, true, M::kHeld, M::kOpen, kNone, false, true},
  };
  Listener l6("::1");
  // Takes the port the IPv6 listener was given, because one host:port has to work for both
  // families.
  Listener l4("127.0.0.1", l6.Port());
  auto r = std::make_shared<FakeResolver>(Addrs{IP("127.0.0.1")}, Addrs{IP("::1")});
  int before = FdCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTcpConcurrent(c.concurrent);
    auto g = std::make_shared<GatedDialer>();
    g->v4.mode = c.v4;
    g->v6.mode = c.v6;
    // The callback is stored inside the dialer, so it captures a raw pointer; a shared one would
    // keep the dialer alive through itself.
    if (c.trigger != kNone)
      g->onConnected = [g = g.get(), t = c.trigger](bool v4) {
        if (!v4) g->v4.Set(t == kOpenV4AfterV6 ? M::kOpen : M::kFail);
      };
    std::vector<Option> opts{WithResolver(r), WithNetDialer(g)};
    if (c.prefer == 4) opts.push_back(WithPreferIPv4());
    if (c.prefer == 6) opts.push_back(WithPreferIPv6());
    auto start = std::chrono::steady_clock::now();
    auto conn = Sync(DialContext(Context(), "tcp", HostPort("dual.test", l6.Port()), opts));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(conn) << conn.error().String();
    auto remote = constant::EndpointOf((*conn)->RemoteAddr());
    EXPECT_EQ(remote->addr().Is4(), c.wantV4) << remote->String();
    if (c.afterTick) {
      EXPECT_GE(took, kFallbackPeriod);
    } else {
      EXPECT_LT(took, kFallbackPeriod);
    }
    // Let the loser finish: its late success is closed by its own task.
    g->v4.Set(g->v4.mode == M::kHeld ? M::kOpen : M(g->v4.mode.load()));
    // Only a held gate is changed; one that is open or failing is set to its own value. Without
    // this the parked loser would never finish.
    g->v6.Set(g->v6.mode == M::kHeld ? M::kOpen : M(g->v6.mode.load()));
    // The winner has to go too, or `destroyed` would stay one below `made` and Settled would time
    // out.
    conn->reset();
    // Two dials, one per family. Where IPv4 fails, two finish but only one connection is made and
    // destroyed.
    EXPECT_TRUE(g->Settled(2));
    EXPECT_EQ(FdCount(), before);
  }
}

TEST_F(DialerTest, DualStackErrorsPutThePreferredFamilyFirst) {
  int port;
  {
    // Both listeners exist just long enough to find a port number free in both families; after the
    // block that port refuses on each.
    Listener l6("::1");
    Listener l4("127.0.0.1", l6.Port());
    port = l6.Port();
  }
  auto r = std::make_shared<FakeResolver>(Addrs{IP("127.0.0.1")}, Addrs{IP("::1")});
  auto p = std::to_string(port);
  auto e = Sync(DialContext(Context(), "tcp", HostPort("dual.test", port),
                            {WithResolver(r), WithPreferIPv6()}));
  ASSERT_FALSE(e);
  // Each family's failure carries its own prefix, and IPv6 leads although the resolver lists IPv4
  // first.
  EXPECT_EQ(e.error().String(), "connect failed: dial tcp [::1]:" + p +
                                    ": connection refused\nconnect failed: dial tcp 127.0.0.1:" +
                                    p + ": connection refused");
}

// A network with a family suffix decides by itself; plain "tcp" or "udp" follows the destination,
// and falls to IPv4 when there is none. The port is passed through to the result.
TEST_F(DialerTest, LocalAddressOfAnInterface) {
  struct Case {
    const char* name;
    const char* network;
    const char* dst;
    std::string want;
  } cases[] = {
      {"lo", "tcp4", "", "127.0.0.1:7000"},        {"lo", "udp6", "", "[::1]:7000"},
      {"lo", "tcp", "::1", "[::1]:7000"},  // by the destination's family
      {"lo", "udp", "", "127.0.0.1:7000"},         {"lo", "sctp", "", "addr not found"},
      {"nope", "tcp4", "", "interface not found"},
  };
  for (const auto& c : cases) {
    // An empty string stands for no destination and becomes a default-constructed address, since
    // IP() accepts only valid literals.
    netip::Addr dst = *c.dst ? IP(c.dst) : netip::Addr();
    auto r = LookupLocalAddrFromIfaceName(c.name, c.network, dst, 7000);
    EXPECT_EQ(r ? r->String() : r.error().String(), c.want) << c.name << " " << c.network;
  }
}

TEST_F(DialerTest, DualStackPacketSocketReachesIPv4) {
  asio::ip::udp::socket peer(runtime::DefaultExecutor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto peerAddr = constant::MakeUDPAddr(net::FromEndpoint(peer.local_endpoint()));
  auto pc = Sync(ListenPacket(Context(), "udp", "", {}));
  ASSERT_TRUE(pc) << pc.error().String();
  auto& c = **pc;
  auto w = Sync(c.WriteTo(std::as_bytes(std::span("hi", 2)), peerAddr));
  ASSERT_TRUE(w) << w.error().String();
  char buf[8];
  asio::ip::udp::endpoint from;
  // `from` is the packet socket's address as the peer sees it, and the replies below go there.
  auto n = peer.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), "hi");
  peer.send_to(asio::buffer("back", 4), from);
  std::byte in[8];
  auto r = Sync(c.ReadFrom(in));
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->second->String(), peerAddr->String());  // unmapped
  // A read deadline ends the wait and loses nothing.
  c.SetReadDeadline(constant::DeadlineClock::now() + 20ms);
  auto late = Sync(c.ReadFrom(in));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrTimeout()));
  // Clears the deadline; the one that has passed would otherwise end the next read too.
  c.SetReadDeadline({});
  peer.send_to(asio::buffer("again", 5), from);
  auto again = Sync(c.ReadFrom(in));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, 5u);
}

// On a connection's own context a packet read keeps one armed timer across reads and deadline
// changes: a deadline that passes ends the read, a later one keeps it waiting past the first,
// an earlier one reaches it at once.
TEST_F(DialerTest, PacketReadDeadlinesOnAConnectionContext) {
  asio::ip::udp::socket peer(runtime::DefaultExecutor(), {asio::ip::make_address("127.0.0.1"), 0});
  // The body returns a message instead of using ASSERT macros, because those expand to a plain
  // return, which a coroutine does not allow. An empty string means success.
  auto failure = runtime::RunSync(
      [](asio::ip::udp::socket& peer) -> Task<std::string> {
        using namespace asio::experimental::awaitable_operators;
        using Clock = constant::DeadlineClock;
        auto sleep = [](Clock::duration d) -> Task<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, d);
          co_await t.async_wait(asio::use_awaitable);
        };
        auto pc = co_await ListenPacket(Context(), "udp4", "", {});
        if (!pc) co_return "listen: " + pc.error().String();
        auto& c = **pc;
        // The address is asked of the socket, as none was given when it was opened.
        auto to = net::ToEndpoint<asio::ip::udp::endpoint>(*constant::EndpointOf(c.LocalAddr()));
        std::byte in[16];
        c.SetReadDeadline(Clock::now() + 20ms);
        auto r = co_await c.ReadFrom(in);
        if (r || !r.error().Is(ErrTimeout())) co_return "a passed deadline did not end the read";
        c.SetReadDeadline(Clock::now() + 20ms);
        // Moves the 20 ms deadline to an hour after 5 ms and sends at about 65 ms. A read still
        // bound to the first deadline would have timed out long before the datagram.
        auto later = [&]() -> Task<void> {
          co_await sleep(5ms);
          c.SetReadDeadline(Clock::now() + 1h);
          co_await sleep(60ms);
          peer.send_to(asio::buffer("late", 4), to);
        };
        // Runs both coroutines together, the read starting first. The sleeper returns nothing, so
        // the combined result is that of the read alone.
        auto got = co_await (c.ReadFrom(in) && later());
        if (!got || got->first != 4) co_return "a later deadline did not keep the read waiting";
        auto earlier = [&]() -> Task<void> {
          co_await sleep(5ms);
          c.SetReadDeadline(Clock::now());
        };
        // Three seconds is the fallback: a read that missed the change would time out then with
        // the same error, so the check on elapsed time under two seconds tells the cases apart.
        c.SetReadDeadline(Clock::now() + 3s);
        auto start = Clock::now();
        auto cut = co_await (c.ReadFrom(in) && earlier());
        if (cut || !cut.error().Is(ErrTimeout()) || Clock::now() - start > 2s)
          co_return "an earlier deadline did not reach the pending read";
        co_return "";
      }(peer),
      runtime::ConnectionExecutor());
  EXPECT_EQ(failure, "");
}

TEST_F(DialerTest, CloseEndsAPendingPacketRead) {
  // An unconnected UDP socket: shutdown alone does not wake a receive waiting on it.
  for (const char* network : {"udp", "udp4"}) {
    SCOPED_TRACE(network);
    auto pc = Sync(ListenPacket(Context(), network, "", {}));
    ASSERT_TRUE(pc) << pc.error().String();
    auto* c = pc->get();
    auto r =
        Sync([](constant::PacketConn* c) -> Task<Result<std::pair<std::size_t, constant::Addr>>> {
          using namespace asio::experimental::awaitable_operators;
          std::byte in[8];
          auto closer = [](constant::PacketConn* c) -> Task<void> {
            // Let the read start waiting first.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            c->Close();
          };
          // The read is started first and suspends; the closer gives up its turn once through the
          // post before closing, so Close meets a read that is already waiting.
          co_return co_await (c->ReadFrom(in) && closer(c));
        }(c));
    ASSERT_FALSE(r);
    // The read must report the close itself and not a timeout or a raw socket error.
    EXPECT_TRUE(r.error().Is(ErrNetClosing())) << r.error().String();
  }
}

TEST_F(DialerTest, ConcurrencySwitch) {
  EXPECT_FALSE(GetTcpConcurrent());
  SetTcpConcurrent(true);
  EXPECT_TRUE(GetTcpConcurrent());
}

}  // namespace
}  // namespace veyra::component::dialer

namespace veyra::component::dialer {
namespace {

// Not part of the fixture, so it sets the name to empty at the start and again at the end; other
// tests dial with whatever default is left.
TEST(DefaultInterface, SwapAndCompareAndSet) {
  SetDefaultInterface("");
  EXPECT_EQ(SwapDefaultInterface("eth0"), "");
  EXPECT_EQ(SwapDefaultInterface("eth1"), "eth0");
  // Set only while empty: a name found earlier (or configured) is kept.
  EXPECT_FALSE(CompareAndSwapDefaultInterface("", "<invalid>"));
  EXPECT_EQ(DefaultInterface(), "eth1");
  SetDefaultInterface("");
  EXPECT_TRUE(CompareAndSwapDefaultInterface("", "<invalid>"));
  EXPECT_EQ(DefaultInterface(), "<invalid>");
  SetDefaultInterface("");
}

}  // namespace
}  // namespace veyra::component::dialer
