// The stream-server set-up shared by the VMess, VLESS and Trojan servers: TLS with one
// certificate (ALPN "h2" and "http/1.1" as the transports ask), or REALITY; and, on the same
// port, the WebSocket path and the gRPC service. HTTP/2 (ALPN "h2" or the clear-text preface)
// goes to the HTTP/2 server with the gRPC handler; everything else is read as HTTP/1.1: the
// WebSocket path is upgraded (a failed upgrade gets 500 with the error's text), other paths
// get 404.
#pragma once

#include <memory>
#include <string>

#include "engine/listener/config/servers.h"
#include "engine/listener/server/server.h"

namespace veyra::listener::server {

struct StreamOptions {
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  config::RealityConfig Reality;  // on when its PrivateKey is set
};

class StreamServer {
 public:
  // Errors in this order: ParseCert's, "certificate is unavailable in reality", REALITY Build's,
  // a ws-path that does not begin with "/".
  static Result<std::shared_ptr<const StreamServer>> New(const StreamOptions& opt);

  bool HasSecurity() const;  // a certificate pair or REALITY
  bool HasTransport() const;  // ws-path or grpc-service-name
  // The listener as served: REALITY, else TLS when a pair was loaded, else unchanged.
  in::TcpListenerPtr Wrap(in::TcpListenerPtr l) const;
  // The handler for each accepted (wrapped) connection: `handler` itself without transports,
  // else the HTTP routing that hands each WebSocket or gRPC connection to `handler`.
  Sockets::ConnHandler Serve(Sockets::ConnHandler handler) const;

  struct Impl;
  explicit StreamServer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace veyra::listener::server
