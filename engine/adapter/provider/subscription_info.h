// A provider's usage figures from the "subscription-userinfo" response header.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "engine/common/errors/error.h"

namespace veyra::adapter::provider {

// The numbers as the server states them; the engine neither converts nor checks them.
struct SubscriptionInfo {
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  std::int64_t Total = 0;
  std::int64_t Expire = 0;

  bool operator==(const SubscriptionInfo&) const = default;
};

// Reads "upload=1; download=2; total=3; expire=4" without letter case or spaces. Never fails:
// an item whose value is no number is logged ("[Provider] get subscription-userinfo: ...")
// and skipped.
SubscriptionInfo NewSubscriptionInfo(std::string_view text);

// One item's value: a base-10 integer, else a number in floating-point syntax truncated toward
// zero (saturating at the 64-bit limits; not-a-number gives 0); else
// "failed to parse value '%s'".
Result<std::int64_t> parseValue(std::string_view text);

// {"Upload": n, "Download": n, "Total": n, "Expire": n}, in that order.
void to_json(nlohmann::ordered_json& j, const SubscriptionInfo& info);

}  // namespace veyra::adapter::provider
