#include "engine/adapter/inbound/listen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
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

struct ListenConfig {
  std::shared_mutex mu;
  bool tfo = false;
  std::optional<bool> mptcp;  // unset: the platform's default (off)
  keepalive::Settings keepAlive;
};

ListenConfig& Config() {
  static ListenConfig* c = [] {
    auto* lc = new ListenConfig;
    keepalive::SetNetListenConfig(lc->keepAlive);
    keepalive::KeepAliveChanged().Register([lc](bool) {
      std::unique_lock lock(lc->mu);
      keepalive::SetNetListenConfig(lc->keepAlive);
    });
    return lc;
  }();
  return *c;
}

Error Errno() { return Error::New(std::strerror(errno)); }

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
    if (ec != std::errc() || p != portText.data() + portText.size() || port > 65535)
      return Unexpected(Errorf("listen %s: address %s: invalid port", network, address));
  }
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

class TcpListenerImpl final : public TcpListener,
                              public std::enable_shared_from_this<TcpListenerImpl> {
 public:
  TcpListenerImpl(asio::any_io_executor strand, int fd, bool v6)
      : strand_(strand), acc_(strand, v6 ? tcp::v6() : tcp::v4(), fd), fd_(fd) {
    auto ep = acc_.local_endpoint();
    auto ip = netip::Addr::Parse(ep.address().to_string());
    addr_ = constant::MakeTCPAddr(netip::AddrPort(ip ? *ip : netip::Addr(), ep.port()));
  }
  ~TcpListenerImpl() override {
    boost::system::error_code ec;
    acc_.close(ec);
  }

  constant::Task<Result<constant::StreamPtr>> Accept() override {
    // Every connection gets its own strand on a single-threaded context; the acceptor stays on
    // the listener's.
    auto connStrand = asio::make_strand(runtime::ConnectionExecutor());
    auto [ec, sock] = co_await acc_.async_accept(connStrand, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(Error::New(ec.message()));
    co_return std::make_unique<net::TcpConn>(std::move(sock));
  }

  void Close() override {
    // Stops listening at once, so the caller may bind the address again before the strand
    // runs the close below (the socket has SO_REUSEADDR; a pending accept wakes with an error).
    ::shutdown(fd_, SHUT_RDWR);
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

Result<TcpListenerPtr> ListenContext(const context::Context&, const std::string& network,
                                     const std::string& address) {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Unexpected(resolved.error());
  if (!IsNetwork(network, {"tcp", "tcp4", "tcp6"}))
    return Unexpected(Errorf("listen %s: unknown network %s", network, network));
  auto bind = BindAddr(network, *resolved);
  if (!bind) return Unexpected(bind.error());
  auto [ap, v6] = *bind;
  auto& cfg = Config();
  std::shared_lock lock(cfg.mu);
  auto opened = component::dialer::OpenSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM,
                                              cfg.mptcp.value_or(false));
  if (!opened) return Unexpected(opened.error());
  Fd fd{*opened};
  int one = 1, zero = 0;
  ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // An unspecified IPv6 address of plain "tcp" takes IPv4 clients too.
  if (v6 && ap.addr().IsUnspecified() && network == "tcp")
    ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (cfg.tfo) {
    int qlen = 256;
    ::setsockopt(fd.fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  }
  // Accepted sockets inherit the keep-alive options (and start their timers): set once here
  // instead of three calls per connection.
  (void)keepalive::ApplyToSocket(fd.fd, cfg.keepAlive);
  auto [ss, len] = ToSockaddr(ap);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.fd, 4096) != 0)
    return Unexpected(Errorf("listen %s %s: %s", network, address, std::strerror(errno)));
  auto strand = asio::make_strand(runtime::DefaultExecutor());
  return std::make_shared<TcpListenerImpl>(strand, fd.Release(), v6);
}

Result<TcpListenerPtr> Listen(const std::string& network, const std::string& address) {
  return ListenContext(context::Context::Background(), network, address);
}

Result<std::unique_ptr<net::UdpConn>> ListenPacketContext(const context::Context&,
                                                          const std::string& network,
                                                          const std::string& address) {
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
  if (v6 && ap.addr().IsUnspecified() && network == "udp")
    ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  auto [ss, len] = ToSockaddr(ap);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Unexpected(Errorf("listen %s %s: %s", network, address, std::strerror(errno)));
  udp::socket sock(asio::make_strand(runtime::DefaultExecutor()), v6 ? udp::v6() : udp::v4(),
                   fd.Release());
  return std::make_unique<net::UdpConn>(std::move(sock));
}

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
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.fd, 4096) != 0)
    return Unexpected(Errorf("listen %s %s: %s", network, address, std::strerror(errno)));
  auto strand = asio::make_strand(runtime::DefaultExecutor());
  return std::make_shared<TcpListenerImpl>(strand, fd.Release(), v6);
}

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

void CloseReleasing(net::UdpConn& pc) {
  pc.Close();  // waits end with the closed error; nothing reads the descriptor any more
  int fd = pc.NativeHandle();
  if (fd < 0) return;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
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

class TlsListener final : public TcpListener {
 public:
  TlsListener(TcpListenerPtr l, std::shared_ptr<asio::ssl::context> ctx)
      : l_(std::move(l)), ctx_(std::move(ctx)) {}
  constant::Task<Result<constant::StreamPtr>> Accept() override {
    auto c = co_await l_->Accept();
    if (!c) co_return Unexpected(c.error());
    co_return std::make_unique<net::TlsConn>(std::move(*c), ctx_, net::TlsRole::Server);
  }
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
void SetMPTCP(bool on) {
  std::unique_lock lock(Config().mu);
  Config().mptcp = on;
}
bool MPTCP() {
  std::shared_lock lock(Config().mu);
  return Config().mptcp.value_or(false);
}

}  // namespace veyra::adapter::inbound
