// The engine's HTTP/3 client: one nghttp3 connection over one QUIC session (one per origin),
// carrying parallel requests whose bodies stream both ways. QPACK runs with a dynamic table of
// size 0 in both directions, so no header section ever waits for the encoder stream.
#pragma once

#include <memory>

#include "engine/common/net/http3/stream.h"
#include "engine/common/quic/endpoint.h"

namespace veyra::net::http3 {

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
  std::string Get(std::string_view name) const { return GetField(Headers, name); }
};

class ClientStream : public Stream {
 public:
  using Stream::Stream;
  // Returns when the final response head has arrived (1xx heads are skipped), or the
  // stream's error.
  constant::Task<Result<void>> WaitHead();
  const ResponseHead& Head() const;
};

class ClientConn {
 public:
  // Opens the control and QPACK streams (after the handshake, or at once in 0-RTT on a session
  // of quic::DialEarly, when requests then go in 0-RTT too).
  static constant::Task<Result<std::shared_ptr<ClientConn>>> New(
      std::shared_ptr<quic::Session> session, Settings s = {});
  ~ClientConn();

  // Sends the request head at once; with `body` false the request ends there, else the body
  // is written through the stream and ended with CloseWrite. At the peer's stream limit it
  // fails at once with the QUIC stream-limit error (temporary).
  constant::Task<Result<std::shared_ptr<ClientStream>>> Open(Request req, bool body = false);
  // Open without a body that, at the peer's stream limit, waits for its credit until `dl`
  // (zero: no limit; then ErrTimeout()) or the awaiting operation's cancellation.
  constant::Task<Result<std::shared_ptr<ClientStream>>> OpenWaiting(Request req,
                                                                    constant::Deadline dl);
  // Open without a body, then WaitHead.
  constant::Task<Result<std::shared_ptr<ClientStream>>> RoundTrip(Request req);
  // Not closed and no GOAWAY seen.
  bool CanTakeNewRequest() const;
  // After GOAWAY or the connection's end: it takes no new request ever again.
  bool Closing() const;
  // Returns once the server's GOAWAY arrived, with its ID (requests from there on were not
  // served and fail as retryable); the connection's end if it ended first. One waiter at a time.
  constant::Task<Result<std::int64_t>> WaitGoaway();
  // Sends GOAWAY, waits until the open requests end or `limit` passes, then closes with
  // H3_NO_ERROR.
  constant::Task<void> Shutdown(constant::Deadline limit);
  // Closes the QUIC connection with H3_NO_ERROR at once; open streams fail.
  void Close();
  // The connection's end, once it ended (nil before).
  Error Err() const;
  // Returns when the connection has ended.
  constant::Task<void> WaitClosed();
  const std::shared_ptr<quic::Session>& Session() const;

 private:
  explicit ClientConn(std::shared_ptr<ConnState> c) : c_(std::move(c)) {}
  std::shared_ptr<ConnState> c_;
};

}  // namespace veyra::net::http3
