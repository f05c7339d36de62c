// The HTTP proxy inbound: CONNECT tunnels, plain proxy requests forwarded over in-memory pipes
// into the routing core with a per-connection pool, and upgrade relays.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/listener/http/listener.h"

namespace veyra::listener::http {

// The longest request or response head accepted; a longer one is malformed.
inline constexpr std::size_t kMaxHeadSize = 64 * 1024;

// Serves one client connection until it ends; owns it.
Task<void> HandleConn(constant::StreamPtr conn, constant::Tunnel* tunnel, auth::AuthStorePtr store,
                      in::Additions additions);

Result<std::unique_ptr<Listener>> NewWithConfig(const auth::AuthServer& cfg,
                                                constant::Tunnel* tunnel, in::Additions additions);
// Enabled, on `addr`, with the process-wide store.
Result<std::unique_ptr<Listener>> New(const std::string& addr, constant::Tunnel* tunnel,
                                      in::Additions additions);

// Limits of the per-connection upstream client. The defaults are the production values; tests
// lower them rather than wait. Connections read them when they start.
struct ClientTimeouts {
  std::chrono::milliseconds IdleConn{90'000};       // an idle pooled upstream is closed after it
  std::chrono::milliseconds TLSHandshake{10'000};   // for "https" targets of plain requests
  std::chrono::milliseconds ExpectContinue{1'000};  // wait for "100 Continue" before the body
};
ClientTimeouts GetClientTimeouts();
void SetClientTimeouts(const ClientTimeouts& t);

// Header rules, exposed for tests. Values of Proxy-Authorization after "Basic ".
std::string ParseBasicProxyAuthorization(std::string_view value);
// host:port with the port dropped when it is "80" or "443" (IPv6 kept in brackets).
std::string RemoveExtraHTTPHostPort(std::string_view host);

}  // namespace veyra::listener::http
