#include "engine/component/dialer/conns.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "engine/common/net/endpoint.h"
#include "engine/common/net/mmsg_layout.h"
#include "engine/common/net/packet_batch.h"
#include "engine/common/net/socket_wait.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/net/udp_socket_access.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/sockopt/sockopt.h"
#include "engine/constant/adapters.h"

namespace veyra::component::dialer {

namespace asio = boost::asio;
using asio::ip::udp;
using constant::Addr;
using constant::Deadline;
using constant::Executor;
using constant::Task;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Deadlines and closing shared by both UDP faces. Close shuts the socket down and cancels its
// pending operations (safe from any thread); the descriptor goes with the last owner.
class UdpBase {
 protected:
  UdpBase(const Executor& ex, int fd) : sock_(std::make_shared<udp::socket>(ex)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    v6_ = ss.ss_family == AF_INET6;
    boost::system::error_code ec;
    sock_->assign(v6_ ? udp::v6() : udp::v4(), fd, ec);
    if (ec) ::close(fd);
    else sock_->non_blocking(true, ec);  // every transfer is non-blocking; quiet waits ask it
  }

  void Shut() {
    if (closed_.exchange(true)) return;
    ::shutdown(sock_->native_handle(), SHUT_RDWR);
    // Shutdown does not wake a receive waiting on an unconnected socket; cancelling does, on
    // the socket's executor (cancel is not safe from other threads).
    asio::post(sock_->get_executor(), [s = sock_] {
      boost::system::error_code ec;
      s->cancel(ec);
    });
  }

  // One direction's deadline. Its timer stays armed across operations and is not moved when
  // the deadline moves later (a flow pushes its idle deadline on every datagram): when it fires
  // early, the operation looks at the deadline again and the timer is armed anew. An operation
  // is never raced against a timer of its own, so a datagram costs no timer.
  struct Side {
    std::atomic<Deadline::rep> deadline{0};  // ticks since the clock's epoch; 0 = none
    // On the socket's executor only:
    std::optional<asio::steady_timer> timer;
    bool armed = false;
    Deadline at;
    asio::cancellation_signal cancel;
    bool pending = false;

    Deadline Load() const { return Deadline(Deadline::duration(deadline.load())); }
  };
  struct Sides {
    Side rd, wr;
  };

  void Arm(Side& s, Deadline dl) {
    if (!s.timer) s.timer.emplace(sock_->get_executor());
    s.timer->expires_at(dl);  // a wait of an earlier arming ends as aborted
    s.armed = true;
    s.at = dl;
    s.timer->async_wait([w = std::weak_ptr<Sides>(sides_), &s](boost::system::error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self) return;
      s.armed = false;
      if (s.pending) s.cancel.emit(asio::cancellation_type::all);
    });
  }

  // A new deadline reaches a pending operation when the armed timer would fire too late.
  void StoreDeadline(Side& s, Deadline t) {
    s.deadline = t.time_since_epoch().count();
    asio::dispatch(sock_->get_executor(), [w = std::weak_ptr<Sides>(sides_), &s] {
      auto self = w.lock();
      if (!self || !s.pending) return;
      Deadline dl = s.Load();
      if (dl == Deadline() || (s.armed && s.at <= dl)) return;
      s.cancel.emit(asio::cancellation_type::all);
    });
  }

  // The error code and size of an operation's result (a wait gives no size).
  template <class Tuple>
  static std::pair<boost::system::error_code, std::size_t> Outcome(const Tuple& t) {
    if constexpr (std::tuple_size_v<Tuple> >= 2)
      return {std::get<0>(t), std::get<1>(t)};
    else
      return {std::get<0>(t), 0};
  }

  // Runs `op(token)` (an operation completing with error_code and size_t, or error_code alone)
  // bounded by the side's deadline.
  template <class Op>
  Task<Result<std::size_t>> Bounded(Side& s, Op op) {
    if (closed_) co_return Unexpected(ErrNetClosing());
    if (auto ex = co_await asio::this_coro::executor;
        ex != sock_->get_executor() || !runtime::RunsSerially(ex))
      co_return co_await Raced(s.Load(), std::move(op));
    auto self = sides_;  // the sides outlive this operation
    auto cs = co_await asio::this_coro::cancellation_state;
    auto parent = cs.slot();
    // The awaiting coroutine's own cancellation (a `||` race) is forwarded to the operation.
    if (parent.is_connected()) parent.assign([&s](asio::cancellation_type t) { s.cancel.emit(t); });
    struct Unhook {
      asio::cancellation_slot& p;
      ~Unhook() {
        if (p.is_connected()) p.clear();
      }
    } unhook{parent};
    for (;;) {
      Deadline dl = s.Load();
      if (dl != Deadline()) {
        if (dl <= constant::DeadlineClock::now()) co_return Unexpected(ErrTimeout());
        if (!s.armed || s.at > dl) Arm(s, dl);
      } else if (s.armed) {
        s.timer->cancel();
        s.armed = false;
      }
      s.pending = true;
      auto [ec, n] = Outcome(co_await op(asio::bind_cancellation_slot(s.cancel.slot(), kToken)));
      s.pending = false;
      if (closed_) co_return Unexpected(ErrNetClosing());
      if (ec == asio::error::operation_aborted && cs.cancelled() == asio::cancellation_type::none)
        continue;  // the timer or a new deadline: look again
      if (ec) co_return Unexpected(Error::FromCode(ec));
      co_return n;
    }
  }

