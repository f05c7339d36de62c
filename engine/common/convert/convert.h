// Share links (ss://, vmess://, trojan://, ...) to the proxy maps the proxy parser reads, and the
// random values that disguise WebSocket requests.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::convert {

// One proxy map per link that could be read, in line order; the whole text may be base64.
// Lines that cannot be read are skipped (VLESS and URL-form VMess ones with a warning). Fails
// with "convert v2ray subscribe error: format invalid" when no line gave a map.
Result<std::vector<nlohmann::ordered_json>> ConvertsV2Ray(std::string_view bytes);

// abc---gh-<eight characters><suffix of a public hosting service>, from a random UUID.
std::string RandHost();
// A random browser "User-Agent" unless the header set already has a non-empty one.
void SetUserAgent(std::map<std::string, std::vector<std::string>>& header);
// A random entry of the browser user-agent table.
const std::string& RandUserAgent();

// Tables behind the random choices, exposed for tests.
const std::vector<std::string>& UserAgents();
const std::vector<std::string>& HostSuffixes();

}  // namespace veyra::convert
