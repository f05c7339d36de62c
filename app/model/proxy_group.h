// One proxy-group definition in the engine's configuration form (an element of "proxy-groups").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/record.h"

namespace veyra::app::model {

struct ProxyGroup {
  std::string name;
  GroupType type = GroupType::Selector;  // written and read by configuration name
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;
  std::optional<std::int64_t> interval;
  std::optional<bool> lazy;
  std::optional<std::string> url;
  std::optional<std::int64_t> timeout;
  std::optional<std::int64_t> maxFailedTimes;
  std::optional<std::string> filter;
  std::optional<std::string> excludeFilter;
  std::optional<std::string> excludeType;
  std::optional<std::int64_t> expectedStatus;
  std::optional<bool> hidden;
  std::optional<std::string> icon;

  VEYRA_MODEL_RECORD(ProxyGroup);
};

// The engine's configuration names of the group kinds ("select", "url-test", ...).
std::string_view ConfigName(GroupType type);
// Exact match; display names such as "Selector" are not configuration names.
Result<GroupType> groupTypeFromConfigName(std::string_view name);

}  // namespace veyra::app::model
