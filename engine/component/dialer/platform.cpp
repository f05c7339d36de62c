/*
 * Turns a network name and an address string into a connected socket. Both dial methods first run
 * Prepare, which parses the address, opens the descriptor and configures it, and then start the
 * connect themselves. A datagram socket is finished at that point; a stream socket is handed to
 * asio and its handshake awaited under the caller's context. The descriptor has one owner at a
 * time, FdGuard until asio's assign succeeds and the tcp::socket from then on, so an early return
 * closes it exactly once.
 */
#include "engine/component/dialer/platform.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/endpoint.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/component/dialer/conns.h"
#include "engine/context/await.h"

#ifndef IPPROTO_MPTCP
// Older libc headers lack the name even where the running kernel has the protocol.
#define IPPROTO_MPTCP 262
#endif

namespace veyra::component::dialer {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes an asio wait return its error code as a value instead of throwing, which WaitConnected
// unpacks.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// The default argument reads errno at the call, so call this before anything else can overwrite
// errno.
Error Errno(int e = errno) { return Error::FromCode(std::error_code(e, std::system_category())); }

// Closes the descriptor unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
  int Release() { return std::exchange(fd, -1); }
};

// The length returned is that of the family actually filled in, not of sockaddr_storage. Pass
// unmapped addresses: an IPv4-mapped one would take the IPv6 branch and not fit an AF_INET socket.
std::pair<sockaddr_storage, socklen_t> ToSockaddr(const netip::AddrPort& ap) {
  sockaddr_storage ss{};
  const auto& ip = ap.addr();
  if (ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(ap.port());
    auto b = ip.As4();
    std::memcpy(&in->sin_addr, b.data(), 4);
    return {ss, sizeof(sockaddr_in)};
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(ap.port());
  std::memcpy(&in6->sin6_addr, ip.As16().data(), 16);
  return {ss, sizeof(sockaddr_in6)};
}

// Lives in the dialing coroutine's frame, so when Prepare fails halfway the guard still closes the
// descriptor.
struct Prepared {
  FdGuard fd;
  netip::AddrPort remote;
  bool v4 = false;
};

// Socket, keep-alive, control hooks and local address: everything before the connect.
Result<void> Prepare(const PlatformDialer& d, const std::string& network,
                     const std::string& address, bool stream, Prepared& p) {
  auto ap = netip::AddrPort::Parse(address);
  if (!ap) return Unexpected(Sprintf("address %s: not an IP and port", address));
  netip::Addr ip = ap->addr().Unmap();
  bool want4 = network.ends_with('4'), want6 = network.ends_with('6');
  if ((want4 && !ip.Is4()) || (want6 && ip.Is4()))
    return Unexpected(Sprintf("address %s: address family mismatch", address));
  p.v4 = ip.Is4();
  p.remote = netip::AddrPort(ip, ap->port());
  auto fd = OpenSocket(p.v4 ? AF_INET : AF_INET6, stream ? SOCK_STREAM : SOCK_DGRAM,
                       stream && d.MultipathTCP);
  if (!fd) return Unexpected(fd.error());
  p.fd.fd = *fd;
  // Runs ahead of the control hook, so the hook sees these settings in place and can override
  // them.
  if (stream) {
    if (auto r = keepalive::ApplyToSocket(p.fd.fd, d.KeepAlive); !r) return r;
  }
  // Named after the parsed address rather than the requested network: "tcp" to an IPv4 address
  // reaches the hook as "tcp4".
  std::string family = std::string(stream ? "tcp" : "udp") + (p.v4 ? "4" : "6");
  if (d.Control) {
    if (auto r = d.Control(family, p.remote.String(), p.fd.fd); !r) return r;
  }
  // Binding comes after the hook because some socket options only matter if set before bind. A
  // local address of the other family makes bind fail, and with it the dial.
  if (d.LocalAddr) {
    auto [ss, len] = ToSockaddr(netip::AddrPort(d.LocalAddr->addr().Unmap(), d.LocalAddr->port()));
    if (::bind(p.fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Unexpected(Errno());
  }
  return {};
}

Error DialError(const std::string& network, const std::string& address, const Error& e) {
  return Errorf("dial %s %s: %w", network, address, e);
}

// Reading SO_ERROR also clears it, so the result of this one call has to be kept. If getsockopt
// itself fails, its errno is reported instead.
Result<void> ConnectError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err) return Unexpected(Errno(err));
  return {};
}

// Writable at once: a loopback handshake completes inside connect(), so the reactor round trip
// can be skipped.
bool WritableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Whether the connect `fd` has started is over, and how: writable without an error or hang-up
// is a connection (the socket has no error to fetch); otherwise SO_ERROR tells.
std::optional<Result<void>> ConnectedNow(int fd) {
  // A zero timeout never blocks. No result means the outcome is not known yet and the caller has
  // to wait. The comparison is exact on purpose: a refused connect reports POLLOUT together with
  // POLLERR or POLLHUP and must go on to SO_ERROR.
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return std::nullopt;
  if (p.revents == POLLOUT) return Result<void>();
  return ConnectError(fd);
}

// Waits for the connect that `fd` has started (a connect() or a Fast Open send).
Task<Result<void>> WaitConnected(tcp::socket& sock) {
  // Writability only says the attempt has ended, for failure as well as success, so SO_ERROR is
  // read on both paths. The socket is held by reference and must outlive the wait.
  int fd = sock.native_handle();
  if (!WritableNow(fd)) {
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, kToken);
    if (ec) co_return Unexpected(Error::FromCode(ec));
  }
  co_return ConnectError(fd);
}

}  // namespace

