/*
 * Moves many UDP datagrams per system call over a socket that a connection still owns. The
 * constructor tunes the socket and learns which kernel offloads work, and those two flags then
 * steer the paths below. Receive fills its buffers without blocking, cuts coalesced data back into
 * datagrams and waits on the connection only when there is nothing to hand out. Send resolves the
 * destination once, then repeats single system calls that move an offset through the data, waiting
 * whenever the socket is full. The last sender and the last destination are cached, so a run with
 * one peer converts its address once. RoutePayload stands apart: it asks the kernel about a route
 * through a temporary socket.
 */
#include "engine/common/net/udp_batch.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/common/net/socket_wait.h"
#include "engine/common/net/udp_conn.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace veyra::net {

namespace {

// `a`:`port` as a socket address, IPv6 when `v6` (an IPv4 address as ::ffff:a.b.c.d); its length.
socklen_t FillSockaddr(const netip::Addr& a, std::uint16_t port, bool v6, sockaddr_storage& ss) {
  // Clearing the whole storage zeroes the fields not set below, such as the IPv6 flow label and
  // scope id.
  ss = {};
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, a.As16().data(), 16);
    // The zone is read as a decimal interface index: "3" gives scope id 3.
    if (!a.Zone().empty())
      in6.sin6_scope_id =
          static_cast<std::uint32_t>(std::strtoul(std::string(a.Zone()).c_str(), nullptr, 10));
    return sizeof in6;
  }
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  const auto b = a.As4();
  std::memcpy(&in.sin_addr, b.data(), 4);
  return sizeof in;
}

constexpr std::size_t kGroBuffer = 65536, kPlainBuffer = kPacketReadSize;
constexpr std::size_t kGroBuffers = 8, kPlainBuffers = 16;

// The `force` option may exceed the system-wide limit but needs a network admin privilege; without
// it the `plain` option is tried, which the kernel caps. If both fail the socket keeps its old
// size, which costs throughput and not correctness.
void SetSocketBuffer(int fd, int force, int plain, int size) {
  if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
}

// Compares just the fields that identify a peer, so padding bytes cannot make equal addresses
// differ. Families other than IPv4 and IPv6 never match, not even themselves, so their sender is
// converted anew each time.
bool SameSockaddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
  }
  return false;
}

}  // namespace

void SetSocketBuffers(int fd) {
  SetSocketBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, UdpBatch::kSocketBuffer);
  SetSocketBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, UdpBatch::kSocketBuffer);
}

std::unique_ptr<UdpBatch> UdpBatch::For(constant::PacketConn& conn) {
  auto* u = dynamic_cast<UdpSocketAccess*>(&conn);
  if (!u || u->NativeHandle() < 0) return nullptr;
  return std::unique_ptr<UdpBatch>(new UdpBatch(*u));
}

UdpBatch::UdpBatch(UdpSocketAccess& c) : conn_(c), fd_(c.NativeHandle()), v6_(c.IsV6()) {
  SetSocketBuffers(fd_);
  // Don't fragment, without the kernel's own path MTU limiting what we send: the connection
  // finds the path's size itself.
  int probe = IP_PMTUDISC_PROBE;
  (void)::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  // An IPv6 socket gets both settings, because it may also send IPv4 traffic to mapped addresses,
  // which follows the IPv4 option.
  if (v6_) {
    int probe6 = IPV6_PMTUDISC_PROBE;
    (void)::setsockopt(fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6);
  }
  int on = 1;
  // Turning coalescing on is also the test for it: if the kernel refuses, Receive uses more and
  // smaller buffers and asks for no control data.
  gro_ = ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  int seg = 0;
  socklen_t segLen = sizeof seg;
  // This only reads the option, to see whether the kernel knows it. No segment size is set on the
  // socket, since SendOnce passes one with each call.
  gso_ = ::getsockopt(fd_, IPPROTO_UDP, UDP_SEGMENT, &seg, &segLen) == 0;
  bufSize_ = gro_ ? kGroBuffer : kPlainBuffer;
}

