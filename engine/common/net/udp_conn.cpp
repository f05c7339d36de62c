/*
 * Implements a packet connection on a non-blocking UDP socket, with coroutine reads and writes
 * that honour deadlines and Close. Each operation tries its system call first and waits for
 * readiness only after the kernel reports that it would block, then checks the closed flag and the
 * deadline again. Reads take one datagram at a time or, once bursts are switched on, drain a queue
 * filled by a single call. The state sits in a shared Impl so that waits and wake-ups can refer to
 * it apart from the connection object. The handle, wait and sender-address methods at the end let
 * batched I/O work on the same socket.
 */
#include "engine/common/net/udp_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "engine/common/net/endpoint.h"
#include "engine/common/net/mmsg_layout.h"
#include "engine/common/net/socket_wait.h"
#include "engine/common/pool/allocator.h"

namespace veyra::net {

using detail::Side;

struct UdpConn::Impl : std::enable_shared_from_this<UdpConn::Impl> {
  explicit Impl(asio::ip::udp::socket s) : sock(std::move(s)) {}
  asio::ip::udp::socket sock;
  int fd = -1;
  bool v6 = false;
  // Set by Close and the destructor and checked before each system call; atomic, so it can be set
  // from another thread.
  std::atomic<bool> closed{false};
  // Deadline and wait state, kept apart for reading and writing so that one direction can time out
  // while the other goes on.
  Side rd, wr;
  constant::Addr local;
  constant::Chain chain;

  // `quiet`: the caller's read or write has just said EAGAIN (see detail::quiet).
  constant::Task<Result<void>> Wait(Side& s, asio::socket_base::wait_type type,
                                    bool quiet = false) {
    return detail::WaitReady(sock, closed, s, weak_from_this(), type, quiet);
  }

  // `to` as this socket sends to it: an IP endpoint, an IPv4 one mapped on an IPv6 socket.
  Result<asio::ip::udp::endpoint> Destination(const constant::Addr& to) const {
    auto ap = constant::EndpointOf(to);
    // The address has no IP endpoint to send to.
    if (!ap) return Unexpected(Error::New("invalid address"));
    netip::Addr a = ap->addr();
    if (v6 && a.Is4()) a = netip::Addr::From16(a.As16());  // ::ffff:a.b.c.d
    return ToEndpoint<asio::ip::udp::endpoint>(netip::AddrPort(a, ap->port()));
  }

  // One datagram into `buf`, waiting while there is none.
  constant::Task<Result<std::pair<std::size_t, sockaddr_storage>>> Recv(std::span<std::byte> buf);

  // The datagrams a burst read took and has not handed out, and its receive blocks.
  struct Burst {
    // A block handed out by WaitReadFrom leaves its slot empty until RecvBurst fills it again; the
    // other blocks are reused from burst to burst.
    std::array<pool::Bytes, kReadBurst> blocks;
    std::array<iovec, kReadBurst> iovs;
    std::array<mmsghdr, kReadBurst> msgs;
    std::array<sockaddr_storage, kReadBurst> froms;
    // Entries from `next` up to `count` are still to be handed out; when the two are equal the
    // burst is drained.
    unsigned count = 0, next = 0;
    // The last sender handed out: a run of datagrams from one client shares its address value.
    sockaddr_storage lastFrom{};
    constant::Addr lastAddr;
  };
  // Stays null until ReadInBursts is called, and reads use that to choose their path.
  std::unique_ptr<Burst> burst;
  // Fills the burst, waiting while the socket has no datagram.
  constant::Task<Result<void>> RecvBurst();
};

namespace {

// The sender as the engine sees it; `zoneAlways` gives IPv6 senders their scope id as zone even
// when it is 0 (the form WaitReadFrom hands out).
constant::Addr SenderAddrOf(const sockaddr_storage& ss, bool zoneAlways) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return constant::MakeUDPAddr(netip::AddrPort(netip::Addr::From4(b), ntohs(in.sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    netip::Addr a = netip::Addr::From16(b);
    // With scope id 0 the zone becomes "0" if `zoneAlways` is set and stays absent otherwise;
    // scope id 2 gives "2" either way. The two forms may not compare equal, so addresses should
    // come from the same one.
    if (zoneAlways || in6.sin6_scope_id != 0) a = a.WithZone(std::to_string(in6.sin6_scope_id));
    return constant::MakeUDPAddr(netip::AddrPort(a, ntohs(in6.sin6_port)));
  }
  return nullptr;
}

}  // namespace

constant::Addr UdpSenderAddr(const sockaddr_storage& ss) { return SenderAddrOf(ss, true); }

// Gives an IPv4 peer seen through an IPv6 socket as plain a.b.c.d, without the ::ffff: prefix.
// Other IPv6 peers get a zone only when their scope id is not 0.
constant::Addr UdpPeerAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    netip::Addr a = netip::Addr::From16(b);
    if (a.Is4In6()) return constant::MakeUDPAddr(netip::AddrPort(a.Unmap(), ntohs(in6.sin6_port)));
  }
  return SenderAddrOf(ss, false);
}

