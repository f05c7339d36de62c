/*
 * Checks the source filters, the record builders and the listeners, the last over real loopback
 * sockets. The filter tests change process-wide prefix lists, so they set what they need and empty
 * the lists at the end to stay independent of test order. In the sharded test one accept coroutine
 * per shard runs on that shard's context and reports through a shared Accepted and a promise,
 * while the test thread connects the clients and waits.
 */
#include "engine/adapter/inbound/inbound.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/test_util.h"
#include "engine/common/runtime/runtime.h"

namespace veyra::adapter::inbound {
namespace {

using constant::MakeTCPAddr;

// The parse result is dereferenced unchecked, so pass only valid "ip:port" literals, with IPv6 in
// brackets.
constant::Addr Tcp(std::string_view s) { return MakeTCPAddr(*netip::AddrPort::Parse(s)); }

std::vector<netip::Prefix> Prefixes(std::initializer_list<const char*> l) {
  std::vector<netip::Prefix> out;
  for (auto* p : l) out.push_back(*netip::Prefix::Parse(p));
  return out;
}

// Takes ints so that characters, small numbers and 0xff can be mixed in one list without casts.
std::vector<std::byte> B(std::initializer_list<int> l) {
  std::vector<std::byte> v;
  for (int x : l) v.push_back(std::byte(x));
  return v;
}

TEST(LanFilter, AllowedMinusDisallowed) {
  SetAllowedIPs({});
  SetDisAllowedIPs({});
  // An empty allowed list admits nobody, loopback included.
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Tcp("127.0.0.1:1")));
  // Both families are opened, so the refusals below come from the disallowed list or from an
  // address without an IP.
  SetAllowedIPs(Prefixes({"0.0.0.0/0", "::/0"}));
  SetDisAllowedIPs(Prefixes({"192.168.1.5/32"}));
  struct {
    const char* addr;
    bool may;
  } cases[] = {
      {"192.168.1.4:1000", true},
      {"192.168.1.5:1000", false},
      {"[::ffff:192.168.1.5]:1000", false},
      {"[::1]:1", true},
  };
  for (auto& c : cases) EXPECT_EQ(IsRemoteAddrDisAllowed(Tcp(c.addr)), c.may) << c.addr;
  // Null and the name "x:1" yield no source IP, and are refused even though the allowed list
  // covers everything.
  EXPECT_FALSE(IsRemoteAddrDisAllowed(nullptr));
  EXPECT_FALSE(IsRemoteAddrDisAllowed(std::make_shared<constant::TextAddr>("tcp", "x:1")));
  SetAllowedIPs({});
  SetDisAllowedIPs({});
}

TEST(SkipAuth, MappedSourceMatchesV4Prefix) {
  SetSkipAuthPrefixes(Prefixes({"127.0.0.0/8"}));
  EXPECT_TRUE(SkipAuthRemoteAddr(Tcp("[::ffff:127.0.0.1]:5")));
  EXPECT_FALSE(SkipAuthRemoteAddr(Tcp("10.0.0.1:5")));
  SetSkipAuthPrefixes({});
  // With the list emptied even loopback has to log in.
  EXPECT_FALSE(SkipAuthRemoteAddr(Tcp("127.0.0.1:5")));
}

TEST(Records, SocksTargets) {
  constant::Metadata m;
  // Type 3, then length 12, which counts the trailing dot that the parser strips; 0, 80 is the
  // port.
  ParseSocksAddr(B({3, 12, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', '.', 0, 80}), m);
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 80);
  constant::Metadata v6;
  ParseSocksAddr(B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 1, 187}), v6);
  EXPECT_EQ(v6.DstIP.String(), "10.0.0.1");
  EXPECT_EQ(v6.DstPort, 443);
  constant::Metadata none;
  // 9 is no known address type, so the record gets no destination and is not valid.
  ParseSocksAddr(B({9, 1, 2}), none);
  EXPECT_FALSE(none.Valid());
}

