// The engine configuration that every apply sends: the stored engine settings with the TUN
// route addresses and the global user agent filled in, the current profile's id and choices.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/app_settings.h"
#include "app/model/bridge.h"

namespace veyra::app::controller {

// Every IPv4 block except this-network, 10/8, loopback, link-local, 172.16/12, 192.168/16,
// multicast and broadcast (74, ascending), then every IPv6 block except unique-local,
// link-local and multicast (8). 100.64.0.0/10 is not excluded.
inline constexpr std::size_t kBypassPrivateRouteCount = 82;
extern const std::array<std::string_view, kBypassPrivateRouteCount> kBypassPrivateRouteAddresses;

// "BgVorne/v<version> vorne-nimb Platform/macos"; the service client sends the same text.
std::string defaultUserAgent(std::string_view appVersion);
// The stored global user agent, else the default one.
std::string effectiveGlobalUa(const model::Config& config, std::string_view appVersion);

// Pure: reads the Config and the app's version, changes nothing. `controllerSecret` is sent only
// while the external controller is open; closed, the result does not depend on it.
model::UpdateConfigParams buildUpdateConfigParams(
    const model::Config& config, std::string_view appVersion,
    std::optional<bool> isPatch = std::nullopt,
    std::optional<std::string_view> controllerSecret = std::nullopt);

}  // namespace veyra::app::controller
