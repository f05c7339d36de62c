/*
 * Serves traffic that the kernel diverts here with its destination left unchanged. For a TCP
 * connection the original destination is the accepted socket's own local address; for a UDP
 * datagram it comes in a control message that the socket is set up to ask for. The UDP read loop
 * and the final close of its socket run on one strand, while Close itself may be called from
 * elsewhere. Each answer to a datagram goes out through a short-lived socket bound to the address
 * it should appear to come from.
 */
#include "engine/listener/tproxy/tproxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/pool/allocator.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::listener::tproxy {

namespace asio = boost::asio;
using asio::ip::udp;
using constant::Task;

namespace {

// Must be called straight after the failing call, before another can change errno.
Error Errno(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

bool IsV6(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
}

in::Additions Defaults(in::Additions additions) {
  if (additions.empty()) additions = {in::WithInName("DEFAULT-TPROXY"), in::WithSpecialRules("")};
  return additions;
}

// The caller picks the family. With v6 false the address must be IPv4 or IPv4-mapped. The returned
// length is that of the family's own structure, not of the larger storage.
std::pair<sockaddr_storage, socklen_t> ToSockaddr(const netip::AddrPort& ap, bool v6) {
  sockaddr_storage ss{};
  if (!v6) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ap.port());
    auto b = ap.addr().Unmap().As4();
    std::memcpy(&s->sin_addr, b.data(), 4);
    return {ss, sizeof(sockaddr_in)};
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(ap.port());
  std::memcpy(&s->sin6_addr, ap.addr().As16().data(), 16);
  return {ss, sizeof(sockaddr_in6)};
}

}  // namespace

// Lets the socket bind to and receive for addresses that are not this host's. On an IPv6 socket
// the IPv4 option is an extra whose failure is ignored; on an IPv4 socket a failure is returned.
Result<void> SetTransparent(int fd) {
  int one = 1;
  if (IsV6(fd)) {
    if (::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) != 0)
      return Unexpected(Errno("setsockopt IPV6_TRANSPARENT"));
    // A dual-stack socket also takes IPv4 traffic; without the IPv4 option only IPv6 works.
    (void)::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
    return {};
  }
  if (::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0)
    return Unexpected(Errno("setsockopt IP_TRANSPARENT"));
  return {};
}

Result<std::unique_ptr<Listener>> New(const std::string& addr, constant::Tunnel* tunnel,
                                      in::Additions additions) {
  auto sock = in::ListenControl("tcp", addr, SetTransparent);
  if (!sock) return Unexpected(sock.error());
  return redir::Serve(std::move(*sock), addr, tunnel, Defaults(std::move(additions)),
                      constant::Type::TPROXY,
                      [](constant::Stream& c) { return constant::EndpointOf(c.LocalAddr()); });
}

// UDP

struct UDPListener::State {
  explicit State(udp::socket s) : sock(std::move(s)) {}
  udp::socket sock;  // used on its strand only
  std::string addr;
  constant::Addr local;
  std::atomic<bool> closed = false;
};

UDPListener::UDPListener(std::shared_ptr<State> s) : s_(std::move(s)) {}
UDPListener::~UDPListener() { (void)Close(); }
std::string UDPListener::Address() const { return s_->local->String(); }
const std::string& UDPListener::RawAddress() const { return s_->addr; }
Result<void> UDPListener::Close() {
  if (s_->closed.exchange(true)) return {};
  // The address is freed now (the descriptor points at a fresh unbound socket); the strand's
  // close ends the read wait.
  int fd = s_->sock.native_handle();
  // dup3 swaps the socket behind the same descriptor number in one step, so the number does not
  // pass to another file while the strand still uses it. If no blank socket can be made, the
  // address is freed by the posted close.
  if (int blank = ::socket(IsV6(fd) ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      blank >= 0) {
    ::dup3(blank, fd, O_CLOEXEC);
    ::close(blank);
  }
  asio::post(s_->sock.get_executor(), [s = s_] {
    boost::system::error_code ec;
    s->sock.close(ec);
  });
  return {};
}

namespace {

// One datagram. Answers leave from a transparent socket bound to the address they name (else
// the datagram's original destination), so the client sees them from where it sent to.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(netip::AddrPort client, netip::AddrPort dst, constant::Addr inAddr, pool::Bytes buf,
         std::size_t n)
      : client_(client), dst_(dst), inAddr_(std::move(inAddr)), buf_(std::move(buf)), n_(n) {}
  ~Packet() override { Drop(); }

  std::span<const std::byte> Data() const override {
    return buf_.empty() ? std::span<const std::byte>() : buf_.Span().first(n_);
  }
  void Drop() override {
    // The buffer goes back to the pool once: after the first Drop buf_ is empty, so the
    // destructor's call does nothing and Data returns an empty span.
    if (!buf_.empty()) (void)pool::Put(std::move(buf_));
    buf_ = pool::Bytes();
    n_ = 0;
  }
  constant::Addr LocalAddr() const override { return constant::MakeUDPAddr(client_); }
  constant::Addr InAddr() const override { return inAddr_; }
  Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b,
                                      const constant::Addr& from) override {
    auto src = dst_;
    if (auto ep = constant::EndpointOf(from); ep && ep->addr().IsValid()) src = *ep;
    co_return Send(b, src);
  }

 private:
  Result<std::size_t> Send(std::span<const std::byte> b, const netip::AddrPort& src) const {
    // IPv4 is used only when both ends are IPv4; a single IPv6 end puts both in an IPv6 socket.
    bool v6 = !(src.addr().Unmap().Is4() && client_.addr().Unmap().Is4());
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Unexpected(Errno("socket"));
    // Closes the socket on each return below, after the error text has been built, so close cannot
    // disturb the errno it reports.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // Answers from one source may overlap, each with its own socket; address reuse lets their
    // binds coexist.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Must come before bind, as src is normally not an address of this host.
    if (auto r = SetTransparent(fd); !r) return Unexpected(r.error());
    auto [from, flen] = ToSockaddr(src, v6);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), flen) != 0) return Unexpected(Errno("bind"));
    auto [to, tlen] = ToSockaddr(client_, v6);
    auto n = ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), tlen);
    if (n < 0) return Unexpected(Errno("sendto"));
    return static_cast<std::size_t>(n);
  }

  netip::AddrPort client_, dst_;
  constant::Addr inAddr_;
  pool::Bytes buf_;
  std::size_t n_;
};

