// Which Shadowsocks method names exist, and whether a password fits the method: the 2022
// methods take base64 keys of the method's key length (several joined by ":" for relays).
#pragma once

#include <string_view>

namespace veyra::convert {

bool ShadowsocksMethodAccepts(std::string_view method, std::string_view password);

}  // namespace veyra::convert
