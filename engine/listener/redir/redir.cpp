/*
 * Accepts TCP connections that netfilter redirected to this port and passes each to the tunnel
 * with the destination the client first dialled. New opens the socket and Serve starts a coroutine
 * that accepts, looks up the destination and hands the connection over. The lookup is a parameter
 * of Serve, so the loop itself does not depend on netfilter. The Listener and the coroutine share
 * one State, whose closed flag tells the coroutine whether a failed accept means shutdown or a
 * retry.
 */
#include "engine/listener/redir/redir.h"

#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/keepalive/keepalive.h"
#include "engine/transport/socks5/addr.h"

#ifndef IP6T_SO_ORIGINAL_DST
#define IP6T_SO_ORIGINAL_DST 80
#endif

namespace veyra::listener::redir {

namespace asio = boost::asio;
using constant::Task;

struct Listener::State {
  in::TcpListenerPtr socket;
  std::string addr;
  // Set before the socket is closed, so an accept that fails because of Close finds it true and
  // ends the loop.
  std::atomic<bool> closed = false;
};

Listener::Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
Listener::~Listener() { (void)Close(); }
std::string Listener::Address() const { return s_->socket->Addr()->String(); }
const std::string& Listener::RawAddress() const { return s_->addr; }
Result<void> Listener::Close() {
  // Only the first call closes the socket; the destructor calls Close again after an explicit one.
  if (s_->closed.exchange(true)) return {};
  s_->socket->Close();
  return {};
}

std::optional<netip::AddrPort> FromSockaddr(const void* sa, std::size_t len) {
  sockaddr_storage ss{};
  // Copying into zeroed storage avoids alignment trouble and reads past len. The checks below use
  // the caller's len, so an address cut short for its family gives nullopt.
  std::memcpy(&ss, sa, std::min(len, sizeof ss));
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in4->sin_addr, 4);
    return netip::AddrPort(netip::Addr::From4(b), ntohs(in4->sin_port));
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return netip::AddrPort(netip::Addr::From16(b).Unmap(), ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

std::optional<netip::AddrPort> OriginalDst(int fd) {
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  // The socket's own family decides which table is asked first.
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0)
    return std::nullopt;
  sockaddr_storage dst{};
  socklen_t len = sizeof dst;
  int rc = local.ss_family == AF_INET6
               ? ::getsockopt(fd, IPPROTO_IPV6, IP6T_SO_ORIGINAL_DST, &dst, &len)
               : ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &dst, &len);
  // A dual-stack socket's IPv4 client is looked up in the IPv4 table.
  if (rc != 0 && local.ss_family == AF_INET6) {
    // getsockopt writes to len, so it is reset before the second attempt.
    len = sizeof dst;
    rc = ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &dst, &len);
  }
  if (rc != 0) return std::nullopt;
  return FromSockaddr(&dst, len);
}

namespace {

// The destination is this listener: its own address, or (bound to all addresses) its port on
// the address the connection arrived at.
bool IsSelf(const netip::AddrPort& dst, const std::optional<netip::AddrPort>& self,
            const std::optional<netip::AddrPort>& local) {
  if (!self || dst.port() != self->port()) return false;
  if (!self->addr().IsUnspecified()) return dst.addr().Unmap() == self->addr().Unmap();
  return local && dst.addr().Unmap() == local->addr().Unmap();
}

Task<void> AcceptLoop(std::shared_ptr<Listener::State> s, constant::Tunnel* tunnel,
                      in::Additions additions, constant::Type type, DstLookup lookup) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  auto self = constant::EndpointOf(s->socket->Addr());
  for (;;) {
    auto c = co_await s->socket->Accept();
    if (!c) {
      if (s->closed) co_return;
      // The pause keeps a lasting failure, such as running out of descriptors, from spinning the
      // loop.
      backoff.expires_after(std::chrono::milliseconds(5));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto conn = std::move(*c);
    auto dst = lookup(*conn);
    // No filter state, or the "original" destination is this listener itself: a client that
    // connected straight to the port. Closed without a word.
    if (!dst || IsSelf(*dst, self, constant::EndpointOf(conn->LocalAddr()))) {
      conn->Close();
      continue;
    }
    component::keepalive::TCPKeepAlive(*conn);
    auto target = transport::socks5::AddrFromStdAddrPort(*dst);
    // Reads from *conn, so it must come before the move in the next statement.
    auto md = in::NewSocket(target.Bytes(), *conn, type, additions);
    tunnel->HandleTCPConn(std::move(conn), std::move(md));
  }
}

}  // namespace

std::unique_ptr<Listener> Serve(in::TcpListenerPtr sock, const std::string& addr,
                                constant::Tunnel* tunnel, in::Additions additions,
                                constant::Type type, DstLookup lookup) {
  auto state = std::make_shared<Listener::State>();
  state->socket = std::move(sock);
  state->addr = addr;
  // The coroutine holds its own reference to the state, which therefore outlives the Listener if
  // need be. The tunnel is a raw pointer and must stay valid while the loop runs.
  runtime::Spawn(state->socket->GetExecutor(),
                 AcceptLoop(state, tunnel, std::move(additions), type, lookup), "redir accept");
  return std::make_unique<Listener>(std::move(state));
}

Result<std::unique_ptr<Listener>> New(const std::string& addr, constant::Tunnel* tunnel,
                                      in::Additions additions) {
  // The defaults apply only when the caller passes no additions; otherwise the caller's list is
  // used as it is.
  if (additions.empty()) additions = {in::WithInName("DEFAULT-REDIR"), in::WithSpecialRules("")};
  auto sock = in::ListenControl("tcp", addr, nullptr);
  if (!sock) return Unexpected(sock.error());
  return Serve(std::move(*sock), addr, tunnel, std::move(additions), constant::Type::REDIR,
               [](constant::Stream& c) { return OriginalDst(c.NativeHandle()); });
}

}  // namespace veyra::listener::redir