// The original destination from IP_RECVORIGDSTADDR / IPV6_RECVORIGDSTADDR.
std::optional<netip::AddrPort> OrigDst(msghdr& msg) {
  // Both levels are accepted because a dual-stack socket reports an IPv4 datagram at the IPv4
  // level. The address length is cmsg_len less the header: on 64-bit Linux, 32 - 16 = 16 for an
  // IPv4 address.
  for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR))
      return redir::FromSockaddr(CMSG_DATA(c), c->cmsg_len - CMSG_LEN(0));
  }
  return std::nullopt;
}

Task<void> ReadLoop(std::shared_ptr<UDPListener::State> s, constant::Tunnel* tunnel,
                    in::Additions additions) {
  for (;;) {
    auto [ec] =
        co_await s->sock.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    // Checked before ec: Close sets the flag first and then makes the wait fail, while another
    // error just leads to a new wait.
    if (s->closed) co_return;
    if (ec) continue;
    // One wait can stand for many queued datagrams, so this loop reads until recvmsg fails. Each
    // gets a buffer of its own, since the Packet keeps it after the loop has moved on.
    for (;;) {
      auto buf = pool::Get(16384);
      sockaddr_storage from{};
      alignas(cmsghdr) char control[256];
      iovec iov{buf.data(), buf.size()};
      // Built anew each time, because recvmsg overwrites the name and control lengths.
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      auto n = ::recvmsg(s->sock.native_handle(), &msg, MSG_DONTWAIT);
      if (n < 0) {
        (void)pool::Put(std::move(buf));
        break;  // drained (or an error): wait again
      }
      auto client = redir::FromSockaddr(&from, msg.msg_namelen);
      auto dst = OrigDst(msg);
      // A datagram without a readable sender or original destination cannot be routed or answered,
      // so its buffer goes straight back.
      if (!client || !dst) {
        (void)pool::Put(std::move(buf));
        continue;
      }
      auto target = transport::socks5::AddrFromStdAddrPort(*dst);
      auto md = in::NewPacket(target.Bytes(), constant::MakeUDPAddr(*client), s->local,
                              constant::Type::TPROXY, additions);
      tunnel->HandleUDPPacket(std::make_unique<Packet>(*client, *dst, s->local, std::move(buf),
                                                       static_cast<std::size_t>(n)),
                              std::move(md));
    }
  }
}

}  // namespace

Result<std::unique_ptr<UDPListener>> NewUDP(const std::string& addr, constant::Tunnel* tunnel,
                                            in::Additions additions) {
  auto fd = in::ListenPacketFd("udp", addr, [](int fd) -> Result<void> {
    if (auto r = SetTransparent(fd); !r) return r;
    int one = 1;
    if (IsV6(fd)) {
      if (::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) != 0)
        return Unexpected(Errno("setsockopt IPV6_RECVORIGDSTADDR"));
      (void)::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one);
    } else if (::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) != 0) {
      return Unexpected(Errno("setsockopt IP_RECVORIGDSTADDR"));
    }
    return {};
  });
  if (!fd) return Unexpected(fd.error());
  bool v6 = IsV6(*fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // Read back from the bound socket, so a port 0 in addr shows here as the port the kernel chose.
  auto local = redir::FromSockaddr(&ss, len);
  // The strand keeps the read loop and the close posted by Close from running at once; the asio
  // socket owns the descriptor from here on.
  udp::socket sock(asio::make_strand(runtime::DefaultExecutor()), v6 ? udp::v6() : udp::v4(), *fd);
  auto state = std::make_shared<UDPListener::State>(std::move(sock));
  state->addr = addr;
  state->local = constant::MakeUDPAddr(local.value_or(netip::AddrPort()));
  runtime::Spawn(state->sock.get_executor(),
                 ReadLoop(state, tunnel, Defaults(std::move(additions))), "tproxy udp");
  return std::make_unique<UDPListener>(std::move(state));
}

}  // namespace veyra::listener::tproxy
