// Splitting a UDP message into fragments that fit one datagram, and joining them again. Each
// UDP session reassembles on its own, so fragments of two sessions never disturb each other.
#pragma once

#include <optional>
#include <vector>

#include "engine/transport/hysteria/core/protocol.h"

namespace veyra::transport::hysteria::core {

inline constexpr std::size_t kMaxFragments = 255;

// "hysteria: UDP message cannot be fragmented"
const Error& ErrCannotFragment();

// `m` itself when it fits `maxSize`; else fragments of m.MsgID with equal data room. Fails with
// ErrCannotFragment() when the header leaves no room or more than 255 fragments are needed.
Result<std::vector<UdpMessage>> FragUDPMessage(const UdpMessage& m, std::size_t maxSize);

// One message in progress at a time: a fragment of another message id starts over. Not safe
// for concurrent use.
class Defragger {
 public:
  // The complete message when `m` completes one (or is whole), else nothing.
  std::optional<UdpMessage> Feed(UdpMessage m);

 private:
  std::uint16_t msgId_ = 0;
  std::vector<std::optional<UdpMessage>> frags_;
  std::size_t count_ = 0;
};

}  // namespace veyra::transport::hysteria::core
