/*
 * Starts a client-side Session on the connection and puts it behind a shared owner.
 */
#include "engine/transport/smux/client.h"

namespace veyra::transport::smux {

std::shared_ptr<ClientSession> ClientSession::New(constant::StreamPtr conn, Config cfg) {
  return std::make_shared<ClientSession>(Session::Client(std::move(conn), cfg));
}

}  // namespace veyra::transport::smux
