// The engine's TLS 1.3 handshakes (engine/component/tls) behind the QUIC connection's
// handshake interface, as the handshake factories endpoints take.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/quic/endpoint.h"
#include "engine/component/tls/handshake.h"
#include "engine/component/tls/server_handshake.h"

namespace veyra::quic {

struct ClientTlsConfig {
  std::vector<std::string> alpn;        // offered, in order; QUIC needs one
  component::tls::ClientConfig verify;  // the server name and how the server is checked
  // The hello; unset: a plain QUIC hello (component::tls::QuicTemplate(alpn)).
  std::optional<component::tls::HelloTemplate> hello;
  // Tickets are kept here and one for the name and ALPN is offered (null: no resumption).
  std::shared_ptr<component::tls::SessionCache> sessions;
  bool earlyData = false;  // offer 0-RTT when the offered ticket allows it
};

// Client handshakes (the factory ignores its first argument).
HandshakerFactory ClientTls(ClientTlsConfig cfg);
// Server handshakes; `quic` and `transportParameters` of `cfg` are set per connection.
HandshakerFactory ServerTls(component::tls::ServerConfig cfg);

}  // namespace veyra::quic
