// A user-space TCP/IP stack device on lwIP: one netif per device, all of them served by the one
// lwIP thread of the process. IP packets come in by Input and leave through the output function;
// TCP streams and UDP sockets opened here are bound to this device's netif, so two devices with
// the same local address stay apart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/conn.h"

namespace veyra::component::netstack {

// Accepted TCP streams of a port on the device.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // The next accepted stream; ErrNetClosing() once closed.
  virtual constant::Task<Result<constant::ConnPtr>> Accept() = 0;
  virtual void Close() = 0;
};

class Device {
 public:
  // Packets the stack sends; called on the lwIP thread (or an Input caller's), never in parallel.
  using Output = std::function<void(std::span<const std::uint8_t>)>;
  // What the stack sent while it took in one InputBatch, in order.
  using BatchOutput = std::function<void(std::vector<std::vector<std::uint8_t>>&)>;

  // At most one IPv4 and one IPv6 local prefix; "invalid local address" otherwise.
  static Result<std::shared_ptr<Device>> New(std::vector<netip::Prefix> local, int mtu);
  virtual ~Device() = default;

  virtual void SetOutput(Output out) = 0;
  // Where InputBatch's answers go; through the output function, one by one, when unset.
  virtual void SetBatchOutput(BatchOutput out) = 0;
  // Brings the netif up.
  virtual Result<void> Start() = 0;
  // An IP packet from the tunnel; safe from any thread. Packets not addressed to one of the
  // device's own addresses are dropped (the stack would forward them otherwise).
  virtual void Input(std::span<const std::uint8_t> ip) = 0;
  // Packets that arrived together. What the stack sends meanwhile leaves in one call of the
  // batch output once all are in, without the pure ACKs a later ACK of the same flow in that
  // burst supersedes (ThinPureAcks).
  virtual void InputBatch(std::span<const std::vector<std::uint8_t>> ips) = 0;
  // A TCP stream to `to`, its coroutines on `ex`; fails at `deadline` (zero: none).
  virtual constant::Task<Result<constant::ConnPtr>> DialTCP(constant::Executor ex,
                                                            netip::AddrPort to,
                                                            constant::Deadline deadline) = 0;
  // A UDP socket on an ephemeral port, its coroutines on `ex`.
  virtual Result<constant::PacketConnPtr> ListenUDP(constant::Executor ex, bool ipv6) = 0;
  // Accepts TCP streams to `port` of the device's IPv4 (or IPv6) address, their coroutines on
  // `ex`; the TUN inbound serves its flows through this.
  virtual Result<std::unique_ptr<TcpListener>> ListenTCP(constant::Executor ex,
                                                         std::uint16_t port, bool ipv6) = 0;
  virtual std::vector<netip::Prefix> LocalPrefixes() const = 0;
  // Takes the netif down; open streams end with a reset.
  virtual void Close() = 0;
};

}  // namespace veyra::component::netstack
