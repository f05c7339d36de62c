// The mixed inbound: HTTP proxy and SOCKS4/4a/5 clients on one port, told apart by their first
// byte.
#pragma once

#include "engine/listener/http/listener.h"

namespace veyra::listener::mixed {

namespace in = adapter::inbound;
using http::Listener;

// Peeks one byte: 4 SOCKS4, 5 SOCKS5, anything else HTTP. Owns the connection.
constant::Task<void> HandleConn(constant::StreamPtr conn, constant::Tunnel* tunnel,
                                auth::AuthStorePtr store, in::Additions additions);

Result<std::unique_ptr<Listener>> NewWithConfig(const auth::AuthServer& cfg,
                                                constant::Tunnel* tunnel, in::Additions additions);
Result<std::unique_ptr<Listener>> New(const std::string& addr, constant::Tunnel* tunnel,
                                      in::Additions additions);

}  // namespace veyra::listener::mixed
