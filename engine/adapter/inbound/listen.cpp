/*
 * Opens TCP and UDP sockets on literal addresses and wraps them as listeners, packet connections
 * or a bare descriptor. The openers share one path: PreResolve replaces localhost, IsNetwork
 * rejects a network of the wrong kind, BindAddr yields the address and family, and the socket is
 * then created, configured and bound. ListenContext and ListenSharded apply the process-wide
 * options under a shared lock that the setters take exclusively, while ListenControl runs the
 * caller's hook instead. Closing a TCP listener takes two steps, a shutdown on the calling thread
 * and an acceptor close posted to the executor that accepts. TLS is a decorator over whichever
 * listener it is given.
 */
#include "engine/adapter/inbound/listen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <shared_mutex>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/endpoint.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/dialer/platform.h"
#include "engine/component/keepalive/keepalive.h"
#include "engine/constant/addr.h"

namespace veyra::adapter::inbound {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace keepalive = component::keepalive;

namespace {

// Guarded by `mu`: openers hold it shared while they read the options, setters and the keep-alive
// callback hold it exclusively. The values are read while a socket is being opened, so a change
// reaches later listeners and leaves open ones as they are.
struct ListenConfig {
  std::shared_mutex mu;
  bool tfo = false;
  std::optional<bool> mptcp;  // unset: the platform's default (off)
  keepalive::Settings keepAlive;
};

// Built on first use and never deleted, so the pointer captured by the keep-alive callback stays
// valid until the process ends. It does not lock anything itself: callers take `mu` around their
// access.
ListenConfig& Config() {
  static ListenConfig* c = [] {
    auto* lc = new ListenConfig;
    // The initial fill needs no lock, since no other thread can get the object before the static
    // is initialised. The callback registered next refills the same settings whenever keep-alive
    // changes.
    keepalive::SetNetListenConfig(lc->keepAlive);
    keepalive::KeepAliveChanged().Register([lc](bool) {
      std::unique_lock lock(lc->mu);
      keepalive::SetNetListenConfig(lc->keepAlive);
    });
    return lc;
  }();
  return *c;
}

// Must be called right after the failing system call, before another call can overwrite errno. In
// a return statement the text is built before the Fd guard's destructor runs close.
Error Errno() { return Error::New(std::strerror(errno)); }

// Owns a descriptor while a socket is being set up, so each early error return closes it. Release
// hands it on and leaves -1 behind, which the destructor ignores.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

bool IsNetwork(const std::string& n, std::initializer_list<const char*> list) {
  for (const char* x : list)
    if (n == x) return true;
  return false;
}

// The address to bind: an empty host means every address (dual stack for "tcp"/"udp").
Result<std::pair<netip::AddrPort, bool>> BindAddr(const std::string& network,
                                                  const std::string& address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) return Unexpected(hp.error());
  auto [host, portText] = *hp;
  unsigned port = 0;
  if (!portText.empty()) {
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Three ways to fail: no number or one too big for unsigned (ec is set), trailing characters
    // ("80x" stops before the end), and a number that parses but is no port (70000).
    if (ec != std::errc() || p != portText.data() + portText.size() || port > 65535)
      return Unexpected(Errorf("listen %s: address %s: invalid port", network, address));
  }
  // Reads the last character, so the network must not be empty; callers run IsNetwork first.
  // "tcp4" and "udp4" end in '4', "tcp6" and "udp6" in '6', and plain "tcp" and "udp" set neither
  // flag.
  bool v4Only = network.back() == '4', v6Only = network.back() == '6';
  if (host.empty()) {
    auto any = v4Only ? netip::Addr::IPv4Unspecified() : netip::Addr::IPv6Unspecified();
    return std::pair{netip::AddrPort(any, static_cast<std::uint16_t>(port)), v6Only};
  }
  auto ip = netip::Addr::Parse(host);
  if (!ip) return Unexpected(Errorf("invalid network address: %s", address));
  auto a = ip->Unmap();
  if ((v4Only && !a.Is4()) || (v6Only && a.Is4()))
    return Unexpected(Errorf("listen %s %s: address family mismatch", network, address));
  return std::pair{netip::AddrPort(a, static_cast<std::uint16_t>(port)), a.Is6()};
}

// The length returned is that of the family's own structure, not of the storage, and is what bind
// expects. Ports are converted to network byte order here; address bytes are copied as they are,
// already in that order.
std::pair<sockaddr_storage, socklen_t> ToSockaddr(const netip::AddrPort& ap) {
  sockaddr_storage ss{};
  if (ap.addr().Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ap.port());
    auto b = ap.addr().As4();
    std::memcpy(&s->sin_addr, b.data(), 4);
    return {ss, sizeof(sockaddr_in)};
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(ap.port());
  std::memcpy(&s->sin6_addr, ap.addr().As16().data(), 16);
  return {ss, sizeof(sockaddr_in6)};
}

// A single accepting socket whose acceptor is used on a strand. It must be owned by a shared_ptr,
// because Close calls shared_from_this.
class TcpListenerImpl final : public TcpListener,
                              public std::enable_shared_from_this<TcpListenerImpl> {
 public:
  // Takes ownership of `fd`, which must already be bound and listening; `v6` must match its
  // family. `fd_` is only a copy of the number, kept so that Close can shut the socket down
  // without touching the acceptor from another thread.
  TcpListenerImpl(asio::any_io_executor strand, int fd, bool v6)
      : strand_(strand), acc_(strand, v6 ? tcp::v6() : tcp::v4(), fd), fd_(fd) {
    // Asks the socket rather than reusing the requested address, so a listen on port 0 reports the
    // port the kernel chose.
    auto ep = acc_.local_endpoint();
    auto ip = netip::Addr::Parse(ep.address().to_string());
    addr_ = constant::MakeTCPAddr(netip::AddrPort(ip ? *ip : netip::Addr(), ep.port()));
  }
  ~TcpListenerImpl() override {
    boost::system::error_code ec;
    // The error_code overload keeps a failed close from throwing out of a destructor.
    acc_.close(ec);
  }

  constant::Task<Result<constant::StreamPtr>> Accept() override {
    // Every connection runs on one of the single-threaded contexts (one thread: no strand
    // needed); the acceptor stays on the listener's strand.
    auto [ec, sock] = co_await acc_.async_accept(runtime::ConnectionExecutor(),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(Error::New(ec.message()));
    co_return std::make_unique<net::TcpConn>(std::move(sock));
  }

  void Close() override {
    // Stops listening at once, so the caller may bind the address again before the strand
    // runs the close below (the socket has SO_REUSEADDR; a pending accept wakes with an error).
    ::shutdown(fd_, SHUT_RDWR);
    // The acceptor is not thread-safe, so its close is queued behind other work on the strand. The
    // captured `self` keeps the listener alive until then, even if the caller drops its last
    // reference right after Close.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acc_.close(ec);
    });
  }
  constant::Addr Addr() const override { return addr_; }
  constant::Executor GetExecutor() override { return strand_; }

