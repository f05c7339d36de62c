// Host header of an HTTP/1 request.
#pragma once

#include "engine/component/sniffer/sniffer.h"

namespace veyra::component::sniffer {

// The lower-cased Host of an HTTP/1 request (port dropped); ErrHostIsIP for an address literal.
Result<std::string> SniffHTTP(std::span<const std::byte> data);

class HTTPSniffer final : public BaseSniffer {
 public:
  explicit HTTPSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  std::string_view Protocol() const override { return "http1"; }
  Result<std::string> SniffData(std::span<const std::byte> data) const override {
    return SniffHTTP(data);
  }
};

}  // namespace veyra::component::sniffer