TEST(Records, HTTPAuthority) {
  constant::Metadata m;
  // Without a port the default of 80 applies, and the unbracketed literal lands in both Host and
  // DstIP.
  ParseHTTPAddr("[2001:db8::1]", m);
  EXPECT_EQ(m.Host, "2001:db8::1");
  EXPECT_EQ(m.DstIP.String(), "2001:db8::1");
  EXPECT_EQ(m.DstPort, 80);
  constant::Metadata n;
  // A port is present but is not a number, so it becomes 0 and the default is not used.
  ParseHTTPAddr("example.com.:x", n);
  EXPECT_EQ(n.Host, "example.com");
  EXPECT_EQ(n.DstPort, 0);
}

TEST(Records, NewSocketAdditionsInOrder) {
  net::testing::FakeStream s;
  auto m = NewSocket(B({1, 1, 2, 3, 4, 0, 80}), s, constant::Type::SOCKS5,
                     {WithInName("mixed"), WithInName("other"), WithInUser("u")});
  EXPECT_EQ(m->InName, "other");
  EXPECT_EQ(m->InUser, "u");
  EXPECT_EQ(m->DstIP.String(), "1.2.3.4");
  EXPECT_EQ(m->Type, constant::Type::SOCKS5);
  // Source of a name: record unchanged.
  constant::Metadata r;
  WithSrcAddr(Tcp("[::ffff:1.2.3.4]:9"))(r);
  EXPECT_EQ(r.SrcIP.String(), "1.2.3.4");
  EXPECT_EQ(r.SrcPort, 9);
}

TEST(Listen, PreResolve) {
  // The network picks the loopback family: tcp gives IPv4, tcp6 gives IPv6.
  EXPECT_EQ(*PreResolve("tcp", "localhost:7890"), "127.0.0.1:7890");
  EXPECT_EQ(*PreResolve("tcp6", "localhost:7890"), "[::1]:7890");
  // An empty host is passed through as it is, and so is any address on the unix network, even one
  // that looks like host:port.
  EXPECT_EQ(*PreResolve("tcp", ":7890"), ":7890");
  EXPECT_EQ(*PreResolve("unix", "a.b:1"), "a.b:1");
  // Names other than localhost are not looked up: example.com is an error that quotes the address.
  auto bad = PreResolve("tcp", "example.com:7890");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid network address: example.com:7890");
}

TEST(Listen, OpensOnLoopbackAndAccepts) {
  EXPECT_FALSE(Tfo());
  auto l = Listen("tcp", "localhost:0");
  ASSERT_TRUE(l) << l.error().Message();
  // Port 0 lets the kernel choose, so only the start of the text can be compared; rfind with
  // position 0 is a "starts with" test.
  EXPECT_EQ((*l)->Addr()->String().rfind("127.0.0.1:", 0), 0u);
  auto p = ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(p);
  // An accepted connection carries the keep-alive options the listening socket was given.
  auto ap = *netip::AddrPort::Parse((*l)->Addr()->String());
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen backlog, so this blocking connect returns
  // before Accept is called and one thread can play both sides.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto accepted = runtime::RunSync((*l)->Accept(), (*l)->GetExecutor());
  ::close(client);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  int fd = (*accepted)->NativeHandle(), on = 0, idle = 0;
  socklen_t len = sizeof on;
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(on, 1);
  // TCP_KEEPIDLE is in seconds: probing starts after 15 seconds of silence.
  EXPECT_EQ(idle, 15);
  (*l)->Close();
  // After Close, Accept has to come back with an error rather than wait for a client.
  auto r = runtime::RunSync((*l)->Accept(), (*l)->GetExecutor());
  EXPECT_FALSE(r);
}

// The caller owns the returned descriptor and closes it; -1 means the connection failed.
int ConnectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Shared by the accept loops of all shards, which may run in parallel: the counters are atomic and
// `peers` needs `mu`. A connection adds one to `wrong` however many checks it fails.
struct Accepted {
  std::atomic<int> count{0}, wrong{0};
  std::mutex mu;
  std::set<std::string> peers;  // the connections' remote addresses
};

