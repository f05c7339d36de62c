/*
 * Turns the stored configuration into the parameters sent to the engine. The stored engine
 * settings are copied, and the copy gets its route list from either the fixed table or the user's
 * own list, and its user agent from the stored value or the default. The profile id, the
 * selections and a few settings are then added beside it, and the controller secret only under its
 * own condition.
 */
#include "app/controller/config_builder.h"

#include "app/model/record.h"

namespace veyra::app::controller {

const std::array<std::string_view, kBypassPrivateRouteCount> kBypassPrivateRouteAddresses = {
    "1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4",
    "32.0.0.0/3", "64.0.0.0/3", "96.0.0.0/4", "112.0.0.0/5", "120.0.0.0/6", "124.0.0.0/7",
    "126.0.0.0/8", "128.0.0.0/3", "160.0.0.0/5", "168.0.0.0/8", "169.0.0.0/9", "169.128.0.0/10",
    "169.192.0.0/11", "169.224.0.0/12", "169.240.0.0/13", "169.248.0.0/14", "169.252.0.0/15",
    "169.255.0.0/16", "170.0.0.0/7", "172.0.0.0/12", "172.32.0.0/11", "172.64.0.0/10",
    "172.128.0.0/9", "173.0.0.0/8", "174.0.0.0/7", "176.0.0.0/4", "192.0.0.0/9",
    "192.128.0.0/11", "192.160.0.0/13", "192.169.0.0/16", "192.170.0.0/15", "192.172.0.0/14",
    "192.176.0.0/12", "192.192.0.0/10", "193.0.0.0/8", "194.0.0.0/7", "196.0.0.0/6",
    "200.0.0.0/5", "208.0.0.0/4", "240.0.0.0/5", "248.0.0.0/6", "252.0.0.0/7", "254.0.0.0/8",
    "255.0.0.0/9", "255.128.0.0/10", "255.192.0.0/11", "255.224.0.0/12", "255.240.0.0/13",
    "255.248.0.0/14", "255.252.0.0/15", "255.254.0.0/16", "255.255.0.0/17", "255.255.128.0/18",
    "255.255.192.0/19", "255.255.224.0/20", "255.255.240.0/21", "255.255.248.0/22",
    "255.255.252.0/23", "255.255.254.0/24", "255.255.255.0/25", "255.255.255.128/26",
    "255.255.255.192/27", "255.255.255.224/28", "255.255.255.240/29", "255.255.255.248/30",
    "255.255.255.252/31", "255.255.255.254/32", "::/1", "8000::/2", "c000::/3", "e000::/4",
    "f000::/5", "f800::/6", "fe00::/9", "fec0::/10"};

std::string defaultUserAgent(std::string_view appVersion) {
  return "BgVorne/v" + std::string(appVersion) + " vorne-nimb Platform/macos";
}

std::string effectiveGlobalUa(const model::Config& config, std::string_view appVersion) {
  // Only an absent value falls back to the default; a stored empty string is sent as it is.
  const auto& stored = config.patchVorneConfig.globalUa;
  return stored ? *stored : defaultUserAgent(appVersion);
}

model::UpdateConfigParams buildUpdateConfigParams(
    const model::Config& config, std::string_view appVersion, std::optional<bool> isPatch,
    std::optional<std::string_view> controllerSecret) {
  // Null when there is no current profile; the selections then stay empty.
  const model::Profile* current = model::currentProfileOf(config);
  const model::VorneConfig& patch = config.patchVorneConfig;
  std::vector<std::string> routes;
  if (config.networkProps.routeMode == model::RouteMode::bypassPrivate)
    routes.assign(kBypassPrivateRouteAddresses.begin(), kBypassPrivateRouteAddresses.end());
  else
    routes = patch.tun.routeAddress;

  model::UpdateConfigParams out;
  // Taken from the config and not from `current`, so a stored id is sent even if no profile was
  // found for it.
  out.profileId = config.currentProfileId.value_or("");
  // The edits go into a copy, so filling in the full bypass table does not overwrite the user's
  // own route list in `config`.
  out.config = model::copyWith(patch, [&](model::VorneConfig& c) {
    c.tun.routeAddress = std::move(routes);
    c.globalUa = effectiveGlobalUa(config, appVersion);
  });
  out.params.isPatch = isPatch.value_or(false);
  if (current) out.params.selectedMap = current->selectedMap;
  out.params.overrideDns = config.overrideDns;
  out.params.testUrl = config.appSetting.testUrl;
  if (patch.externalController == model::ExternalControllerStatus::open && controllerSecret)
    out.secret = std::string(*controllerSecret);
  return out;
}

}  // namespace veyra::app::controller
