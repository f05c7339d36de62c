#include "app/model/bridge.h"

#include "app/model/field_table.h"

namespace veyra::app::model {

VEYRA_MODEL_FIELDS(Action,
                   F("method", &Action::method),
                   F("data", &Action::data),
                   F("defaultValue", "default-value", &Action::defaultValue),
                   F("id", &Action::id));
VEYRA_MODEL_RECORD_IMPL(Action)

VEYRA_MODEL_FIELDS(ActionResult,
                   F("method", &ActionResult::method, kRequired),
                   F("data", &ActionResult::data),
                   F("id", &ActionResult::id));
VEYRA_MODEL_RECORD_IMPL(ActionResult)

VEYRA_MODEL_FIELDS(AppMessage,
                   F("type", &AppMessage::type, kRequired),
                   F("data", &AppMessage::data));
VEYRA_MODEL_RECORD_IMPL(AppMessage)

VEYRA_MODEL_FIELDS(ConfigExtendedParams,
                   F("isPatch", "is-patch", &ConfigExtendedParams::isPatch),
                   F("selectedMap", "selected-map", &ConfigExtendedParams::selectedMap),
                   F("overrideDns", "override-dns", &ConfigExtendedParams::overrideDns),
                   F("testUrl", "test-url", &ConfigExtendedParams::testUrl));
VEYRA_MODEL_RECORD_IMPL(ConfigExtendedParams)

VEYRA_MODEL_FIELDS(UpdateConfigParams,
                   F("profileId", "profile-id", &UpdateConfigParams::profileId),
                   F("config", &UpdateConfigParams::config),
                   F("params", &UpdateConfigParams::params));
VEYRA_MODEL_RECORD_IMPL(UpdateConfigParams)

VEYRA_MODEL_FIELDS(ChangeProxyParams,
                   F("groupName", "group-name", &ChangeProxyParams::groupName),
                   F("proxyName", "proxy-name", &ChangeProxyParams::proxyName));
VEYRA_MODEL_RECORD_IMPL(ChangeProxyParams)

VEYRA_MODEL_FIELDS(CoreState,
                   F("vpnProps", "vpn-props", &CoreState::vpnProps),
                   F("onlyStatisticsProxy", "only-statistics-proxy",
                     &CoreState::onlyStatisticsProxy),
                   F("currentProfileName", "current-profile-name", &CoreState::currentProfileName),
                   F("bypassDomain", "bypass-domain", &CoreState::bypassDomain));
VEYRA_MODEL_RECORD_IMPL(CoreState)

CoreState buildCoreState(const Config& config) {
  CoreState state;
  state.vpnProps = config.vpnProps;
  state.onlyStatisticsProxy = config.appSetting.onlyStatisticsProxy;
  if (const Profile* p = currentProfileOf(config)) state.currentProfileName = p->label.value_or(p->id);
  state.bypassDomain = config.networkProps.bypassDomain;
  return state;
}

VEYRA_MODEL_FIELDS(InvokeMessage,
                   F("type", &InvokeMessage::type, kRequired),
                   F("data", &InvokeMessage::data));
VEYRA_MODEL_RECORD_IMPL(InvokeMessage)

VEYRA_MODEL_FIELDS(ProcessData,
                   F("id", &ProcessData::id, kRequired),
                   F("metadata", &ProcessData::metadata, kRequired));
VEYRA_MODEL_RECORD_IMPL(ProcessData)

VEYRA_MODEL_FIELDS(Fd,
                   F("id", &Fd::id, kRequired),
                   F("value", &Fd::value, kRequired));
VEYRA_MODEL_RECORD_IMPL(Fd)

VEYRA_MODEL_FIELDS(ProcessMapItem,
                   F("id", &ProcessMapItem::id, kRequired),
                   F("value", &ProcessMapItem::value, kRequired));
VEYRA_MODEL_RECORD_IMPL(ProcessMapItem)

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
VEYRA_MODEL_RECORD_IMPL(AndroidVpnOptions)

}  // namespace veyra::app::model
