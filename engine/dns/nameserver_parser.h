// The reader of nameserver address lists for outbounds that carry their own DNS servers. The
// configuration package above installs it at start-up; outbounds below it call through here.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/dns/resolver.h"

namespace veyra::dns {

using NameServerParser =
    std::function<Result<std::vector<NameServer>>(const std::vector<std::string>& servers)>;

namespace detail {
inline std::atomic<std::shared_ptr<const NameServerParser>>& NameServerParserSlot() {
  static std::atomic<std::shared_ptr<const NameServerParser>> slot;
  return slot;
}
}  // namespace detail

inline void SetNameServerParser(NameServerParser parser) {
  detail::NameServerParserSlot().store(
      parser ? std::make_shared<const NameServerParser>(std::move(parser)) : nullptr);
}

// "nameserver parser is not installed" before the configuration package has installed one.
inline Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& servers) {
  auto p = detail::NameServerParserSlot().load();
  if (!p) return Unexpected("nameserver parser is not installed");
  return (*p)(servers);
}

}  // namespace veyra::dns
