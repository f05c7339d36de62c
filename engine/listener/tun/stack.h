// The stacks that end the device's TCP connections and UDP flows: "system" (the kernel's TCP
// behind the NAT, UDP by the own codec), "gvisor" (the user-space lwIP stack behind the same
// NAT) and "mixed" (TCP as system, UDP as gvisor). Each hands what it ends to a StackHandler.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/conn.h"
#include "engine/listener/tun/device.h"

namespace veyra::listener::tun {

// Called from the stack's tasks, many at once.
class StackHandler {
 public:
  virtual ~StackHandler() = default;
  virtual void NewConnection(constant::StreamPtr conn, netip::AddrPort src,
                             netip::AddrPort dst) = 0;
  virtual void NewPacketConnection(std::shared_ptr<constant::PacketConn> conn, netip::AddrPort src,
                                   netip::AddrPort dst) = 0;
  virtual void NewError(const Error& e) = 0;
};

struct StackOptions {
  std::shared_ptr<TunDevice> Device;
  bool EndpointIndependentNat = false;
  std::chrono::seconds UDPTimeout{300};
  std::shared_ptr<StackHandler> Handler;
  std::size_t MaxFlows = 16384;  // TCP and UDP each
};

class Stack {
 public:
  virtual ~Stack() = default;
  // Starts reading the device.
  virtual Result<void> Start() = 0;
  // Stops reading (shutting the device down) and ends every flow; idempotent. The device
  // itself is its owner's to close.
  virtual void Close() = 0;
};

// `kind`: "system", "gvisor" or "mixed"; anything else fails with "unknown stack: %s".
Result<std::unique_ptr<Stack>> NewStack(const std::string& kind, StackOptions o);

// The address after the device's own one in its prefix: the rewritten flows' source. Fails
// when the prefix holds no second address.
Result<netip::Addr> PeerAddress(const netip::Prefix& p);

}  // namespace veyra::listener::tun
