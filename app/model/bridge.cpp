/*
 * Defines the records exchanged over the bridge and two helpers that fill in what a field table
 * cannot. Each record lists its members once in a table, and the macro after it builds the
 * record's functions from that list. An entry with two names pairs the member's name with a
 * hyphenated spelling, and kRequired marks members that have to be present. updateConfigJson adds
 * the secret to the JSON of an update, and buildCoreState gathers a CoreState from several
 * sections of Config.
 */
#include "app/model/bridge.h"

#include "app/model/field_table.h"

namespace veyra::app::model {

// clang-format off
VEYRA_MODEL_FIELDS(Action,
                   F("method", &Action::method),
                   F("data", &Action::data),
                   F("defaultValue", "default-value", &Action::defaultValue),
                   F("id", &Action::id));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(Action)

// clang-format off
VEYRA_MODEL_FIELDS(ActionResult,
                   F("method", &ActionResult::method, kRequired),
                   F("data", &ActionResult::data),
                   F("id", &ActionResult::id));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(ActionResult)

// clang-format off
VEYRA_MODEL_FIELDS(AppMessage,
                   F("type", &AppMessage::type, kRequired),
                   F("data", &AppMessage::data));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(AppMessage)

// clang-format off
VEYRA_MODEL_FIELDS(ConfigExtendedParams,
                   F("isPatch", "is-patch", &ConfigExtendedParams::isPatch),
                   F("selectedMap", "selected-map", &ConfigExtendedParams::selectedMap),
                   F("overrideDns", "override-dns", &ConfigExtendedParams::overrideDns),
                   F("testUrl", "test-url", &ConfigExtendedParams::testUrl));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(ConfigExtendedParams)

// clang-format off
VEYRA_MODEL_FIELDS(UpdateConfigParams,
                   F("profileId", "profile-id", &UpdateConfigParams::profileId),
                   F("config", &UpdateConfigParams::config),
                   F("params", &UpdateConfigParams::params));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(UpdateConfigParams)

Json updateConfigJson(const UpdateConfigParams& params) {
  // The secret has no entry in the UpdateConfigParams table, so toJson does not write it and it
  // has to be added afterwards. Callers that need it in the output have to come through here
  // rather than call toJson directly.
  Json json = params.toJson();
  // Goes inside the nested config object, not beside it. With no secret set, nothing is added, so
  // the key is not written as null; a secret that is set but empty is still written. An existing
  // "secret" member of config would be overwritten.
  if (params.secret) json["config"]["secret"] = *params.secret;
  return json;
}

// clang-format off
VEYRA_MODEL_FIELDS(ChangeProxyParams,
                   F("groupName", "group-name", &ChangeProxyParams::groupName),
                   F("proxyName", "proxy-name", &ChangeProxyParams::proxyName));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(ChangeProxyParams)

// clang-format off
VEYRA_MODEL_FIELDS(CoreState,
                   F("vpnProps", "vpn-props", &CoreState::vpnProps),
                   F("onlyStatisticsProxy", "only-statistics-proxy",
                     &CoreState::onlyStatisticsProxy),
                   F("currentProfileName", "current-profile-name", &CoreState::currentProfileName),
                   F("bypassDomain", "bypass-domain", &CoreState::bypassDomain));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(CoreState)

CoreState buildCoreState(const Config& config) {
  // Starts from the defaults of CoreState and copies values over, so the result is a snapshot:
  // later changes to config do not reach it, and it has to be built again after a settings change.
  CoreState state;
  state.vpnProps = config.vpnProps;
  state.onlyStatisticsProxy = config.appSetting.onlyStatisticsProxy;
  // The label is optional, so a profile without one is shown by its id: id "a" with no label gives
  // "a". When currentProfileOf returns null, because no profile is selected or the selected id
  // matches none, the name keeps its default.
  if (const Profile* p = currentProfileOf(config))
    state.currentProfileName = p->label.value_or(p->id);
  // The bypass list belongs to the network settings, not to vpnProps, so it is copied separately.
  state.bypassDomain = config.networkProps.bypassDomain;
  return state;
}

// clang-format off
VEYRA_MODEL_FIELDS(InvokeMessage,
                   F("type", &InvokeMessage::type, kRequired),
                   F("data", &InvokeMessage::data));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(InvokeMessage)

// clang-format off
VEYRA_MODEL_FIELDS(ProcessData,
                   F("id", &ProcessData::id, kRequired),
                   F("metadata", &ProcessData::metadata, kRequired));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(ProcessData)

// clang-format off
VEYRA_MODEL_FIELDS(Fd,
                   F("id", &Fd::id, kRequired),
                   F("value", &Fd::value, kRequired));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(Fd)

// clang-format off
VEYRA_MODEL_FIELDS(ProcessMapItem,
                   F("id", &ProcessMapItem::id, kRequired),
                   F("value", &ProcessMapItem::value, kRequired));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(ProcessMapItem)

// clang-format off
VEYRA_MODEL_FIELDS(AndroidVpnOptions,
                   F("enable", &AndroidVpnOptions::enable, kRequired),
                   F("port", &AndroidVpnOptions::port, kRequired),
                   F("accessControl", &AndroidVpnOptions::accessControl),
                   F("allowBypass", &AndroidVpnOptions::allowBypass, kRequired),
                   F("systemProxy", &AndroidVpnOptions::systemProxy, kRequired),
                   F("bypassDomain", &AndroidVpnOptions::bypassDomain, kRequired),
                   F("ipv4Address", &AndroidVpnOptions::ipv4Address, kRequired),
                   F("ipv6Address", &AndroidVpnOptions::ipv6Address, kRequired),
                   F("routeAddress", &AndroidVpnOptions::routeAddress),
                   F("dnsServerAddress", &AndroidVpnOptions::dnsServerAddress, kRequired));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(AndroidVpnOptions)

}  // namespace veyra::app::model