 private:
  asio::any_io_executor strand_;
  tcp::acceptor acc_;
  int fd_;
  constant::Addr addr_;
};

}  // namespace

Result<std::string> PreResolve(const std::string& network, const std::string& address) {
  if (!IsNetwork(network, {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "ip", "ip4", "ip6"}))
    return address;
  auto hp = netip::SplitHostPort(address);
  if (!hp || hp->first.empty()) return address;
  const auto& [host, port] = *hp;
  if (host == "localhost") {
    bool six = network == "tcp6" || network == "udp6" || network == "ip6";
    return netip::JoinHostPort(six ? "::1" : "127.0.0.1", port);
  }
  if (!netip::Addr::Parse(host)) return Unexpected(Errorf("invalid network address: %s", address));
  return address;
}

namespace {

// When SO_REUSEPORT is set on a socket. ListenSharded opens its first socket with AfterBind and
// the rest with BeforeBind, since those bind to an address already taken.
enum class ReusePort { No, AfterBind, BeforeBind };

// A listening socket on `ap` with the process-wide listen options (the caller holds the
// configuration's lock). SO_REUSEPORT set after bind lets later shards join a socket whose own
// bind still failed on an address in use.
Result<int> OpenListenFd(const std::string& network, const std::string& address,
                         const netip::AddrPort& ap, bool v6, const ListenConfig& cfg,
                         ReusePort reuse) {
  auto opened = component::dialer::OpenSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM,
                                              cfg.mptcp.value_or(false));
  if (!opened) return Unexpected(opened.error());
  // From here the guard closes the socket on each failing return; only the Release at the end lets
  // it out open.
  Fd fd{*opened};
  int one = 1, zero = 0;
  ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Fatal, unlike most options here: without SO_REUSEPORT a further shard could not bind next to
  // the first. ListenSharded takes the error as the signal to stop adding shards.
  if (reuse == ReusePort::BeforeBind &&
      ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return Unexpected(Errno());
  // An unspecified IPv6 address of plain "tcp" takes IPv4 clients too.
  if (v6 && ap.addr().IsUnspecified() && network == "tcp")
    ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // The value is the limit on Fast Open requests whose handshake is still pending. The result is
  // ignored, so a kernel without the feature still gives an ordinary listener.
  if (cfg.tfo) {
    int qlen = 256;
    ::setsockopt(fd.fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  }
  // Accepted sockets inherit the keep-alive options (and start their timers) and TCP_NODELAY:
  // set once here instead of per connection.
  (void)keepalive::ApplyToSocket(fd.fd, cfg.keepAlive);
  ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto [ss, len] = ToSockaddr(ap);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Unexpected(Errorf("listen %s %s: %s", network, address, std::strerror(errno)));
  // Where the kernel refuses it here, the other shards' binds fail and the first serves alone.
  if (reuse == ReusePort::AfterBind)
    (void)::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (::listen(fd.fd, 4096) != 0)
    return Unexpected(Errorf("listen %s %s: %s", network, address, std::strerror(errno)));
  return fd.Release();
}

struct ListenTarget {
  netip::AddrPort ap;
  bool v6;
};

// The common front half of ListenContext and ListenSharded. The network check has to come before
// BindAddr, which relies on a non-empty network name.
Result<ListenTarget> ResolveListen(const std::string& network, const std::string& address) {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Unexpected(resolved.error());
  if (!IsNetwork(network, {"tcp", "tcp4", "tcp6"}))
    return Unexpected(Errorf("listen %s: unknown network %s", network, network));
  auto bind = BindAddr(network, *resolved);
  if (!bind) return Unexpected(bind.error());
  return ListenTarget{bind->first, bind->second};
}

// Listening sockets of one address, one per connection context, each accepting there: an
// accepted connection runs on the thread that took it.
class ShardedTcpListener final : public TcpListener,
                                 public std::enable_shared_from_this<ShardedTcpListener> {
 public:
  // One listening socket with the acceptor that owns it. `fd` duplicates the acceptor's handle for
  // the direct accept4 and shutdown calls, and `v6` is kept to give accepted sockets the right
  // protocol.
  struct Shard {
    Shard(const asio::any_io_executor& ex, bool v6, int fd)
        : acc(ex, v6 ? tcp::v6() : tcp::v4(), fd), fd(fd), v6(v6) {
      // Inherited by accepted sockets: a relay reading from one learns whether a read emptied
      // it, and then waits without re-arming the descriptor.
      int one = 1;
      // Remembers whether the kernel took the option, so that AcceptShard announces the hint to a
      // connection only when its socket really inherited it.
      queueHint = ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &one, sizeof one) == 0;
    }
    tcp::acceptor acc;
    int fd;
    bool v6;
    bool queueHint = false;
  };

  ShardedTcpListener(std::vector<std::unique_ptr<Shard>> shards, constant::Addr addr)
      : shards_(std::move(shards)), addr_(std::move(addr)) {
    auto ap = addr_ ? addr_->AddrPort() : std::nullopt;
    if (ap && !ap->addr().IsUnspecified()) fixedLocal_ = addr_;
  }
  ~ShardedTcpListener() override {
    for (auto& s : shards_) {
      boost::system::error_code ec;
      s->acc.close(ec);
    }
  }

  // Serves the first shard only. With several shards, the connections the kernel deals to the
  // others wait until AcceptShard runs for them too.
  constant::Task<Result<constant::StreamPtr>> Accept() override { return AcceptShard(0); }
  std::size_t Shards() const override { return shards_.size(); }
  constant::Executor ShardExecutor(std::size_t i) override {
    return shards_[i]->acc.get_executor();
  }
  // Loops until it has a connection or a real error. `i` must be below Shards(), as it is not
  // checked, and the coroutine should run on ShardExecutor(i), where the acceptor lives. The
  // listening socket has to be non-blocking: EAGAIN is what leads to the wait, and a blocking
  // accept4 would stall the whole context.
  constant::Task<Result<constant::StreamPtr>> AcceptShard(std::size_t i) override {
    Shard& sh = *shards_[i];
    // accept4 hands the connection over non-blocking (no FIONBIO per connection), tried before
    // waiting so that a backlog is taken without a trip through the reactor. The peer's address
    // comes with the accept, and a socket bound to one address is the local address of every
    // connection: no look-up per connection.
    tcp::endpoint peer;
    for (;;) {
      // Reset on each pass because accept4 overwrites it: it goes in as the buffer's capacity and
      // comes out as the length of the peer's address, which resize then applies.
      socklen_t len = static_cast<socklen_t>(peer.capacity());
      int fd =
          ::accept4(sh.fd, static_cast<sockaddr*>(peer.data()), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        peer.resize(len);
        // Uses the shard's own executor, so the connection stays on the context that accepted it.
        tcp::socket sock(sh.acc.get_executor());
        boost::system::error_code ec;
        sock.assign(sh.v6 ? tcp::v6() : tcp::v4(), fd, ec);
        // A failed assign leaves the descriptor without an owner, so it is closed by hand; after a
        // successful one the socket closes it.
        if (ec) {
          ::close(fd);
          co_return Unexpected(Error::New(ec.message()));
        }
        net::MarkFreshNonBlocking(sock);
        auto conn = std::make_unique<net::TcpConn>(std::move(sock), true, fixedLocal_,
                                                   constant::MakeTCPAddr(net::FromEndpoint(peer)));
        if (sh.queueHint) conn->SetQueueHint();
        co_return conn;
      }
      // Saved at once, as later calls may change errno. The codes sort into three groups: retry
      // now, wait for the next connection, or give up and return the error. Running out of
      // descriptors (EMFILE) falls in the last, and so does EINVAL from a socket that Close has
      // shut down.
      const int e = errno;
      // A connection reset while queued is no error of the listener's (as Asio's accept).
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e != EAGAIN && e != EWOULDBLOCK)
        co_return Unexpected(Error::New(std::error_code(e, std::system_category()).message()));
      // Being acceptable is only a hint, so the loop goes back to accept4, which may report EAGAIN
      // again and lead to another wait.
      auto [ec] = co_await net::AwaitAcceptable(sh.acc);
      if (ec) co_return Unexpected(Error::New(ec.message()));
    }
  }

