// The app's half of the line protocol with the engine: actions, results and pushed messages,
// the data records of the actions that carry structured data, and the records of the
// in-process engine path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/app_settings.h"
#include "app/model/engine_views.h"
#include "app/model/record.h"
#include "app/model/vorne_config.h"

namespace veyra::app::model {

// A request; the app writes it and never reads one.
struct Action {
  ActionMethod method = ActionMethod::message;
  JsonValue data;          // a text holding JSON for actions with structured data
  JsonValue defaultValue;  // what the call yields when no reply comes in time
  std::string id;          // echoed by the reply

  VEYRA_MODEL_RECORD(Action);
};

// One engine line: a reply, or (id "" and method message) the envelope of a push.
struct ActionResult {
  ActionMethod method = ActionMethod::message;
  JsonValue data;  // null when absent
  std::optional<std::string> id;

  VEYRA_MODEL_RECORD(ActionResult);
};

// The content of a push; the envelope's "data" holds its JSON text.
struct AppMessage {
  AppMessageType type = AppMessageType::log;
  JsonValue data;  // a log event, a delay result, a connection or a provider name

  VEYRA_MODEL_RECORD(AppMessage);
};

struct ConfigExtendedParams {
  bool isPatch = false;
  OrderedMap<std::string> selectedMap;  // group name to selected proxy
  bool overrideDns = false;
  std::string testUrl;

  VEYRA_MODEL_RECORD(ConfigExtendedParams);
};

struct UpdateConfigParams {
  std::string profileId;  // empty without a current profile
  VorneConfig config;
  ConfigExtendedParams params;
  // The external controller's secret while it is open. Outside the field table: no text form,
  // hash or comparison shows it; updateConfigJson sends it as the config's "secret".
  std::optional<std::string> secret;

  VEYRA_MODEL_RECORD(UpdateConfigParams);
};

// The record as "updateConfig" sends it: its JSON, with "secret" last in "config" when set.
Json updateConfigJson(const UpdateConfigParams& params);

struct ChangeProxyParams {
  std::string groupName;
  std::string proxyName;

  VEYRA_MODEL_RECORD(ChangeProxyParams);
};

// Data of setState.
struct CoreState {
  VpnProps vpnProps;
  bool onlyStatisticsProxy = false;
  std::string currentProfileName;
  std::vector<std::string> bypassDomain;

  VEYRA_MODEL_RECORD(CoreState);
};

// vpnProps, the statistics switch, the current profile's label (else its id, else "") and the
// bypass list of the settings.
CoreState buildCoreState(const Config& config);

struct InvokeMessage {
  InvokeMessageType type = InvokeMessageType::protect;
  JsonValue data;

  VEYRA_MODEL_RECORD(InvokeMessage);
};

struct ProcessData {
  std::string id;
  Metadata metadata;

  VEYRA_MODEL_RECORD(ProcessData);
};

struct Fd {
  std::string id;
  std::int64_t value = 0;  // a socket descriptor

  VEYRA_MODEL_RECORD(Fd);
};

struct ProcessMapItem {
  std::string id;
  std::string value;  // the process name; empty when none was found

  VEYRA_MODEL_RECORD(ProcessMapItem);
};

struct AndroidVpnOptions {
  bool enable = false;
  std::int64_t port = 0;
  std::optional<AccessControl> accessControl;
  bool allowBypass = false;
  bool systemProxy = false;
  std::vector<std::string> bypassDomain;
  std::string ipv4Address;
  std::string ipv6Address;
  std::vector<std::string> routeAddress;
  std::string dnsServerAddress;

  VEYRA_MODEL_RECORD(AndroidVpnOptions);
};

}  // namespace veyra::app::model
