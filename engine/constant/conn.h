// The engine's stream and packet connections. All I/O is awaitable; a connection's coroutines
// run on its strand (GetExecutor()).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "engine/common/errors/error.h"
#include "engine/constant/addr.h"
#include "engine/constant/types.h"

namespace veyra::constant {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T, Executor>;

// Deadlines are points of the steady clock; the zero time point means none.
using DeadlineClock = std::chrono::steady_clock;
using Deadline = DeadlineClock::time_point;

class ProxyAdapter;

// A bidirectional byte stream (a socket, or a protocol layer over another stream).
class Stream {
 public:
  virtual ~Stream() = default;

  virtual Executor GetExecutor() = 0;
  // Reads at least one byte into `buf` (not empty). ErrEOF() at end of stream. A read ended by
  // the read deadline fails with ErrTimeout() and loses no bytes: the next read returns them.
  virtual Task<Result<std::size_t>> Read(std::span<std::byte> buf) = 0;
  // Writes all of `data` or fails; the count is data.size() on success.
  virtual Task<Result<std::size_t>> Write(std::span<const std::byte> data) = 0;
  // Half-close: no more writes, the peer reads end of stream. Streams that cannot say so
  // close fully.
  virtual Result<void> CloseWrite() {
    Close();
    return {};
  }
  // Idempotent; pending reads and writes end with ErrNetClosing().
  virtual void Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;
  void SetDeadline(Deadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // Wrapper protocol: a layer that adds nothing on the read (write) side says so, so a relay
  // can read (write) its upstream directly once ReadCached() is drained.
  virtual Stream* Upstream() { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // A copier that reads (writes) beneath this layer, bypassing it, reports the bytes it moved
  // here, so counting layers stay exact.
  virtual void BypassedRead(std::size_t) {}
  virtual void BypassedWrite(std::size_t) {}
  // Bytes this layer read ahead and has not handed out yet; the caller takes them.
  virtual std::span<const std::byte> PeekCached() { return {}; }
  virtual void DiscardCached(std::size_t) {}
  // The socket descriptor when this stream is a plain TCP socket, else -1.
  virtual int NativeHandle() { return -1; }
};

using StreamPtr = std::unique_ptr<Stream>;

// What connections of both kinds tell about the proxies they went through.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void AppendToChains(const ProxyAdapter& a) = 0;
  virtual const Chain& Chains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};

// An outbound stream.
class Conn : public Stream, public Connection {};
using ConnPtr = std::unique_ptr<Conn>;

// One datagram handed out by WaitReadFrom: `data` stays valid until `release` runs.
struct WaitReadResult {
  std::span<const std::byte> data;
  std::function<void()> release;  // may be empty
  Addr from;
};

// An outbound packet connection.
class PacketConn : public Connection {
 public:
  virtual Executor GetExecutor() = 0;
  // One datagram; a datagram longer than `buf` is cut to its size.
  virtual Task<Result<std::pair<std::size_t, Addr>>> ReadFrom(std::span<std::byte> buf) = 0;
  // A datagram in a buffer the connection owns; call `release` when done with it.
  virtual Task<Result<WaitReadResult>> WaitReadFrom() = 0;
  virtual Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data, const Addr& to) = 0;
  virtual void Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;
  void SetDeadline(Deadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual PacketConn* Upstream() { return nullptr; }
};
using PacketConnPtr = std::unique_ptr<PacketConn>;

}  // namespace veyra::constant
