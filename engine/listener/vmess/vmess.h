// The VMess server: users of the record, optional TLS, every accepted connection through the
// VMess service into the shared hand-off (TCP, UDP, packet-address UDP, Mux.Cool and XUDP).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/clock/clock.h"
#include "engine/constant/listener.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/config/servers.h"
#include "engine/listener/server/server.h"

namespace veyra::listener::vmess {

namespace in = adapter::inbound;

using ServerPtr = std::unique_ptr<constant::MultiAddrListener>;

// Without additions, inbound name "DEFAULT-VMESS". TLS only with both certificate and private
// key; "certificate is unavailable in reality" for both with REALITY. A start that fails closes
// what it opened and stops the service's refresh task. `now` replaces the NTP clock (tests).
Result<ServerPtr> New(const config::VmessServer& cfg, constant::Tunnel* tunnel,
                      in::Additions additions, clock::NowFunc now = nullptr);

// The listen address (host and port), user name and password (the UUID) of a vmess-config URL.
using VmessURL = server::ServerURL;
Result<VmessURL> ParseVmessURL(std::string_view text);
// The built-in slot's record of a vmess-config text (Enable false when it does not parse).
config::VmessServer RecordOfURL(const std::string& text);

}  // namespace veyra::listener::vmess
