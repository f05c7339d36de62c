// The Shadowsocks servers. The service listener serves "none", the AEAD and the 2022 methods
// (names compared byte for byte); every other name, upper-case forms included, goes to the
// cipher listener, which serves the engine's cipher registry (stream ciphers, "dummy", AEAD
// names in another case). Both hand their connections and datagrams to the shared handler.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/config/servers.h"
#include "engine/listener/server/server.h"

namespace veyra::listener::shadowsocks {

namespace in = adapter::inbound;

using ServerPtr = std::unique_ptr<constant::MultiAddrListener>;

// Without additions, inbound name "DEFAULT-SHADOWSOCKS" and empty special rules. Errors: the
// cipher registry's ("cipher not supported"), the service's, the listen operations'; a start
// that fails closes what it opened.
Result<ServerPtr> New(const config::ShadowsocksServer& cfg, constant::Tunnel* tunnel,
                      in::Additions additions);
// The cipher listener alone, with the additions as given.
Result<ServerPtr> NewCipherListener(const config::ShadowsocksServer& cfg, constant::Tunnel* tunnel,
                                    in::Additions additions);

// The cipher listener's datagram rule: the length of the leading SOCKS address, 0 to drop.
std::size_t DatagramAddrLen(std::span<const std::byte> plain);

// The listen address (host and port), user name and password of a URL; the last two are
// empty without user information.
using SSURL = server::ServerURL;
Result<SSURL> ParseSSURL(std::string_view text);

}  // namespace veyra::listener::shadowsocks
