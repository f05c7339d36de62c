// The Trojan server: users by key, TLS or REALITY or a Shadowsocks layer (one is required),
// optional WebSocket and gRPC transports on the same port. It reads the request itself and hands
// TCP to the shared hand-off, UDP frames as packets to their own addresses, and smux sessions
// stream by stream back into its command reader.
#pragma once

#include <memory>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/config/servers.h"

namespace veyra::listener::trojan {

namespace in = adapter::inbound;

using ServerPtr = std::unique_ptr<constant::MultiAddrListener>;

// Without additions, inbound name "DEFAULT-TROJAN". Errors: the handler's, "empty password"
// (Shadowsocks layer), the cipher registry's, the stream set-up's, a listen address that cannot
// be opened, "disallow using Trojan without both certificates/reality/ss config". A start that
// fails closes what it opened.
Result<ServerPtr> New(const config::TrojanServer& cfg, constant::Tunnel* tunnel,
                      in::Additions additions);

}  // namespace veyra::listener::trojan
