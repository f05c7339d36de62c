// The engine's HTTP/2 server: one nghttp2 server session over any engine stream (after ALPN
// "h2" or a clear-text preface), one handler task per request. Same strand and flow-control
// rules as the client.
#pragma once

#include <chrono>
#include <functional>

#include "engine/common/net/http2/client.h"

namespace veyra::net::http2 {

struct ServerRequest {
  std::string Method, Scheme, Authority, Path;
  std::vector<HeaderField> Headers;  // lower-case names
  Addr Local, Remote;
  std::string Get(std::string_view name) const;
};

// One request being served: its body is read, the response head sent once, then the response
// body streams until Finish.
class ServerStream {
 public:
  ServerStream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s, ServerRequest r);
  ~ServerStream();
  const ServerRequest& Request() const { return req_; }
  // Sends the head; the body follows with Write.
  constant::Task<Result<void>> Respond(int status, std::vector<HeaderField> headers);
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) { return body_.Read(buf); }
  constant::Task<Result<void>> Write(std::span<const std::byte> data) { return body_.Write(data); }
  constant::Task<Result<void>> Write(std::span<const std::byte> head,
                                     std::span<const std::byte> data) {
    return body_.Write(head, data);
  }
  // Ends the response, with trailers when given (sending the head first when not yet sent).
  constant::Task<Result<void>> Finish(std::vector<HeaderField> trailers = {});

 private:
  std::shared_ptr<ConnState> c_;
  std::shared_ptr<StreamState> s_;
  ServerRequest req_;
  ClientStream body_;  // the body operations are the same on both sides
  bool responded_ = false;
};

using Handler = std::function<constant::Task<void>(std::shared_ptr<ServerStream>)>;

// Serves `conn` until it ends, the peer goes away, or it stays without open streams for `idle`.
constant::Task<void> ServeConn(constant::StreamPtr conn, Handler h,
                               std::chrono::steady_clock::duration idle = std::chrono::seconds(30),
                               Settings s = {});

}  // namespace veyra::net::http2
