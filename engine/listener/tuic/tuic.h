// The TUIC listener: TUIC servers of versions 4 and 5 over QUIC on each listen address, the
// version-4 tokens and version-5 users from the record, streams to the shared hand-off and
// packets to the tunnel.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/config/servers.h"
#include "engine/listener/handoff/handoff.h"
#include "engine/transport/tuic/v4/server.h"
#include "engine/transport/tuic/v5/server.h"

namespace veyra::listener::tuic {

namespace in = adapter::inbound;
namespace tt = transport::tuic;

// What the record comes to once defaults and the size rule are applied.
struct Settings {
  std::vector<std::array<std::byte, 32>> Tokens;
  std::map<std::array<std::byte, 16>, std::string> Users;
  std::int64_t MaxUdpRelayPacketSize = 0;
  std::int64_t MaxDatagramFrameSize = 0;
  std::int64_t CWND = 32;
  std::vector<std::string> ALPN;
  std::string CongestionController;
  std::chrono::milliseconds AuthenticationTimeout{0};
  std::chrono::milliseconds MaxIdleTime{0};
};

// "tuic: no users or tokens configured" when the record serves neither version; a users key
// that is not a UUID warns and stands for the zero UUID.
Result<Settings> SettingsOf(const config::TuicServer& cfg);

// The version handlers' options, their hand-over functions bound to the hand-off (streams, in
// a task of their own) and to the tunnel (packets).
struct ServerOptions {
  std::shared_ptr<const tt::v4::ServerOption> V4;  // null without tokens
  std::shared_ptr<const tt::v5::ServerOption> V5;  // null without users
};
ServerOptions MakeServerOptions(const Settings& s, std::shared_ptr<handoff::ListenerHandler> handler,
                                constant::Tunnel* tunnel, in::Additions additions);

using ServerPtr = std::unique_ptr<constant::MultiAddrListener>;

// Without additions, inbound name "DEFAULT-TUIC". The certificate pair goes to the loader
// always: neither key gives a self-signed pair. One server per listen address.
Result<ServerPtr> New(const config::TuicServer& cfg, constant::Tunnel* tunnel, in::Additions additions);

}  // namespace veyra::listener::tuic