  void Close() override {
    // Stops listening at once (a pending accept wakes with an error); each shard's acceptor is
    // closed on its own context.
    for (auto& s : shards_) {
      ::shutdown(s->fd, SHUT_RDWR);
      // `sh` may be a raw pointer because `self` keeps the listener alive, and `shards_` does not
      // change after construction.
      asio::post(s->acc.get_executor(), [self = shared_from_this(), sh = s.get()] {
        boost::system::error_code ec;
        sh->acc.close(ec);
      });
    }
  }
  constant::Addr Addr() const override { return addr_; }
  constant::Executor GetExecutor() override { return ShardExecutor(0); }

 private:
  std::vector<std::unique_ptr<Shard>> shards_;
  constant::Addr addr_;
  constant::Addr fixedLocal_;  // addr_ when it names one address, else null
};

}  // namespace

// The context is not used, so cancelling it does not stop the listen. The shared lock is held
// until the listener is built, which keeps a setter from changing the options halfway through.
Result<TcpListenerPtr> ListenContext(const context::Context&, const std::string& network,
                                     const std::string& address) {
  auto target = ResolveListen(network, address);
  if (!target) return Unexpected(target.error());
  auto& cfg = Config();
  std::shared_lock lock(cfg.mu);
  auto fd = OpenListenFd(network, address, target->ap, target->v6, cfg, ReusePort::No);
  if (!fd) return Unexpected(fd.error());
  // A new strand per listener: its accepts and its close are serialised with each other but not
  // with those of other listeners.
  auto strand = asio::make_strand(runtime::DefaultExecutor());
  return std::make_shared<TcpListenerImpl>(strand, *fd, target->v6);
}

