// The VLESS server: users of the record, TLS or REALITY (one is required), optional WebSocket
// and gRPC transports on the same port, every accepted connection through the VLESS request
// reader into the shared hand-off (TCP, UDP, packet-address UDP, Mux.Cool and XUDP).
#pragma once

#include <memory>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/config/servers.h"

namespace veyra::listener::vless {

namespace in = adapter::inbound;

using ServerPtr = std::unique_ptr<constant::MultiAddrListener>;

// Without additions, inbound name "DEFAULT-VLESS". TLS only with both certificate and private
// key; without it and without REALITY the start fails with "disallow using Vless without both
// certificates/reality config". Users with the vision flow are warned about once here and
// their connections refused. A start that fails closes what it opened.
Result<ServerPtr> New(const config::VlessServer& cfg, constant::Tunnel* tunnel,
                      in::Additions additions);

}  // namespace veyra::listener::vless
