#include "engine/common/net/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/common/net/endpoint.h"
#include "engine/common/net/socket_wait.h"

namespace veyra::net {

using detail::Side;

struct TcpConn::Impl : std::enable_shared_from_this<TcpConn::Impl> {
  explicit Impl(asio::ip::tcp::socket s) : sock(std::move(s)) {}

  asio::ip::tcp::socket sock;
  int fd = -1;
  std::atomic<bool> closed{false};
  // Both halves are over (end of stream read, our side shut): Close needs no shutdown.
  std::atomic<bool> readEnded{false}, writeShut{false};
  bool queueHint = false;  // TCP_INQ is on: a read's control message tells what is left
  Side rd, wr;
  // Looked up on first use: many relayed connections never ask. A one-byte spin lock, not
  // call_once (glibc's once wakes futex waiters every time it runs, a system call per
  // connection) nor a mutex (40 bytes more in every held connection, for a look-up done once).
  std::atomic<bool> addrBusy{false};
  bool addrsLoaded = false;
  Addr local, remote;

  void LoadAddrs() {
    while (addrBusy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    struct Unlock {
      std::atomic<bool>& f;
      ~Unlock() { f.store(false, std::memory_order_release); }
    } unlock{addrBusy};
    if (std::exchange(addrsLoaded, true)) return;
    boost::system::error_code ec;
    if (!local) {
      auto l = sock.local_endpoint(ec);
      if (!ec) local = constant::MakeTCPAddr(FromEndpoint(l));
    }
    if (!remote) {
      auto r = sock.remote_endpoint(ec);
      if (!ec) remote = constant::MakeTCPAddr(FromEndpoint(r));
    }
  }

  Task<Result<void>> Wait(Side& s, asio::socket_base::wait_type type, bool quiet = false) {
    return detail::WaitReady(sock, closed, s, weak_from_this(), type, quiet);
  }
  void Kick(Side& s) { detail::Kick(sock.get_executor(), weak_from_this(), s); }
};

namespace {

// Reaches the socket's Asio state (protected in basic_socket).
struct SocketState : asio::ip::tcp::socket {
  static asio::detail::socket_ops::state_type& Of(asio::ip::tcp::socket& s) {
    return (s.*&SocketState::impl_).get_implementation().state_;
  }
};

}  // namespace

namespace detail::quiet {
namespace {

// basic_socket_acceptor keeps its implementation private; an explicit instantiation may name
// it (access is not checked there).
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::any_io_executor>;
using AcceptorImplType =
    asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                 asio::any_io_executor>;
AcceptorImplType Acceptor::*AcceptorImplMember();
template <AcceptorImplType Acceptor::*M>
struct AcceptorImplRob {
  friend AcceptorImplType Acceptor::*AcceptorImplMember() { return M; }
};
template struct AcceptorImplRob<&Acceptor::impl_>;

}  // namespace

asio::detail::reactive_socket_service_base::base_implementation_type& AcceptorImpl(Acceptor& acc) {
  return (acc.*AcceptorImplMember()).get_implementation();
}

}  // namespace detail::quiet

void MarkFreshNonBlocking(asio::ip::tcp::socket& sock) {
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketState::Of(sock);
  state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
}

TcpConn::TcpConn(asio::ip::tcp::socket sock, bool noDelaySet)
    : impl_(std::make_shared<Impl>(std::move(sock))) {
  boost::system::error_code ec;
  // The reads and writes here are the system's own, on a non-blocking descriptor; a socket
  // Asio connected is one already.
  if (!impl_->sock.native_non_blocking()) impl_->sock.native_non_blocking(true, ec);
  if (!noDelaySet) impl_->sock.set_option(asio::ip::tcp::no_delay(true), ec);
  impl_->fd = impl_->sock.native_handle();
}

TcpConn::TcpConn(asio::ip::tcp::socket sock, bool noDelaySet, Addr local, Addr remote)
    : TcpConn(std::move(sock), noDelaySet) {
  impl_->local = std::move(local);
  impl_->remote = std::move(remote);
  if (impl_->local && impl_->remote) impl_->addrsLoaded = true;
}

TcpConn::~TcpConn() {
  impl_->closed = true;
  impl_->rd.CancelTimer();
  impl_->wr.CancelTimer();
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

Executor TcpConn::GetExecutor() { return impl_->sock.get_executor(); }

namespace {

// recv() that also reports, through TCP_INQ's control message, whether the read left nothing
// queued: no bytes, and no end of stream (the kernel counts a received FIN as queued).
ssize_t RecvNoting(int fd, std::span<std::byte> buf, bool& emptied) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n <= 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
      int inq = 0;
      std::memcpy(&inq, CMSG_DATA(c), sizeof inq);
      emptied = inq == 0;
    }
  }
  return n;
}

}  // namespace

void TcpConn::SetQueueHint() { impl_->queueHint = true; }

