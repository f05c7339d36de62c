// The account's console lines: written to standard output only (the log ring gets appLog lines).
// The callers keep secrets out: no Authorization value, password, cookie or query.
#pragma once

#include <string_view>

namespace veyra::app::account {

void consoleLine(std::string_view text);

}  // namespace veyra::app::account
