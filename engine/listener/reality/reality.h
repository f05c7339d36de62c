// REALITY in front of a stream listener: clients that prove knowledge of the server's key get
// a TLS 1.3 connection; every other client is passed through to the real site `Dest`, so the
// port looks like that site.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/errors/error.h"
#include "engine/listener/config/servers.h"

namespace veyra::listener::reality {

using Config = config::RealityConfig;

// What Build made of a Config: the server side's settings.
struct ServerConfig {
  std::string dest;
  std::set<std::string> serverNames;
  std::array<std::uint8_t, 32> privateKey{};
  std::chrono::nanoseconds maxTimeDiff{0};  // zero: the client's time is not checked
  std::set<std::array<std::uint8_t, 8>> shortIDs;
  bool sessionTickets = false;
  // Opens the connection for a client that is passed through to `dest`.
  std::function<Result<constant::StreamPtr>(const std::string& address)> dial;
};

class Builder {  // made by Build, immutable, shared
 public:
  // Wraps an accepting socket: the result's Accept hands out only authenticated REALITY
  // connections; the others are forwarded to Dest and never seen.
  adapter::inbound::TcpListenerPtr NewListener(adapter::inbound::TcpListenerPtr l) const;

  const ServerConfig& Server() const;

  struct Impl;
  explicit Builder(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

Result<std::shared_ptr<const Builder>> Build(const Config& c);

// The clock the handshake checks client times against; by default the engine's clock hook
// (clock::Now), which the time service corrects. For tests.
void SetClock(std::function<std::chrono::system_clock::time_point()> now);

}  // namespace veyra::listener::reality