// Only the first socket decides success. Its failure is returned, while a failure of a later one
// just ends the loop with fewer shards. The configuration lock is held throughout, so all shards
// are opened with the same options.
Result<TcpListenerPtr> ListenSharded(const std::string& network, const std::string& address) {
  auto target = ResolveListen(network, address);
  if (!target) return Unexpected(target.error());
  auto contexts = runtime::ConnectionExecutors();
  auto& cfg = Config();
  std::shared_lock lock(cfg.mu);
  auto first = OpenListenFd(network, address, target->ap, target->v6, cfg,
                            contexts.size() > 1 ? ReusePort::AfterBind : ReusePort::No);
  if (!first) return Unexpected(first.error());
  std::vector<int> fds{*first};
  // The others join on the port the first was given.
  sockaddr_storage bound{};
  // Reading the port back matters for port 0: if the first socket was given 40001, the others must
  // bind 40001 as well, or each would get a port of its own. For a fixed port the same number
  // comes back.
  socklen_t len = sizeof bound;
  ::getsockname(*first, reinterpret_cast<sockaddr*>(&bound), &len);
  std::uint16_t port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  netip::AddrPort ap(target->ap.addr(), port);
  for (std::size_t i = 1; i < contexts.size(); ++i) {
    auto fd = OpenListenFd(network, address, ap, target->v6, cfg, ReusePort::BeforeBind);
    if (!fd) break;  // fewer shards; the first alone still serves every connection
    fds.push_back(*fd);
  }
  std::vector<std::unique_ptr<ShardedTcpListener::Shard>> shards;
  // `fds[i]` pairs with `contexts[i]`. There are never more descriptors than contexts, since the
  // loop above adds at most one for each context after the first.
  for (std::size_t i = 0; i < fds.size(); ++i)
    shards.push_back(std::make_unique<ShardedTcpListener::Shard>(contexts[i], target->v6, fds[i]));
  auto ep = shards[0]->acc.local_endpoint();
  auto ip = netip::Addr::Parse(ep.address().to_string());
  auto addr = constant::MakeTCPAddr(netip::AddrPort(ip ? *ip : netip::Addr(), ep.port()));
  return std::make_shared<ShardedTcpListener>(std::move(shards), std::move(addr));
}

