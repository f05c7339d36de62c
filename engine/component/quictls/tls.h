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

namespace veyra::component::quictls {

namespace tls = component::tls;
using quic::HandshakerFactory;

struct ClientTlsConfig {
  std::vector<std::string> alpn;  // offered, in order; QUIC needs one
  tls::ClientConfig verify;       // the server name and how the server is checked
  // The hello; unset: a plain QUIC hello (tls::QuicTemplate(alpn)).
  std::optional<tls::HelloTemplate> hello;
  // Tickets are kept here and one for the name and ALPN is offered (null: no resumption).
  std::shared_ptr<tls::SessionCache> sessions;
  bool earlyData = false;  // offer 0-RTT when the offered ticket allows it
};

// Client handshakes (the factory ignores its first argument).
HandshakerFactory ClientTls(ClientTlsConfig cfg);
// Server handshakes; `quic` and `transportParameters` of `cfg` are set per connection.
HandshakerFactory ServerTls(tls::ServerConfig cfg);

}  // namespace veyra::component::quictls