Result<std::size_t> TcpConn::TryRead(std::span<std::byte> buf, bool* emptied) {
  Impl& im = *impl_;
  if (emptied) *emptied = false;
  for (;;) {
    if (im.closed.load()) return Unexpected(ErrNetClosing());
    if (im.rd.Passed()) return Unexpected(ErrTimeout());
    ssize_t n = emptied && im.queueHint && !buf.empty() ? RecvNoting(im.fd, buf, *emptied)
                                                        : ::recv(im.fd, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      if (buf.empty()) return 0;
      if (im.closed.load()) return Unexpected(ErrNetClosing());
      im.readEnded.store(true, std::memory_order_relaxed);
      return Unexpected(ErrEOF());
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Unexpected(Error::FromCode(std::error_code(errno, std::system_category())));
  }
}

Task<Result<std::size_t>> TcpConn::Read(std::span<std::byte> buf) {
  for (;;) {
    auto n = TryRead(buf);
    if (!n || *n > 0 || buf.empty()) co_return n;
    auto w = co_await impl_->Wait(impl_->rd, asio::socket_base::wait_read, true);
    if (!w) co_return Unexpected(w.error());
  }
}

Result<std::size_t> TcpConn::TryWrite(std::span<const std::byte> data) {
  Impl& im = *impl_;
  std::size_t done = 0;
  while (done < data.size()) {
    if (im.closed.load()) return Unexpected(ErrNetClosing());
    Deadline dl = im.wr.Load();
    if (dl != Deadline() && dl <= constant::DeadlineClock::now()) return Unexpected(ErrTimeout());
    ssize_t n = ::send(im.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (im.closed.load()) return Unexpected(ErrNetClosing());
    return Unexpected(Error::FromCode(std::error_code(errno, std::system_category())));
  }
  return done;
}

Task<Result<std::size_t>> TcpConn::Write(std::span<const std::byte> data) {
  Impl& im = *impl_;
  std::size_t done = 0;
  for (;;) {
    auto n = TryWrite(data.subspan(done));
    if (!n) co_return Unexpected(n.error());
    done += *n;
    if (done == data.size()) co_return done;
    auto w = co_await im.Wait(im.wr, asio::socket_base::wait_write, true);
    if (!w) co_return Unexpected(w.error());
  }
}

Result<void> TcpConn::CloseWrite() {
  if (impl_->closed.load()) return Unexpected(ErrNetClosing());
  if (::shutdown(impl_->fd, SHUT_WR) != 0)
    return Unexpected(Error::FromCode(std::error_code(errno, std::system_category())));
  impl_->writeShut.store(true, std::memory_order_relaxed);
  return {};
}

void TcpConn::Close() {
  if (impl_->closed.exchange(true)) return;
  // shutdown() is safe from any thread and makes the socket readable and writable, so every
  // pending wait wakes and sees `closed`; the descriptor itself is released by the destructor.
  // With both halves over there is nothing left to end (a relay that ran to its end).
  if (!impl_->readEnded.load(std::memory_order_relaxed) ||
      !impl_->writeShut.load(std::memory_order_relaxed))
    ::shutdown(impl_->fd, SHUT_RDWR);
  impl_->Kick(impl_->rd);
  impl_->Kick(impl_->wr);
}

bool TcpConn::Closed() const { return impl_->closed.load(); }

Addr TcpConn::LocalAddr() const {
  impl_->LoadAddrs();
  return impl_->local;
}
Addr TcpConn::RemoteAddr() const {
  impl_->LoadAddrs();
  return impl_->remote;
}

void TcpConn::SetReadDeadline(Deadline t) {
  impl_->rd.deadline = t.time_since_epoch().count();
  detail::KickDeadline(impl_->sock.get_executor(), impl_, impl_->rd);
}

void TcpConn::SetWriteDeadline(Deadline t) {
  impl_->wr.deadline = t.time_since_epoch().count();
  detail::KickDeadline(impl_->sock.get_executor(), impl_, impl_->wr);
}

int TcpConn::NativeHandle() { return impl_->closed.load() ? -1 : impl_->fd; }

TcpConn::ReadWait::ReadWait(TcpConn& c, const asio::cancellation_state& cs, bool justEmptied)
    : im_(*c.impl_), cs_(cs), forward_(cs, im_.rd), quiet_(justEmptied) {}

Result<void> TcpConn::ReadWait::Begin() {
  return detail::BeginWait(im_.sock, im_.closed, im_.rd, im_.weak_from_this(), cs_, forward_);
}

TcpConn::ReadWait::Op TcpConn::ReadWait::Ready() {
  return detail::AwaitReady(im_.sock, im_.rd, asio::socket_base::wait_read,
                            std::exchange(quiet_, false));
}

Result<bool> TcpConn::ReadWait::End(const boost::system::error_code& ec) {
  return detail::EndWait(im_.rd, ec);
}

Task<Result<void>> TcpConn::WaitReadable() {
  return impl_->Wait(impl_->rd, asio::socket_base::wait_read);
}
Task<Result<void>> TcpConn::WaitWritable() {
  return impl_->Wait(impl_->wr, asio::socket_base::wait_write);
}

}  // namespace veyra::net
