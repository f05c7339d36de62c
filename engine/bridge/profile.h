// Profile preparation and apply: the profile file read over the defaults, provider files moved
// under the profile's folder, the app's settings laid over it, the result parsed and applied,
// and the inbound listeners refreshed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/bridge/protocol.h"
#include "engine/common/errors/error.h"
#include "engine/config/config.h"
#include "engine/config/raw_config.h"
#include "engine/constant/conn.h"

namespace veyra::bridge {

struct ConfigExtendedParams {
  bool IsPatch = false;
  bool IsCompatible = false;
  std::map<std::string, std::string> SelectedMap;
  std::optional<std::string> TestURL;  // present (even empty): replaces the default test URL
  bool OverrideDns = false;
};

struct GenerateConfigParams {
  std::string ProfileID;
  config::RawConfig Config;  // over an empty record
  ConfigExtendedParams Params;
};

// The decoder's error text for anything that is not that object.
Result<GenerateConfigParams> DecodeGenerateConfigParams(std::string_view text);

// The four IP-information hosts that get the final rule's target.
extern const std::vector<std::string> kIPInfoHosts;

// The profile <home>/profiles/<id>.yaml over the defaults, provider paths moved below
// <home>/providers/<id>. A missing or unreadable file gives the defaults; a text the reader
// refuses gives the defaults and the reader's error.
struct ProfileRead {
  config::RawConfig Raw;
  std::optional<Error> ReadError;
};
ProfileRead getRawConfigWithId(const std::string& id);

// The profile with the app's settings laid over it (no process-wide effect).
config::RawConfig overwriteConfig(config::RawConfig profile, const config::RawConfig& app,
                                  const ConfigExtendedParams& params);
// The text cut at commas; fewer than two parts give the text itself.
Json splitByComma(const std::string& text);
// The IP-information rules in front when a final MATCH rule names a target.
std::vector<std::string> overrideRules(std::vector<std::string> rules);

// The reply of "updateConfig": "" or the error text. Takes the bridge lock for the apply.
constant::Task<std::string> handleUpdateConfig(const Json& data);

// Parses `raw` (on failure `fallback`, keeping the first error) and applies it fully or as a
// patch, then refreshes the listeners; under the bridge lock.
constant::Task<std::optional<Error>> applyConfig(config::RawConfig raw,
                                                 config::RawConfig fallback,
                                                 ConfigExtendedParams params);

// The named inbounds, then the nine built-in slots in order: HTTP, SOCKS, redirect,
// transparent proxy, mixed, Shadowsocks, VMess, TUIC, TUN. With `force` the built-in
// listeners are stopped first. Nothing while listeners are disabled or before the first apply.
// The caller holds the bridge lock.
void updateListeners(bool force);

// State the actions share, reached under the bridge lock.
void SetListenersEnabled(bool on);
bool ListenersEnabled();
config::ConfigPtr CurrentConfig();

// The process-wide bridge lock: applies, listener changes, group changes and listings.
constant::Task<void> LockBridge();
void UnlockBridge();
struct BridgeUnlock {
  ~BridgeUnlock() { UnlockBridge(); }
};

}  // namespace veyra::bridge