Result<TcpListenerPtr> Listen(const std::string& network, const std::string& address) {
  return ListenContext(context::Context::Background(), network, address);
}

namespace {

// The shared body of the UDP openers, which differ only in the executor. That executor runs the
// socket's asynchronous operations, so it decides which thread or strand the handlers use.
Result<std::unique_ptr<net::UdpConn>> ListenPacketWith(const std::string& network,
                                                       const std::string& address,
                                                       const constant::Executor& ex) {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Unexpected(resolved.error());
  if (!IsNetwork(network, {"udp", "udp4", "udp6"}))
    return Unexpected(Errorf("listen %s: unknown network %s", network, network));
  auto bind = BindAddr(network, *resolved);
  if (!bind) return Unexpected(bind.error());
  auto [ap, v6] = *bind;
  std::shared_lock lock(Config().mu);
  Fd fd{::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return Unexpected(Errno());
  int zero = 0;
  // Clears IPV6_V6ONLY explicitly instead of relying on the system default. "udp6" is left out on
  // purpose of the condition, so it keeps that default. The option has to be set before bind.
  if (v6 && ap.addr().IsUnspecified() && network == "udp")
    ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  auto [ss, len] = ToSockaddr(ap);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Unexpected(Errorf("listen %s %s: %s", network, address, std::strerror(errno)));
  // Ownership passes here: Release empties the guard, and from now on the Asio socket closes the
  // descriptor.
  udp::socket sock(ex, v6 ? udp::v6() : udp::v4(), fd.Release());
  return std::make_unique<net::UdpConn>(std::move(sock));
}

}  // namespace

Result<std::unique_ptr<net::UdpConn>> ListenPacketContext(const context::Context&,
                                                          const std::string& network,
                                                          const std::string& address) {
  return ListenPacketWith(network, address, asio::make_strand(runtime::DefaultExecutor()));
}

Result<std::unique_ptr<net::UdpConn>> ListenPacketOn(const std::string& network,
                                                     const std::string& address,
                                                     const constant::Executor& ex) {
  return ListenPacketWith(network, address, ex);
}

// Does not consult the process-wide options. `control` may be empty; otherwise it runs after
// SO_REUSEADDR and the dual-stack setting, so it can override both, and before bind, where options
// that affect binding still count.
Result<TcpListenerPtr> ListenControl(const std::string& network, const std::string& address,
                                     const Control& control) {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Unexpected(resolved.error());
  if (!IsNetwork(network, {"tcp", "tcp4", "tcp6"}))
    return Unexpected(Errorf("listen %s: unknown network %s", network, network));
  auto bind = BindAddr(network, *resolved);
  if (!bind) return Unexpected(bind.error());
  auto [ap, v6] = *bind;
  Fd fd{::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return Unexpected(Errno());
  int one = 1, zero = 0;
  ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6 && ap.addr().IsUnspecified() && network == "tcp")
    ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (control)
    if (auto r = control(fd.fd); !r) return Unexpected(r.error());
  auto [ss, len] = ToSockaddr(ap);
  // The short circuit skips listen when bind fails, so errno belongs to whichever call failed.
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.fd, 4096) != 0)
    return Unexpected(Errorf("listen %s %s: %s", network, address, std::strerror(errno)));
  auto strand = asio::make_strand(runtime::DefaultExecutor());
  return std::make_shared<TcpListenerImpl>(strand, fd.Release(), v6);
}

