// The Hysteria2 server: one service per UDP socket of the Listen list, sharing one user table
// and one set of settings; logged-in clients' streams and UDP flows go to the shared hand-off
// under the user's name, everyone else sees the masquerade.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/config/servers.h"
#include "engine/transport/hysteria2/config.h"

namespace veyra::listener::hysteria2 {

namespace in = adapter::inbound;

// The service settings of a record (every step of a start before the sockets): the handler,
// the certificate, obfuscation, masquerade, rates and users. `handler` may be null in tests.
// Errors: the certificate loader's, "missing obfs password", "unknown obfs type: %s",
// "parse masquerade URL: %s", "unknown masquerade URL scheme: %s".
Result<transport::hysteria2::ServiceConfig> NewServiceConfig(
    const config::Hysteria2Server& cfg, std::shared_ptr<transport::hysteria2::ServiceHandler> h);

using ServerPtr = std::unique_ptr<constant::MultiAddrListener>;

// Without additions, inbound name "DEFAULT-HYSTERIA2". One service per listen address; the first
// socket that cannot be opened fails the start (closing what was opened).
Result<ServerPtr> New(const config::Hysteria2Server& cfg, constant::Tunnel* tunnel,
                      in::Additions additions);

}  // namespace veyra::listener::hysteria2
