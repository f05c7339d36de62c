// The subscription: its address moved onto the selected panel domain.
#pragma once

#include <QUrl>
#include <optional>
#include <string>

namespace veyra::app::account {

// `address` with the scheme and host of `domain`, its path and query kept. The address keeps its
// own port only when that is explicit, not its old scheme's default, and the domain is on its
// scheme's default port; otherwise it takes the domain's port. Without a domain, or when the
// address does not read (console line "解析URL失败: …，使用原始URL"), the address as it is.
std::string rewriteOntoDomain(const std::string& address, const std::optional<QUrl>& domain);

}  // namespace veyra::app::account
