// Server name of the ClientHello inside a QUIC Initial packet (versions 1 and draft-29).
#pragma once

#include "engine/component/sniffer/sniffer.h"

namespace veyra::component::sniffer {

// Removes the Initial protection of the datagram's first packet with the keys derived from its
// own destination connection ID, reassembles its CRYPTO frames and reads the ClientHello.
// Each datagram is judged alone: a ClientHello spread over several packets is not found.
Result<std::string> SniffQUIC(std::span<const std::byte> datagram);

class QuicSniffer final : public BaseSniffer {
 public:
  explicit QuicSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::UDP) {}
  std::string_view Protocol() const override { return "quic"; }
  Result<std::string> SniffData(std::span<const std::byte> data) const override {
    return SniffQUIC(data);
  }
};

}  // namespace veyra::component::sniffer
