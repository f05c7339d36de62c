// A profile the user added (usually a subscription) and the usage of a subscription.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/record.h"

namespace veyra::app::model {

// Usage of a subscription: bytes up, down, the plan's total, expiry in seconds since the epoch.
struct SubscriptionInfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;

  VEYRA_MODEL_RECORD(SubscriptionInfo);  // the app form, lower-case keys
};

// The engine provider's "subscription-info" value (capitalised keys); null or none gives none.
Result<std::optional<SubscriptionInfo>> subscriptionInfoFromEngine(const Json* value);
// The "subscription-userinfo" header ("upload=1; download=2; total=3; expire=4"); never fails,
// bad pieces count as missing.
SubscriptionInfo subscriptionInfoFromHeader(std::optional<std::string_view> header);
// The file name of a "content-disposition" header: "filename*" (percent-decoded) before
// "filename"; fails on a value that breaks the header grammar or on a bad percent sequence.
Result<std::optional<std::string>> fileNameFromContentDisposition(
    std::optional<std::string_view> header);

struct Profile {
  std::string id;  // the file name stem of profiles/<id>.yaml
  std::optional<std::string> label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<DateTime> lastUpdateDate;
  Duration autoUpdateDuration{0};
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  OrderedMap<std::string> selectedMap;  // group name to the chosen proxy
  OrderedSet<std::string> unfoldSet;    // groups shown unfolded
  bool isUpdating = false;              // not stored, not compared

  VEYRA_MODEL_RECORD(Profile);
};

// A profile for a subscription address: id the current time in milliseconds, a daily update.
Profile newProfile(std::string url);

// No copy keeps a running update mark.
inline void OnCopy(Profile& p) { p.isUpdating = false; }

}  // namespace veyra::app::model