// Follows ListenControl's order for a datagram socket, but returns the raw descriptor. Release
// must come last: until then an error from the hook or from bind closes the socket.
Result<int> ListenPacketFd(const std::string& network, const std::string& address,
                           const Control& control) {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Unexpected(resolved.error());
  if (!IsNetwork(network, {"udp", "udp4", "udp6"}))
    return Unexpected(Errorf("listen %s: unknown network %s", network, network));
  auto bind = BindAddr(network, *resolved);
  if (!bind) return Unexpected(bind.error());
  auto [ap, v6] = *bind;
  Fd fd{::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return Unexpected(Errno());
  int zero = 0;
  if (v6 && ap.addr().IsUnspecified() && network == "udp")
    ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (control)
    if (auto r = control(fd.fd); !r) return Unexpected(r.error());
  auto [ss, len] = ToSockaddr(ap);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Unexpected(Errorf("listen %s %s: %s", network, address, std::strerror(errno)));
  return fd.Release();
}

// The order matters: waits are ended first, then the descriptor number is redirected. Each failing
// step returns early and leaves the descriptor as Close left it.
void CloseReleasing(net::UdpConn& pc) {
  pc.Close();  // waits end with the closed error; nothing reads the descriptor any more
  int fd = pc.NativeHandle();
  if (fd < 0) return;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  // Created in the old socket's family. dup3 closes the old socket and reuses its number in one
  // step, so no other thread can be given that number in between; closing `blank` afterwards drops
  // only the spare number.
  int blank = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (blank < 0) return;
  ::dup3(blank, fd, O_CLOEXEC);  // drops the bound socket: its address is free now
  ::close(blank);
}

Result<std::unique_ptr<net::UdpConn>> ListenPacket(const std::string& network,
                                                   const std::string& address) {
  return ListenPacketContext(context::Context::Background(), network, address);
}

namespace {

// Adds TLS to another listener and forwards the rest. The shard methods must be forwarded too: the
// base class defaults would report a single shard, and the inner listener's other sockets would
// never be served.
class TlsListener final : public TcpListener {
  // Static, with both arguments by value, so the coroutine frame holds its own reference to the
  // TLS context instead of reaching through the listener. No handshake is awaited here; an accept
  // error passes through unchanged.
  static constant::Task<Result<constant::StreamPtr>> Wrap(
      constant::Task<Result<constant::StreamPtr>> accept, std::shared_ptr<asio::ssl::context> ctx) {
    auto c = co_await std::move(accept);
    if (!c) co_return Unexpected(c.error());
    co_return std::make_unique<net::TlsConn>(std::move(*c), std::move(ctx), net::TlsRole::Server);
  }

 public:
  TlsListener(TcpListenerPtr l, std::shared_ptr<asio::ssl::context> ctx)
      : l_(std::move(l)), ctx_(std::move(ctx)) {}
  constant::Task<Result<constant::StreamPtr>> Accept() override { return Wrap(l_->Accept(), ctx_); }
  std::size_t Shards() const override { return l_->Shards(); }
  constant::Task<Result<constant::StreamPtr>> AcceptShard(std::size_t i) override {
    return Wrap(l_->AcceptShard(i), ctx_);
  }
  constant::Executor ShardExecutor(std::size_t i) override { return l_->ShardExecutor(i); }
  void Close() override { l_->Close(); }
  constant::Addr Addr() const override { return l_->Addr(); }
  constant::Executor GetExecutor() override { return l_->GetExecutor(); }

 private:
  TcpListenerPtr l_;
  std::shared_ptr<asio::ssl::context> ctx_;
};

}  // namespace

TcpListenerPtr NewTlsListener(TcpListenerPtr l, std::shared_ptr<asio::ssl::context> ctx) {
  return std::make_shared<TlsListener>(std::move(l), std::move(ctx));
}

void SetTfo(bool on) {
  std::unique_lock lock(Config().mu);
  Config().tfo = on;
}
bool Tfo() {
  std::shared_lock lock(Config().mu);
  return Config().tfo;
}
// Once set, the value replaces the unset default; unset and false both open a plain TCP socket.
// ListenControl does not look at it.
void SetMPTCP(bool on) {
  std::unique_lock lock(Config().mu);
  Config().mptcp = on;
}
bool MPTCP() {
  std::shared_lock lock(Config().mu);
  return Config().mptcp.value_or(false);
}

}  // namespace veyra::adapter::inbound