  // Bounded for a caller that does not run serially with the socket's handlers (another
  // executor, or a context of many threads): the operation raced against a timer of its own.
  template <class Op>
  Task<Result<std::size_t>> Raced(Deadline dl, Op op) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    std::size_t n = 0;
    if (dl == Deadline()) {
      std::tie(ec, n) = Outcome(co_await op(kToken));
    } else {
      if (dl <= constant::DeadlineClock::now()) co_return Unexpected(ErrTimeout());
      asio::steady_timer t(sock_->get_executor(), dl);
      auto r = co_await (op(kToken) || t.async_wait(kToken));
      if (r.index() == 1) co_return Unexpected(ErrTimeout());
      std::tie(ec, n) = Outcome(std::get<0>(r));
    }
    if (closed_) co_return Unexpected(ErrNetClosing());
    if (ec) co_return Unexpected(Error::FromCode(ec));
    co_return n;
  }

  // Until the socket is ready for `type`, bounded like a transfer. `quiet`: the caller's read or
  // write has just said EAGAIN, so the first wait on the socket's own context need not re-arm
  // the descriptor (net::detail::quiet); a wait that looks again does.
  Task<Result<void>> Wait(Side& s, udp::socket::wait_type type, bool quiet = false) {
    auto r = co_await Bounded(s, [&, quiet](auto token) mutable {
      if constexpr (requires { token.get_cancellation_slot(); }) {
        if (std::exchange(quiet, false))
          return net::detail::QuietWait<udp::socket>{sock_.get(), type}(
              asio::bind_cancellation_slot(token.get_cancellation_slot(), asio::use_awaitable));
      }
      return sock_->async_wait(type, std::move(token));
    });
    if (!r) co_return Unexpected(r.error());
    co_return Result<void>{};
  }

  // A transfer may be tried at once: the socket is open and the side's deadline has not passed.
  Result<void> Usable(const Side& s) const {
    if (closed_) return Unexpected(ErrNetClosing());
    Deadline dl = s.Load();
    if (dl != Deadline() && dl <= constant::DeadlineClock::now()) return Unexpected(ErrTimeout());
    return Result<void>{};
  }

  static Error SysError(int e) {
    return Error::FromCode(std::error_code(e, std::system_category()));
  }

  // Tries `io()` (a non-blocking system call: its count, or -1 with errno) at once, and waits
  // for readiness of `type` only when the socket has no datagram (no room), bounded like a
  // transfer.
  template <class Io>
  Task<Result<std::size_t>> TryThenWait(Side& s, udp::socket::wait_type type, Io io) {
    for (;;) {
      if (auto u = Usable(s); !u) co_return Unexpected(u.error());
      const ssize_t n = io();
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        co_return Unexpected(closed_ ? ErrNetClosing() : SysError(errno));
      if (auto w = co_await Wait(s, type, true); !w) co_return Unexpected(w.error());
    }
  }

  Addr Local() const {
    boost::system::error_code ec;
    auto ep = sock_->local_endpoint(ec);
    if (ec) return nullptr;
    auto ap = net::FromEndpoint(ep);
    return constant::MakeUDPAddr(netip::AddrPort(ap.addr().Unmap(), ap.port()));
  }

  // Shared with a cancellation posted by Close, which may run after this object is gone.
  std::shared_ptr<udp::socket> sock_;
  bool v6_ = false;
  std::atomic<bool> closed_{false};
  // Shared with timer handlers and deadline changes that may run after this object is gone.
  std::shared_ptr<Sides> sides_ = std::make_shared<Sides>();
};

class UdpConn final : public constant::Conn, UdpBase {
 public:
  UdpConn(const Executor& ex, int fd) : UdpBase(ex, fd) {}

