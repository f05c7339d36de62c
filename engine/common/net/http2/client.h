// The engine's HTTP/2 client: one nghttp2 session over any engine stream (TLS or clear text
// with prior knowledge), multiplexing requests whose bodies stream both ways. The session is
// touched only on the stream's strand; callers on any executor hop there per call.
//
// Flow control is explicit: received data counts against the windows until the reader takes
// it, so a slow reader stops the peer, and memory stays bounded by windows x open streams.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/constant/conn.h"

namespace veyra::net::http2 {

using constant::Addr;

struct HeaderField {
  std::string Name;  // lower case
  std::string Value;
};

struct Request {
  std::string Method;
  std::string Scheme = "https";
  std::string Authority;
  std::string Path;
  std::vector<HeaderField> Headers;
};

struct ResponseHead {
  int Status = 0;
  std::vector<HeaderField> Headers;
  std::string Get(std::string_view name) const;
};

struct Settings {
  std::uint32_t StreamWindow = 4u << 20;       // per stream, both directions advertised
  std::uint32_t ConnectionWindow = 32u << 20;  // the connection's receive window
  // Client side, when above zero: a PING after this long without a frame from the peer; no
  // frame within PingTimeout after it ends the connection ("http2: client connection lost").
  std::chrono::steady_clock::duration ReadIdleTimeout{};
  std::chrono::steady_clock::duration PingTimeout = std::chrono::seconds(15);
};

class ClientConn;
struct StreamState;
struct ConnState;
void StartHandler(ConnState* c, std::int32_t id);

// One request: the request body is written, the response body read.
class ClientStream {
 public:
  ClientStream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s);
  ~ClientStream();
  // Returns when the final response head has arrived, or the stream's error.
  constant::Task<Result<void>> WaitHead();
  const ResponseHead& Head() const;
  // At least one byte of the response body; ErrEOF() after its end.
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf);
  // Returns when the session has taken every byte into DATA frames.
  constant::Task<Result<void>> Write(std::span<const std::byte> data);
  // `head`, then `data`, as one run of body bytes: a framing prefix goes into the same DATA
  // frame as its payload without first being copied in front of it.
  constant::Task<Result<void>> Write(std::span<const std::byte> head,
                                     std::span<const std::byte> data);
  // Ends the request body (END_STREAM).
  constant::Task<Result<void>> CloseWrite();
  // Resets the stream unless it has ended; pending reads and writes end.
  void Cancel();
  // Destruction then leaves the stream to end by itself (a finished server response).
  void Detach() { cancelOnDestroy_ = false; }

 private:
  std::shared_ptr<ConnState> c_;
  std::shared_ptr<StreamState> s_;
  bool cancelOnDestroy_ = true;
};

// The stream as an engine connection (addresses and executor of the HTTP/2 connection;
// deadlines are not kept: the layer above keeps them).
constant::StreamPtr NewStreamConn(std::shared_ptr<ClientStream> s, Addr local, Addr remote,
                                  constant::Executor ex);

class ClientConn {
 public:
  // Sends the preface and settings over `conn` and starts the connection's tasks.
  static Result<std::shared_ptr<ClientConn>> New(constant::StreamPtr conn, Settings s = {});
  ~ClientConn();

  // Opens a stream at once: the request body may be written before the response head comes.
  constant::Task<Result<std::shared_ptr<ClientStream>>> Open(Request req);
  // Open, then WaitHead.
  constant::Task<Result<std::shared_ptr<ClientStream>>> RoundTrip(Request req);
  // No GOAWAY, not closed and room below the peer's MAX_CONCURRENT_STREAMS.
  bool CanTakeNewRequest() const;
  // After GOAWAY or the connection's end: it takes no new request ever again.
  bool Closing() const;
  // Sends GOAWAY and waits until the open streams end or `limit` passes; then closes.
  constant::Task<void> Shutdown(constant::Deadline limit);
  void Close();
  // Deadlines of the connection below (its reader and writer fail at them).
  void SetReadDeadline(constant::Deadline t);
  void SetWriteDeadline(constant::Deadline t);
  Addr LocalAddr() const;
  Addr RemoteAddr() const;
  constant::Executor GetExecutor() const;

 private:
  explicit ClientConn(std::shared_ptr<ConnState> c) : c_(std::move(c)) {}
  std::shared_ptr<ConnState> c_;
};

}  // namespace veyra::net::http2