// The spans given to `each` point into bufs_, which the next Receive overwrites, so data needed
// longer must be copied inside the callback. `each` is held by reference across the wait and must
// live until the task ends.
Task<Result<void>> UdpBatch::Receive(const OnDatagram& each) {
  const std::size_t count = gro_ ? kGroBuffers : kPlainBuffers;
  // Buffers are allocated on the first call, so a batch that only sends never pays for them. With
  // coalescing that is 8 buffers of 64 KiB, 512 KiB in all.
  if (bufs_.empty()) {
    bufs_.resize(count * bufSize_);
    froms_.resize(count);
  }
  constexpr std::size_t kCtrl = CMSG_SPACE(sizeof(int));
  // The arrays are sized for the larger count, 16, so they also hold the 8 entries used with
  // coalescing.
  alignas(cmsghdr) std::uint8_t ctrl[kPlainBuffers][kCtrl];
  iovec iov[kPlainBuffers];
  mmsghdr msgs[kPlainBuffers];
  for (;;) {
    // The headers are rebuilt on every pass because the kernel overwrites the name and control
    // lengths with what it actually stored.
    for (std::size_t i = 0; i < count; ++i) {
      iov[i] = {bufs_.data() + i * bufSize_, bufSize_};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &froms_[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = kCtrl;
      }
    }
    // MSG_DONTWAIT makes this return what is queued now instead of blocking until all the buffers
    // are filled.
    const int n = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      bool any = false;
      for (int i = 0; i < n; ++i) {
        const std::size_t len = msgs[i].msg_len;
        if (len == 0) continue;
        any = true;
        // Without a coalescing message the buffer holds one datagram, so the step is its full
        // length. With one, the step is the reported size: 3000 bytes with size 1200 are handed
        // out as 1200, 1200 and 600.
        std::size_t seg = len;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int s = 0;
            std::memcpy(&s, CMSG_DATA(c), sizeof s);
            if (s > 0) seg = static_cast<std::size_t>(s);
          }
        if (!lastAddr_ || !SameSockaddr(froms_[i], lastFrom_)) {
          lastFrom_ = froms_[i];
          lastAddr_ = conn_.SenderAddr(froms_[i]);
        }
        const constant::Addr from = lastAddr_;  // `each` may receive it for keeps
        std::uint8_t* p = bufs_.data() + i * bufSize_;
        for (std::size_t off = 0; off < len; off += seg)
          each(std::span(p + off, std::min(seg, len - off)), from);
      }
      if (any) co_return Result<void>{};
      // Only empty datagrams (or, on a socket shut down, end of input): the wait tells.
    } else if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Unexpected(detail::Errno(errno));
    }
    // The wait is where a closed connection or a passed read deadline ends the loop, as an error
    // from the connection.
    if (auto w = co_await conn_.WaitReadable(); !w) co_return Unexpected(w.error());
  }
}

std::size_t UdpBatch::RoutePayload(const constant::Addr& to) const {
  const auto ap = constant::EndpointOf(to);
  if (!ap) return 0;
  // Unmapping first makes a mapped IPv4 destination use an IPv4 probe socket, and so the IPv4 MTU
  // and header size.
  const netip::Addr a = ap->addr().Unmap();
  const bool v4 = a.Is4();
  sockaddr_storage ss;
  const socklen_t len = FillSockaddr(a, ap->port(), !v4, ss);
  // A connected socket of its own asks the kernel for the route (nothing is sent); it takes
  // this socket's device, mark and specific local address, which may choose another route.
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  char dev[IFNAMSIZ] = {};
  socklen_t devLen = sizeof dev;
  if (::getsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, dev, &devLen) == 0 && devLen > 0 && dev[0])
    (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, devLen);
  int mark = 0;
  socklen_t markLen = sizeof mark;
  if (::getsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, &markLen) == 0 && mark != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  // The probe binds to the same local address only if the families match. The port is zeroed so
  // that the kernel picks a free one; the real port is already taken by this socket. A wildcard
  // address says nothing about the route and is skipped.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
    if (v4 && local.ss_family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(local);
      in.sin_port = 0;
      if (in.sin_addr.s_addr != htonl(INADDR_ANY)) (void)::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    } else if (!v4 && local.ss_family == AF_INET6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(local);
      in6.sin6_port = 0;
      if (!IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr) && !IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    }
  }
  int mtu = 0;
  socklen_t mtuLen = sizeof mtu;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0 &&
                  ::getsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu,
                               &mtuLen) == 0;
  ::close(fd);
  // An MTU of 1500 leaves 1472 bytes over IPv4 and 1452 over IPv6. An MTU of 65536 leaves 65508
  // over IPv4, which the cap below lowers to 65507. The check against `headers` also keeps the
  // unsigned subtraction from wrapping.
  const std::size_t headers = v4 ? 20 + 8 : 40 + 8;
  if (!ok || mtu <= static_cast<int>(headers)) return 0;
  // An IPv4 datagram's length field counts its header too; IPv6's does not.
  return std::min<std::size_t>(static_cast<std::size_t>(mtu) - headers, v4 ? 65535 - 28 : 65535 - 8);
}