  // Stream
  Executor GetExecutor() override { return sock_->get_executor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    co_return co_await Bounded(sides_->rd, [&](auto token) {
      return sock_->async_receive(asio::buffer(buf.data(), buf.size()), std::move(token));
    });
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    co_return co_await Bounded(sides_->wr, [&](auto token) {
      return sock_->async_send(asio::buffer(data.data(), data.size()), std::move(token));
    });
  }
  void Close() override { Shut(); }
  Addr LocalAddr() const override { return Local(); }
  Addr RemoteAddr() const override {
    boost::system::error_code ec;
    auto ep = sock_->remote_endpoint(ec);
    if (ec) return nullptr;
    auto ap = net::FromEndpoint(ep);
    return constant::MakeUDPAddr(netip::AddrPort(ap.addr().Unmap(), ap.port()));
  }
  void SetReadDeadline(Deadline t) override { StoreDeadline(sides_->rd, t); }
  void SetWriteDeadline(Deadline t) override { StoreDeadline(sides_->wr, t); }

  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override {
    auto a = RemoteAddr();
    return a ? a->String() : std::string();
  }

 private:
  constant::Chain chain_;
};

// Reads and writes try the socket at once and wait for readiness only when it has no datagram
// (no room): a datagram that can go costs one system call and no trip through the executor.
// Batched I/O (net::UdpBatch) finds it through net::UdpSocketAccess.
class UdpPacketConn final : public constant::PacketConn,
                            public sockopt::RawConn,
                            public net::UdpSocketAccess,
                            public net::PacketBatchWriter,
                            UdpBase {
 public:
  UdpPacketConn(const Executor& ex, int fd) : UdpBase(ex, fd) {}

  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }

  // PacketConn
  Executor GetExecutor() override { return sock_->get_executor(); }
  Task<Result<std::pair<std::size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    // Datagrams a batched WaitReadFrom took come first, so reads keep the socket's order.
    if (rb_ && rb_->next < rb_->count) {
      if (auto u = Usable(sides_->rd); !u) co_return Unexpected(u.error());
      const unsigned i = rb_->next++;
      const std::size_t n = std::min<std::size_t>(rb_->msgs[i].msg_len, buf.size());
      std::memcpy(buf.data(), rb_->Slot(i), n);
      co_return std::pair{n, Sender(rb_->froms[i])};
    }
    const int fd = sock_->native_handle();
    sockaddr_storage from{};
    auto n = co_await TryThenWait(sides_->rd, udp::socket::wait_read, [&] {
      socklen_t len = sizeof from;
      return ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&from), &len);  // cut to `buf`
    });
    if (!n) co_return Unexpected(n.error());
    if (closed_) co_return Unexpected(ErrNetClosing());  // shut down: reads as empty
    co_return std::pair{*n, Sender(from)};
  }
  // Takes what the socket holds, up to kReadBatch datagrams, with one recvmmsg and hands them
  // out one per call: a burst of replies costs one system call. A datagram stays valid until
  // the next read.
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    // Made on first use: most connections never read this way.
    if (!rb_) rb_ = std::make_unique<ReadBatch>();
    ReadBatch& b = *rb_;
    if (b.next < b.count) {
      if (auto u = Usable(sides_->rd); !u) co_return Unexpected(u.error());
    } else {
      const int fd = sock_->native_handle();
      Result<std::size_t> n;
      do {
        n = co_await TryThenWait(sides_->rd, udp::socket::wait_read, [&] {
          for (auto& m : b.msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
          return static_cast<ssize_t>(
              ::recvmmsg(fd, b.msgs.data(), kReadBatch, MSG_DONTWAIT, nullptr));
        });
        if (!n) co_return Unexpected(n.error());
      } while (*n == 0);
      if (closed_) co_return Unexpected(ErrNetClosing());  // shut down: reads as empty
      b.count = static_cast<unsigned>(*n);
      b.next = 0;
    }
    const unsigned i = b.next++;
    co_return constant::WaitReadResult{
        std::span<const std::byte>(b.Slot(i), b.msgs[i].msg_len), {}, Sender(b.froms[i])};
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    auto ep = Destination(to);
    if (!ep) co_return Unexpected(ep.error());
    const int fd = sock_->native_handle();
    co_return co_await TryThenWait(sides_->wr, udp::socket::wait_write, [&] {
      return ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      static_cast<const sockaddr*>(ep->data()), ep->size());
    });
  }
  // PacketBatchWriter: up to kWriteBatch datagrams per sendmmsg. A datagram the kernel refuses
  // fails alone (the call after a partial send reports it); no room waits like WriteTo.
  Task<net::BatchSent> WriteBatch(std::span<const net::OutDatagram> batch) override {
    net::BatchSent out;
    const int fd = sock_->native_handle();
    // A batch mostly goes to one destination.
    net::MmsgLayout<kWriteBatch> lay;
    auto& msgs = lay.msgs;
    std::size_t at = 0;
    while (at < batch.size()) {
      // Lay out the next messages; a datagram without a usable address fails here.
      const unsigned count =
          lay.Fill(batch, at, out.error, [this](const Addr& to) { return Destination(to); });
      unsigned done = 0;
      while (done < count) {
        if (auto u = Usable(sides_->wr); !u) {
          // Closed or past its deadline: what is left fails as WriteTo would.
          out.error = u.error();
          co_return out;
        }
        const int n = ::sendmmsg(fd, msgs.data() + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          lay.Count(n, done, out);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (auto w = co_await Wait(sides_->wr, udp::socket::wait_write, true); !w) {
            out.error = w.error();
            co_return out;
          }
          continue;
        }
        // The first message left failed: it alone is lost.
        out.error = closed_ ? ErrNetClosing() : SysError(n < 0 ? errno : EIO);
        ++done;
      }
    }
    co_return out;
  }
  void Close() override { Shut(); }
  Addr LocalAddr() const override { return Local(); }
  void SetReadDeadline(Deadline t) override { StoreDeadline(sides_->rd, t); }
  void SetWriteDeadline(Deadline t) override { StoreDeadline(sides_->wr, t); }

  // RawConn
  Result<int> RawFd() override {
    if (!sock_->is_open()) return Unexpected(ErrNetClosing());
    return sock_->native_handle();
  }

  // UdpSocketAccess: senders named as ReadFrom names them.
  int NativeHandle() const override { return sock_->is_open() ? sock_->native_handle() : -1; }
  bool IsV6() const override { return v6_; }
  Addr SenderAddr(const sockaddr_storage& ss) const override { return net::UdpPeerAddr(ss); }
  Task<Result<void>> WaitReadable() override {
    co_return co_await Wait(sides_->rd, udp::socket::wait_read);
  }
  Task<Result<void>> WaitWritable() override {
    co_return co_await Wait(sides_->wr, udp::socket::wait_write);
  }

 private:
  // A flow's replies mostly come from one peer: its address value is made once, not per read.
  const Addr& Sender(const sockaddr_storage& from) {
    const socklen_t len = from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (!lastFrom_ || std::memcmp(&from, &lastFromSs_, len) != 0) {
      std::memcpy(&lastFromSs_, &from, len);
      lastFrom_ = net::UdpPeerAddr(from);
    }
    return lastFrom_;
  }

  // The socket address `to` is sent to (an IPv4 address mapped on an IPv6 socket).
  Result<udp::endpoint> Destination(const Addr& to) const {
    auto ap = constant::EndpointOf(to);
    if (!ap) return Unexpected("invalid address");
    netip::Addr ip = ap->addr().Unmap();
    if (v6_ && ip.Is4()) {
      auto b4 = ip.As4();
      std::array<std::uint8_t, 16> b{};
      b[10] = b[11] = 0xff;
      std::copy(b4.begin(), b4.end(), b.begin() + 12);
      ip = netip::Addr::From16(b);
    } else if (!v6_ && !ip.Is4()) {
      return Unexpected("address family not supported by protocol");
    }
    return net::ToEndpoint<udp::endpoint>(netip::AddrPort(ip, ap->port()));
  }

  static constexpr std::size_t kWaitReadSize = 65535;
  static constexpr unsigned kReadBatch = 8;
  static constexpr unsigned kWriteBatch = 32;
  // The receive slots of WaitReadFrom (left uninitialised) and the datagrams not handed out yet.
  struct ReadBatch {
    ReadBatch() : bufs(new std::byte[kReadBatch * kWaitReadSize]) {
      for (unsigned i = 0; i < kReadBatch; ++i) {
        iovs[i] = {Slot(i), kWaitReadSize};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &froms[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
    }
    std::byte* Slot(unsigned i) const { return bufs.get() + i * kWaitReadSize; }

    std::unique_ptr<std::byte[]> bufs;
    std::array<iovec, kReadBatch> iovs;
    std::array<mmsghdr, kReadBatch> msgs;
    std::array<sockaddr_storage, kReadBatch> froms;
    unsigned count = 0, next = 0;
  };
  std::unique_ptr<ReadBatch> rb_;
  constant::Chain chain_;
  sockaddr_storage lastFromSs_{};
  Addr lastFrom_;
};

}  // namespace

constant::ConnPtr NewUdpConn(const Executor& ex, int fd) {
  return std::make_unique<UdpConn>(ex, fd);
}

constant::PacketConnPtr NewUdpPacketConn(const Executor& ex, int fd) {
  return std::make_unique<UdpPacketConn>(ex, fd);
}

}  // namespace veyra::component::dialer
