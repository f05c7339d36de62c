// One port forward of the configuration's "tunnels" list.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/structure/structure.h"

namespace veyra::listener::config {

struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;

  bool operator==(const Tunnel&) const = default;

  // One entry of the YAML list: the text "tcp/udp,address,target[,proxy]" (checked) or a map
  // of "network", "address", "target", "proxy" (taken as it is).
  Error UnmarshalYAML(const nlohmann::ordered_json& node);

  // The YAML reader takes texts here; JSON (and YAML maps) use the field table.
  static Error VeyraDecodeHook(const nlohmann::ordered_json& v, Tunnel& out,
                               std::string_view tagKey, bool& handled);
};

// JSON has no keys for these: the field names match, in any case.
VEYRA_RECORD(Tunnel, VEYRA_FIELD(Network, R"(yaml:"network")"),
             VEYRA_FIELD(Address, R"(yaml:"address")"), VEYRA_FIELD(Target, R"(yaml:"target")"),
             VEYRA_FIELD(Proxy, R"(yaml:"proxy")"))

}  // namespace veyra::listener::config