// Accepts on shard `i` until the listener closes; each connection must run on that shard's
// context, carry TCP_NODELAY from the listening socket and come non-blocking and close-on-exec
// (the engine's reads and writes are its own system calls: a blocking one would stall the thread).
constant::Task<void> AcceptAll(TcpListenerPtr l, std::size_t i, Accepted* got, int want,
                               std::promise<void>* all) {
  for (;;) {
    auto c = co_await l->AcceptShard(i);
    // An error means the listener was closed, and is the loop's only way out.
    if (!c) co_return;
    const int fd = (*c)->NativeHandle();
    int on = 0;
    socklen_t len = sizeof on;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
    const bool nonBlocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    const bool cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    if (!((*c)->GetExecutor() == l->ShardExecutor(i)) || on != 1 || !nonBlocking || !cloexec)
      got->wrong.fetch_add(1);
    {
      std::lock_guard lock(got->mu);
      got->peers.insert((*c)->RemoteAddr()->String());
    }
    // Counted last, so once the promise is set all checks and peer entries are in. fetch_add
    // returns the old value, so with 64 wanted only the call that sees 63 sets the promise;
    // setting it twice would throw.
    if (got->count.fetch_add(1) + 1 == want) all->set_value();
  }
}

// A client's local address is what the server sees as its peer, so these strings can be compared
// with `peers`. The IP is fixed because the clients connect over loopback.
std::string LocalAddrOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

TEST(Listen, ShardedAcceptsOnEveryContextAndKeepsTheAddressExclusive) {
  auto l = ListenSharded("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  auto contexts = runtime::ConnectionExecutors();
  EXPECT_EQ((*l)->Shards(), contexts.size());
  // With a single context the test would show nothing about sharding, so it insists on at least
  // two.
  EXPECT_GT((*l)->Shards(), 1u);
  for (std::size_t i = 0; i < (*l)->Shards(); ++i)
    EXPECT_TRUE((*l)->ShardExecutor(i) == contexts[i]);
  const std::string addr = (*l)->Addr()->String();
  // The first shard is bound without SO_REUSEPORT: the address stays in use for anyone else.
  for (auto again : {Listen("tcp", addr), ListenSharded("tcp", addr)}) {
    ASSERT_FALSE(again);
    // The first letter is left out so that "Already" and "already" both match.
    EXPECT_NE(again.error().Message().find("lready in use"), std::string::npos)
        << again.error().Message();
  }

  constexpr int kClients = 64;
  Accepted got;
  std::promise<void> all;
  auto port = netip::AddrPort::Parse(addr)->port();
  std::vector<int> clients;
  std::set<std::string> want;
  // Half wait in the backlog before the accept loops start, half come while they wait.
  for (int i = 0; i < kClients; ++i) {
    // At i = 32 the first 32 clients are already connected but not accepted; the loops start now
    // and must pick those up as well as the later 32.
    if (i == kClients / 2)
      for (std::size_t s = 0; s < (*l)->Shards(); ++s)
        runtime::Spawn((*l)->ShardExecutor(s), AcceptAll(*l, s, &got, kClients, &all),
                       "test accept");
    clients.push_back(ConnectLoopback(port));
    ASSERT_GE(clients.back(), 0);
    want.insert(LocalAddrOf(clients.back()));
  }
  // Every connection is taken, whichever shard the kernel gave it to, with its peer's address.
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.count.load(), kClients);
  EXPECT_EQ(got.wrong.load(), 0);
  {
    std::lock_guard lock(got.mu);
    // Comparing sets shows that no connection was lost or taken twice, which the count alone would
    // not.
    EXPECT_EQ(got.peers, want);
  }
  for (int fd : clients) ::close(fd);
  (*l)->Close();
  // Closed: the address is free again at once.
  auto next = Listen("tcp", addr);
  EXPECT_TRUE(next) << next.error().Message();
}

}  // namespace
}  // namespace veyra::adapter::inbound
