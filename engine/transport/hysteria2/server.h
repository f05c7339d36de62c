// The Hysteria2 service: a QUIC listener on one packet connection (Salamander-wrapped when
// configured), HTTP/3 on every connection, the login, then proxy streams and UDP sessions for
// the logged-in user. Every other request goes to the masquerade; proxy streams and datagrams
// before the login are not served.
#pragma once

#include <memory>

#include "engine/transport/hysteria2/config.h"

namespace veyra::quic {
class Endpoint;
}

namespace veyra::transport::hysteria2 {

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(std::shared_ptr<const ServiceConfig> cfg);
  ~Server();
  // Serves `pc` until Close; the service owns it.
  Result<void> Serve(constant::PacketConnPtr pc);
  // Closes the QUIC listener with its connections, and the packet connection.
  void Close();
  constant::Addr LocalAddr() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<quic::Endpoint> ep_;
};

}  // namespace veyra::transport::hysteria2
