// A Stream over a connected TCP socket. Deadlines are timers that cancel the pending wait for
// readiness, never a transfer, so a read that times out loses no bytes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "engine/common/net/socket_wait.h"
#include "engine/constant/conn.h"

namespace veyra::net {

namespace asio = boost::asio;
using constant::Addr;
using constant::Deadline;
using constant::Executor;
using constant::Task;

// Tells Asio that the descriptor `sock` adopted is non-blocking and held nowhere else (accept4
// or socket() with SOCK_NONBLOCK made it, nothing duplicated it). Asio takes an adopted
// descriptor for a blocking one that may have duplicates: its first operation (a readiness wait
// too) would issue FIONBIO, and its close an EPOLL_CTL_DEL, which the kernel's own removal at
// close makes needless.
void MarkFreshNonBlocking(asio::ip::tcp::socket& sock);

// Waits until the listening socket `acc` is readable, for an accept loop on the socket's
// single-threaded context whose accept4 has just said EAGAIN: the wait needs no re-arming of the
// descriptor (see detail::quiet). Completes with a std::tuple<error_code>; the awaiting
// coroutine's cancellation ends it.
inline detail::QuietWait<asio::ip::tcp::acceptor> AwaitAcceptable(asio::ip::tcp::acceptor& acc) {
  return {&acc, asio::socket_base::wait_read};
}

class TcpConn final : public constant::Stream {
 public:
  // The socket must be connected; its executor should be the connection's strand or
  // single-threaded context. `noDelaySet`: TCP_NODELAY is on already (inherited from a listening
  // socket that has it).
  explicit TcpConn(asio::ip::tcp::socket sock, bool noDelaySet = false);
  // An accepted socket whose addresses the listener knows already (no look-up later); a null
  // address is looked up on first use.
  TcpConn(asio::ip::tcp::socket sock, bool noDelaySet, Addr local, Addr remote);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Stream
  Executor GetExecutor() override;
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  Result<void> CloseWrite() override;
  // Safe from any thread: shuts the socket down, which wakes every pending wait.
  void Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  // Safe from any thread; a new deadline reaches a wait that is already pending.
  void SetReadDeadline(Deadline t) override;
  void SetWriteDeadline(Deadline t) override;
  int NativeHandle() override;

  // Wait until the socket is readable (writable), ending early on the deadline, Close or
  // cancellation of the awaiting coroutine. Used by copiers that move bytes themselves.
  Task<Result<void>> WaitReadable();
  Task<Result<void>> WaitWritable();
  // One read that never waits: 0 when nothing is waiting in the socket (a non-empty `buf`),
  // ErrEOF() at the end of stream, ErrTimeout() past the read deadline. Lets a copier hold a
  // buffer only while there are bytes to move. `emptied`, when given, is set when the bytes read
  // are known to have left the socket empty, no end of stream behind them (SetQueueHint).
  Result<std::size_t> TryRead(std::span<std::byte> buf, bool* emptied = nullptr);
  // Writes what the socket takes now without waiting: the bytes written (fewer than `data` when
  // the socket is full), or the error Write ends with.
  Result<std::size_t> TryWrite(std::span<const std::byte> data);
  // The socket has TCP_INQ on (inherited from the listening socket that accepted it): TryRead
  // learns from each read what is still queued behind it.
  void SetQueueHint();
  bool Closed() const;

  class ReadWait;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// WaitReadable in steps, awaited in the caller's own frame: a relay direction waits for as long
// as its connection is idle, and WaitReadable's coroutine would hold a frame all that time.
// `justEmptied`: TryRead has just said 0 (EAGAIN) and nothing was awaited since, so the first
// round needs no re-arming of the descriptor. Not after a short read: an end of stream may be
// pending, and no later edge would announce it.
//   TcpConn::ReadWait wait(conn, co_await asio::this_coro::cancellation_state);
//   for (;;) {
//     if (auto b = wait.Begin(); !b) ...      // the error WaitReadable would end with
//     auto [ec] = co_await wait.Ready();
//     auto e = wait.End(ec);                  // true: readable; false: look again
//   }
class TcpConn::ReadWait {
 public:
  using Op =
      decltype(detail::AwaitReady(std::declval<asio::ip::tcp::socket&>(),
                                  std::declval<detail::Side&>(), asio::socket_base::wait_read));
  ReadWait(TcpConn& c, const asio::cancellation_state& cs, bool justEmptied = false);
  Result<void> Begin();
  Op Ready();
  Result<bool> End(const boost::system::error_code& ec);

 private:
  Impl& im_;
  asio::cancellation_state cs_;
  detail::ForwardCancel forward_;
  bool quiet_;
};

}  // namespace veyra::net