constant::Task<Result<std::pair<std::size_t, sockaddr_storage>>> UdpConn::Impl::Recv(
    std::span<std::byte> buf) {
  for (;;) {
    if (closed.load()) co_return Unexpected(ErrNetClosing());
    if (rd.Passed()) co_return Unexpected(ErrTimeout());
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The flags are 0, so this relies on the constructor having made the socket non-blocking;
    // otherwise it would stall the thread.
    ssize_t n = ::recvmsg(fd, &msg, 0);  // a longer datagram is cut to the buffer
    // A length of 0 is a valid empty datagram and not an end of input.
    if (n >= 0) co_return std::pair{static_cast<std::size_t>(n), from};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return Unexpected(closed.load() ? ErrNetClosing() : detail::Errno(errno));
    auto w = co_await Wait(rd, asio::socket_base::wait_read, true);
    if (!w) co_return Unexpected(w.error());
  }
}

// Call this only when the burst exists and is drained, because it overwrites every slot and resets
// `next`. A wait or an error leaves `count` and `next` as they were.
constant::Task<Result<void>> UdpConn::Impl::RecvBurst() {
  Burst& b = *burst;
  for (;;) {
    if (closed.load()) co_return Unexpected(ErrNetClosing());
    if (rd.Passed()) co_return Unexpected(ErrTimeout());
    for (unsigned i = 0; i < kReadBurst; ++i) {
      if (!b.blocks[i].data()) b.blocks[i] = pool::Get(kPacketReadSize);  // handed out before
      b.iovs[i] = {b.blocks[i].data(), kPacketReadSize};
      b.msgs[i] = {};
      b.msgs[i].msg_hdr.msg_name = &b.froms[i];
      b.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      b.msgs[i].msg_hdr.msg_iov = &b.iovs[i];
      b.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Takes what is queued, up to kReadBurst datagrams, and does not wait for the rest.
    const int n = ::recvmmsg(fd, b.msgs.data(), kReadBurst, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      b.count = static_cast<unsigned>(n);
      b.next = 0;
      co_return Result<void>{};
    }
    if (n < 0 && errno == EINTR) continue;
    // If Close came in during the call, the error is reported as a closed connection and not as
    // whatever the kernel said.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      co_return Unexpected(closed.load() ? ErrNetClosing() : detail::Errno(errno));
    auto w = co_await Wait(rd, asio::socket_base::wait_read, true);
    if (!w) co_return Unexpected(w.error());
  }
}

// If the local endpoint cannot be read, `local` stays empty and `v6` false. The address is read
// once here, so a socket has to be bound before it is passed in for LocalAddr to show its real
// port.
UdpConn::UdpConn(asio::ip::udp::socket sock) : impl_(std::make_shared<Impl>(std::move(sock))) {
  boost::system::error_code ec;
  impl_->sock.non_blocking(true, ec);
  impl_->fd = impl_->sock.native_handle();
  auto l = impl_->sock.local_endpoint(ec);
  if (!ec) {
    impl_->v6 = l.address().is_v6();
    impl_->local = constant::MakeUDPAddr(FromEndpoint(l));
  }
}

// The flag is set before the socket closes, so an operation that checks it afterwards stops
// instead of using the old descriptor number. Impl may outlive this object while something else
// still shares it.
UdpConn::~UdpConn() {
  impl_->closed = true;
  impl_->rd.CancelTimer();
  impl_->wr.CancelTimer();
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

const constant::Chain& UdpConn::Chains() const { return impl_->chain; }
constant::Executor UdpConn::GetExecutor() { return impl_->sock.get_executor(); }

// A repeated call keeps the existing burst along with any datagrams still queued in it.
void UdpConn::ReadInBursts() {
  if (!impl_->burst) impl_->burst = std::make_unique<Impl::Burst>();
}

constant::Task<Result<std::pair<std::size_t, constant::Addr>>> UdpConn::ReadFrom(
    std::span<std::byte> buf) {
  // Datagrams a burst took come first, so reads keep the socket's order.
  if (auto* b = impl_->burst.get(); b && b->next < b->count) {
    // Queued datagrams need no system call, so the checks that Recv makes are repeated here;
    // otherwise a closed or timed-out connection would go on delivering.
    if (impl_->closed.load()) co_return Unexpected(ErrNetClosing());
    if (impl_->rd.Passed()) co_return Unexpected(ErrTimeout());
    const unsigned i = b->next++;
    // A longer datagram is cut as recvmsg would cut it: 1500 bytes read into a 1000-byte buffer
    // give 1000 and the rest is lost. The block stays in its slot for the next burst.
    const std::size_t n = std::min<std::size_t>(b->msgs[i].msg_len, buf.size());
    std::memcpy(buf.data(), b->blocks[i].data(), n);
    co_return std::pair{n, SenderAddrOf(b->froms[i], false)};
  }
  auto r = co_await impl_->Recv(buf);
  if (!r) co_return Unexpected(r.error());
  co_return std::pair{r->first, SenderAddrOf(r->second, false)};
}

constant::Task<Result<constant::WaitReadResult>> UdpConn::WaitReadFrom() {
  // RecvBurst checks for close and deadline itself; the other two branches do so for datagrams
  // already queued.
  if (auto* b = impl_->burst.get()) {
    if (b->next >= b->count) {
      if (auto r = co_await impl_->RecvBurst(); !r) co_return Unexpected(r.error());
    } else if (impl_->closed.load()) {
      co_return Unexpected(ErrNetClosing());
    } else if (impl_->rd.Passed()) {
      co_return Unexpected(ErrTimeout());
    }
    const unsigned i = b->next++;
    constant::WaitReadResult out;
    const sockaddr_storage& ss = b->froms[i];
    // Only the bytes of the sender's own address type are compared and copied, as the rest of the
    // storage does not belong to the address.
    const std::size_t ssLen = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (!b->lastAddr || std::memcmp(&ss, &b->lastFrom, ssLen) != 0) {
      std::memcpy(&b->lastFrom, &ss, ssLen);
      b->lastAddr = SenderAddrOf(ss, true);
    }
    out.from = b->lastAddr;
    const std::size_t n = b->msgs[i].msg_len;
    if (n == 0) co_return out;  // the block stays for the next burst
    // Ownership of the block moves to the result. `data` points into it and `release` gives it
    // back to the pool, so the span must not be used once `release` has run.
    auto block = std::make_shared<pool::Bytes>(std::move(b->blocks[i]));
    out.data = std::span<const std::byte>(block->data(), n);
    out.release = [block] { pool::Put(std::move(*block)); };
    co_return out;
  }
  // Without bursts every call takes a block of its own and fills it with one datagram.
  auto block = std::make_shared<pool::Bytes>(pool::Get(kPacketReadSize));
  std::byte* data = block->data();
  auto r = co_await impl_->Recv(std::span(data, kPacketReadSize));
  if (!r) {
    co_return Unexpected(r.error());
  }
  constant::WaitReadResult out;
  out.from = SenderAddrOf(r->second, true);
  if (r->first == 0) {
    co_return out;
  }
  out.data = std::span<const std::byte>(data, r->first);
  out.release = [block] { pool::Put(std::move(*block)); };
  co_return out;
}

constant::Task<Result<std::size_t>> UdpConn::WriteTo(std::span<const std::byte> data,
                                                     const constant::Addr& to) {
  Impl& im = *impl_;
  auto dest = im.Destination(to);
  if (!dest) co_return Unexpected(dest.error());
  const auto& ep = *dest;
  for (;;) {
    if (im.closed.load()) co_return Unexpected(ErrNetClosing());
    if (im.wr.Passed()) co_return Unexpected(ErrTimeout());
    // A UDP datagram is sent whole or not at all, so there is no partial write to continue.
    ssize_t n = ::sendto(im.fd, data.data(), data.size(), MSG_NOSIGNAL,
                         static_cast<const sockaddr*>(ep.data()), ep.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Unexpected(detail::Errno(errno));
    auto w = co_await im.Wait(im.wr, asio::socket_base::wait_write, true);
    if (!w) co_return Unexpected(w.error());
  }
}

// A failed datagram does not stop the batch: its error is stored in the result and the next one is
// tried. Closing, a passed deadline or a failed wait ends it early, and the result then still
// holds what was sent before.
constant::Task<BatchSent> UdpConn::WriteBatch(std::span<const OutDatagram> batch) {
  BatchSent out;
  Impl& im = *impl_;
  // A batch mostly goes to one client.
  MmsgLayout<kWriteBatch> lay;
  auto convert = [&im](const constant::Addr& to) { return im.Destination(to); };
  auto& msgs = lay.msgs;
  std::size_t at = 0;
  while (at < batch.size()) {
    // Lay out the next messages; a datagram without a usable address fails here.
    const unsigned count = lay.Fill(batch, at, out.error, convert);
    unsigned done = 0;
    while (done < count) {
      if (im.closed.load()) {
        out.error = ErrNetClosing();
        co_return out;
      }
      if (im.wr.Passed()) {
        out.error = ErrTimeout();
        co_return out;
      }
      // sendmmsg may take fewer messages than asked, so each pass starts again at the first one
      // not yet dealt with.
      const int n = ::sendmmsg(im.fd, msgs.data() + done, count - done, MSG_NOSIGNAL);
      if (n > 0) {
        lay.Count(n, done, out);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto w = co_await im.Wait(im.wr, asio::socket_base::wait_write, true); !w) {
          out.error = w.error();
          co_return out;
        }
        continue;
      }
      // The first message left failed: it alone is lost.
      out.error = detail::Errno(n < 0 ? errno : EIO);
      ++done;
    }
  }
  co_return out;
}

void UdpConn::Close() {
  // The exchange lets only the first call do the waking. The socket itself is closed in the
  // destructor, so the descriptor number stays valid for operations still winding down.
  if (impl_->closed.exchange(true)) return;
  // A UDP socket has no shutdown that wakes waits; wake them through the strand instead.
  detail::Kick(impl_->sock.get_executor(), impl_, impl_->rd);
  detail::Kick(impl_->sock.get_executor(), impl_, impl_->wr);
}

constant::Addr UdpConn::LocalAddr() const { return impl_->local; }

void UdpConn::SetReadDeadline(constant::Deadline t) {
  // The new deadline is stored before the kick, so a waiter that wakes up sees the new value.
  impl_->rd.Store(t);
  detail::KickDeadline(impl_->sock.get_executor(), impl_, impl_->rd);
}

void UdpConn::SetWriteDeadline(constant::Deadline t) {
  impl_->wr.Store(t);
  detail::KickDeadline(impl_->sock.get_executor(), impl_, impl_->wr);
}

int UdpConn::NativeHandle() const { return impl_->fd; }
bool UdpConn::IsV6() const { return impl_->v6; }
// Batched reads thus name a sender in the same form as WaitReadFrom, with the zone always present
// for IPv6.
constant::Addr UdpConn::SenderAddr(const sockaddr_storage& ss) const { return UdpSenderAddr(ss); }

constant::Task<Result<void>> UdpConn::WaitReadable() {
  if (impl_->closed.load()) co_return Unexpected(ErrNetClosing());
  if (impl_->rd.Passed()) co_return Unexpected(ErrTimeout());
  // `quiet` keeps its default of false, since the caller may not have just been told that the
  // socket would block: UdpBatch::Receive also waits after reading only empty datagrams.
  co_return co_await impl_->Wait(impl_->rd, asio::socket_base::wait_read);
}

constant::Task<Result<void>> UdpConn::WaitWritable() {
  if (impl_->closed.load()) co_return Unexpected(ErrNetClosing());
  // Checked before waiting, so a deadline already in the past fails at once even if the socket is
  // writable.
  if (impl_->wr.Passed()) co_return Unexpected(ErrTimeout());
  co_return co_await impl_->Wait(impl_->wr, asio::socket_base::wait_write);
}

}  // namespace veyra::net
