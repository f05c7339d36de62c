// In-process connections: the engine's own fetches get one end of a pipe whose other end enters
// the routing core like an accepted connection, so they follow the rules and show in the lists.
#pragma once

#include <memory>
#include <string>

#include "engine/common/errors/error.h"
#include "engine/constant/conn.h"
#include "engine/constant/tunnel.h"

namespace veyra::listener::inner {

// Installs the routing core (and this inbound as the download client's dialer); later calls
// replace it. The tunnel must outlive its use.
void New(constant::Tunnel* tunnel);

// "tcp uninitialized" before New. `address` is host:port; `proxy`, when not empty, is the
// outbound the connection must leave through. The caller owns the returned end.
Result<constant::StreamPtr> HandleTcp(const std::string& address, const std::string& proxy);

}  // namespace veyra::listener::inner
