// Server name of a TLS ClientHello.
#pragma once

#include "engine/component/sniffer/sniffer.h"

namespace veyra::component::sniffer {

// Data starting at the record header. A record longer than the data gives NewNeedAtLeastData
// with the whole record's size, so the caller can fetch exactly that much.
Result<std::string> SniffTLS(std::span<const std::byte> data);
// Data starting at the handshake message header. The first host_name of the first server_name
// extension that has one; an empty host_name is returned as "" without error.
Result<std::string> ReadClientHello(std::span<const std::byte> data);

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  std::string_view Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const std::byte> data) const override {
    return SniffTLS(data);
  }
};

}  // namespace veyra::component::sniffer
