// Group and member records for the proxies tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/model/engine_views.h"

namespace veyra::app::controller::testing {

inline model::Proxy TestProxy(std::string name, std::string type = "Shadowsocks") {
  model::Proxy p;
  p.name = std::move(name);
  p.type = std::move(type);
  return p;
}

// A shown group (hidden false) of Shadowsocks members.
inline model::Group TestGroup(std::string name, model::GroupType type,
                              const std::vector<std::string>& members = {},
                              std::optional<std::string> now = {},
                              std::optional<std::string> testUrl = {}) {
  model::Group g;
  g.name = std::move(name);
  g.type = type;
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  g.hidden = false;
  for (const auto& m : members) g.all.push_back(TestProxy(m));
  return g;
}

}  // namespace veyra::app::controller::testing
