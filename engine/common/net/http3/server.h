// The engine's HTTP/3 server side: one nghttp3 connection over one QUIC session, handing out
// requests as they arrive. A server that multiplexes another protocol on client bidi streams
// takes them raw (Options::RawBidi), reads their first bytes itself and gives the HTTP/3 ones
// back with Adopt, those bytes included.
#pragma once

#include <memory>

#include "engine/common/net/http3/stream.h"
#include "engine/common/quic/endpoint.h"

namespace veyra::net::http3 {

struct RequestHead {
  std::string Method;
  std::string Scheme;
  std::string Authority;
  std::string Path;
  std::vector<HeaderField> Headers;
  std::string Get(std::string_view name) const { return GetField(Headers, name); }
};

class ServerStream : public Stream {
 public:
  using Stream::Stream;
  const RequestHead& Request() const;
  // Sends the response head; with `body` false the response ends there, else the body is
  // written through the stream and ended with CloseWrite.
  constant::Task<Result<void>> Respond(int status, std::vector<HeaderField> headers,
                                       bool body = false);
  // The whole response at once: head, `body` and its end (in one flight of packets).
  constant::Task<Result<void>> RespondWith(int status, std::vector<HeaderField> headers,
                                           quic::Bytes body);
};

struct ServerOptions {
  Settings settings;
  // Client bidi streams come out of AcceptRawBidi instead of going to HTTP/3.
  bool RawBidi = false;
};

class ServerConn {
 public:
  // Waits for the session's handshake, then opens the control and QPACK streams.
  static constant::Task<Result<std::shared_ptr<ServerConn>>> New(
      std::shared_ptr<quic::Session> session, ServerOptions o = {});
  ~ServerConn();

  // The next request whose head has arrived; the connection's end as its error.
  constant::Task<Result<std::shared_ptr<ServerStream>>> Accept();
  // With RawBidi: the next client bidi stream, untouched.
  constant::Task<Result<quic::StreamConnPtr>> AcceptRawBidi();
  // Hands a raw bidi stream to HTTP/3; `read` are the bytes already read from it, `fin` when
  // they reached its end.
  constant::Task<Result<void>> Adopt(quic::StreamConnPtr stream, std::vector<std::uint8_t> read,
                                     bool fin = false);
  // Sends GOAWAY, waits until the open requests end or `limit` passes, then closes with
  // H3_NO_ERROR.
  constant::Task<void> Shutdown(constant::Deadline limit);
  // Returns once the client's GOAWAY arrived, with its push ID; the connection's end if it
  // ended first. One waiter at a time.
  constant::Task<Result<std::int64_t>> WaitGoaway();
  // Closes the QUIC connection with `code` at once; open streams fail.
  void Close(Code code = Code::kNoError);
  Error Err() const;
  constant::Task<void> WaitClosed();
  const std::shared_ptr<quic::Session>& Session() const;

 private:
  explicit ServerConn(std::shared_ptr<ConnState> c) : c_(std::move(c)) {}
  std::shared_ptr<ConnState> c_;
};

}  // namespace veyra::net::http3