bool UdpBatch::ToSockaddr(const constant::Addr& to, sockaddr_storage& ss, socklen_t& len) {
  // An empty `to` must not hit the cache: lastTo_ starts out empty too, and a match would return a
  // zero-length address.
  if (to && to == lastTo_) {
    ss = lastToSs_;
    len = lastToLen_;
    return true;
  }
  auto ap = constant::EndpointOf(to);
  if (!ap) return false;
  netip::Addr a = ap->addr();
  // An IPv4 socket can reach only IPv4 destinations, so anything still IPv6 after unmapping is
  // refused. An IPv6 socket takes both, since FillSockaddr writes IPv4 in mapped form.
  if (!v6_) {
    a = a.Unmap();  // an IPv4-mapped destination, as the dialer's own writes take it
    if (!a.Is4()) return false;
  }
  len = FillSockaddr(a, ap->port(), v6_, ss);
  lastTo_ = to;
  lastToSs_ = ss;
  lastToLen_ = len;
  return true;
}

// True means call again at once, either after progress or after an interrupted or downgraded try
// that left `off` alone. `off` must be below data.size() on entry, which Send's loop ensures.
Result<bool> UdpBatch::SendOnce(std::span<const std::uint8_t> data, std::size_t segment,
                                const sockaddr_storage& ss, socklen_t len, std::size_t& off) {
  const std::size_t left = data.size() - off;
  auto* base = const_cast<std::uint8_t*>(data.data() + off);
  // Segmentation pays off only for two or more datagrams; a single one left over takes the plain
  // path below.
  if (gso_ && left > segment) {
    // At most 64 segments and what one UDP datagram's length can say (EMSGSIZE otherwise).
    const std::size_t take =
        std::min({left, kMaxSegments * segment, std::max<std::size_t>(1, kMaxBatchBytes / segment) * segment});
    // `take` is a whole number of segments unless it reaches the end of the data, so `off` stays
    // on a datagram boundary. With 1200-byte segments the byte cap decides: 65000 / 1200 is 54
    // datagrams, 64800 bytes. With 500-byte segments the count cap decides: 64 datagrams, 32000
    // bytes.
    iovec iov{base, take};
    alignas(cmsghdr) std::uint8_t ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_storage*>(&ss);
    m.msg_namelen = len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto s16 = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
    const ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += take;
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno == EINTR) return true;
    // No segmentation on this path (a device without checksum offload): one call per run of
    // datagrams from now on.
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      // `off` has not moved, so the next call resends the same bytes with sendmmsg. The flag is
      // never set again for this batch.
      gso_ = false;
      return true;
    }
    // The kernel refused the run as one unit, so all of it is skipped.
    if (errno == EMSGSIZE) {
      off += take;
      return true;
    }
    return Unexpected(detail::Errno(errno));
  }
  mmsghdr msgs[kMaxSegments];
  iovec iov[kMaxSegments];
  std::size_t count = 0;
  for (std::size_t at = 0; at < left && count < kMaxSegments; at += segment, ++count) {
    iov[count] = {base + at, std::min(segment, left - at)};
    msgs[count] = {};
    msgs[count].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&ss);
    msgs[count].msg_hdr.msg_namelen = len;
    msgs[count].msg_hdr.msg_iov = &iov[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::sendmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The kernel may accept only the first n messages. Adding their real lengths keeps `off` right
  // even when the last one is shorter than `segment`.
  if (n > 0) {
    for (int i = 0; i < n; ++i) off += iov[i].iov_len;
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
  if (errno == EINTR) return true;
  // An error is returned only when the first message fails, so just that datagram is dropped and
  // the next call goes on with the one after it.
  if (errno == EMSGSIZE) {
    off += iov[0].iov_len;
    return true;
  }
  return Unexpected(detail::Errno(errno));
}

Task<Result<void>> UdpBatch::Send(std::span<const std::uint8_t> data, std::size_t segment,
                                  const constant::Addr& to) {
  sockaddr_storage ss;
  socklen_t len = 0;
  // A zero segment would divide by zero in SendOnce. Empty `data` with a valid address succeeds
  // without a system call.
  if (segment == 0 || !ToSockaddr(to, ss, len)) co_return Unexpected(Error::New("invalid address"));
  std::size_t off = 0;
  while (off < data.size()) {
    auto r = SendOnce(data, segment, ss, len, off);
    if (!r) co_return Unexpected(r.error());
    if (*r) continue;
    if (auto w = co_await conn_.WaitWritable(); !w) co_return Unexpected(w.error());
  }
  co_return Result<void>{};
}

}  // namespace veyra::net