ControlFn ChainControl(ControlFn prev, ControlFn next) {
  // Without a `prev` there is nothing to chain: `next` is returned as it is, and may itself be
  // empty.
  if (!prev) return next;
  return [prev = std::move(prev), next = std::move(next)](const std::string& network,
                                                          const std::string& address, int fd) {
    if (auto r = prev(network, address, fd); !r) return r;
    return next(network, address, fd);
  };
}

Result<int> OpenSocket(int family, int type, bool mptcp) {
  if (mptcp) {
    int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
    // Kernels without MPTCP (or with it switched off) say so; plain TCP then.
    if (errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT && errno != EPERM)
      return Unexpected(Errno());
  }
  // The non-blocking flag lets connect return EINPROGRESS instead of stalling the thread, and the
  // dial methods rely on it when they mark the socket as already non-blocking.
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Errno());
  return fd;
}

Task<Result<ConnPtr>> PlatformDialer::DialContext(context::Context ctx, std::string network,
                                                  std::string address) {
  bool stream = network.starts_with("tcp");
  if (!stream && !network.starts_with("udp"))
    co_return Unexpected(DialError(network, address, Error::New("unknown network")));
  // A context that has already ended costs no socket.
  if (ctx.Done()) co_return Unexpected(DialError(network, address, ctx.Err()));
  Prepared p;
  if (auto r = Prepare(*this, network, address, stream, p); !r)
    co_return Unexpected(DialError(network, address, r.error()));
  auto ex = co_await asio::this_coro::executor;
  if (!stream) {
    auto [ss, len] = ToSockaddr(p.remote);
    // A datagram connect only sets the peer: it completes at once.
    if (::connect(p.fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
      co_return Unexpected(DialError(network, address, Errno()));
    co_return NewUdpConn(ex, p.fd.Release());
  }
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(p.v4 ? tcp::v4() : tcp::v6(), p.fd.fd, ec);
  if (ec) co_return Unexpected(DialError(network, address, Error::FromCode(ec)));
  // Only after assign has succeeded: releasing earlier would leak the descriptor on its error
  // path, and not releasing would close it twice.
  p.fd.Release();
  // Made non-blocking by socket() and held nowhere else: no FIONBIO, no EPOLL_CTL_DEL at close.
  net::MarkFreshNonBlocking(sock);
  auto [ss, len] = ToSockaddr(p.remote);
  // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
  if (::connect(sock.native_handle(), reinterpret_cast<sockaddr*>(&ss), len) != 0 &&
      errno != EINPROGRESS)
    co_return Unexpected(DialError(network, address, Errno()));
  // g++ 12 mishandles temporaries of a co_await inside a conditional expression.
  Result<void> r;
  // A connect that is already over, well or badly, is settled without suspending; otherwise the
  // wait ends with the handshake or the context.
  if (auto now = ConnectedNow(sock.native_handle()))
    r = std::move(*now);
  else
    r = co_await context::WithContext(ctx, WaitConnected(sock));
  if (!r) co_return Unexpected(DialError(network, address, r.error()));
  co_return std::make_unique<StreamConn>(std::make_unique<net::TcpConn>(std::move(sock)));
}

// `early` is a view that is read again after the coroutine has suspended, so the caller must keep
// its bytes alive until the dial finishes.
Task<Result<ConnPtr>> PlatformDialer::DialEarly(context::Context ctx, std::string network,
                                                std::string address,
                                                std::span<const std::byte> early) {
  if (!network.starts_with("tcp"))
    co_return Unexpected(DialError(network, address, Error::New("unknown network")));
  if (ctx.Done()) co_return Unexpected(DialError(network, address, ctx.Err()));
  Prepared p;
  if (auto r = Prepare(*this, network, address, true, p); !r)
    co_return Unexpected(DialError(network, address, r.error()));
  auto [ss, len] = ToSockaddr(p.remote);
  // The SYN carries what fits; EINPROGRESS means it went without data (no cookie yet).
  ssize_t sent = ::sendto(p.fd.fd, early.data(), early.size(), MSG_FASTOPEN | MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&ss), len);
  if (sent < 0 && errno != EINPROGRESS) co_return Unexpected(DialError(network, address, Errno()));
  // Counts the bytes the kernel took: if it accepts 60 of 100, the last 40 are written below;
  // after EINPROGRESS the count is 0 and all 100 are.
  std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(p.v4 ? tcp::v4() : tcp::v6(), p.fd.fd, ec);
  if (ec) co_return Unexpected(DialError(network, address, Error::FromCode(ec)));
  p.fd.Release();
  net::MarkFreshNonBlocking(sock);
  auto r = co_await context::WithContext(ctx, WaitConnected(sock));
  if (!r) co_return Unexpected(DialError(network, address, r.error()));
  auto conn = std::make_unique<net::TcpConn>(std::move(sock));
  // The remainder is sent under the same context, and a failed write fails the whole dial, so the
  // caller never gets a connection with part of `early` missing.
  if (done < early.size()) {
    auto w = co_await context::WithContext(ctx, conn->Write(early.subspan(done)));
    if (!w) co_return Unexpected(DialError(network, address, w.error()));
  }
  co_return std::make_unique<StreamConn>(std::move(conn));
}

}  // namespace veyra::component::dialer
