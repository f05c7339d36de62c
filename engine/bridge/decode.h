// Decoders of the JSON texts that the actions' data carries, and the app's state record.
// Every decoder answers its error text for any input and never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bridge/protocol.h"
#include "engine/common/errors/error.h"

namespace veyra::bridge {

// The answer of an error-text action whose data is not a JSON string.
inline constexpr const char* kNotJSONString = "data must be a JSON string";

// The JSON object a text holds: "json: the data is not a JSON text" or
// "json: the data is not an object" otherwise.
Result<Json> DecodeObject(std::string_view text);
// A key's text: absent or null gives the empty text, another kind "json: \"<key>\" is not a text".
Result<std::string> TextKey(const Json& object, const char* key);

struct ChangeProxyParams {
  std::string GroupName;  // "group-name"
  std::string ProxyName;  // "proxy-name"
};
Result<ChangeProxyParams> DecodeChangeProxyParams(std::string_view text);

struct TestDelayParams {
  std::string ProxyName;  // "proxy-name"
  std::string TestURL;    // "test-url"
  std::int64_t Timeout = 0;  // "timeout", milliseconds
};
Result<TestDelayParams> DecodeTestDelayParams(std::string_view text);

struct SideLoadParams {
  std::string ProviderName;  // "providerName"
  std::string Data;          // "data"
};
Result<SideLoadParams> DecodeSideLoadParams(std::string_view text);

struct GeoDataParams {
  std::string GeoType;  // "geo-type"
  std::string GeoName;  // "geo-name"
};
Result<GeoDataParams> DecodeGeoDataParams(std::string_view text);

struct AccessControl {
  bool Enable = false;
  std::string Mode;
  std::vector<std::string> AcceptList;
  std::vector<std::string> RejectList;
  bool IsFilterSystemApp = false;
  bool operator==(const AccessControl&) const = default;
};

struct AndroidVpnRawOptions {
  bool Enable = false;
  std::optional<bridge::AccessControl> AccessControl;  // null: none
  bool AllowBypass = false;
  bool SystemProxy = false;
  bool Ipv6 = false;
  bool operator==(const AndroidVpnRawOptions&) const = default;
};

// The app's state record of "setState"; only OnlyStatisticsProxy has an effect here.
struct AppState {
  AndroidVpnRawOptions VpnProps;     // "vpn-props"
  std::string CurrentProfileName;    // "current-profile-name"
  bool OnlyStatisticsProxy = false;  // "only-statistics-proxy"
  std::vector<std::string> BypassDomain;  // "bypass-domain"
  bool operator==(const AppState&) const = default;
};

// Decodes the text over `state`: keys the text leaves out (in nested objects too) keep their
// values; on an error nothing changes.
Result<> DecodeStateOver(AppState& state, std::string_view text);

}  // namespace veyra::bridge
