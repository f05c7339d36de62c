// UDP flows read off the device by the own codec: each (source, destination) pair becomes a
// packet connection whose datagrams the reader queues and whose answers are written to the
// device as whole UDP packets. A flow ends after its idle time-out; the table is bounded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "engine/common/netip/netip.h"
#include "engine/constant/conn.h"

namespace veyra::listener::tun {

class UdpFlows {
 public:
  // Sends an answer `from` → `to` on the flow `tag` was given for.
  using Write = std::function<constant::Task<Result<void>>(
      netip::AddrPort from, netip::AddrPort to, std::uint16_t tag, std::span<const std::uint8_t>)>;
  using OnNew = std::function<void(std::shared_ptr<constant::PacketConn>, netip::AddrPort src,
                                   netip::AddrPort dst)>;
  UdpFlows(Write write, OnNew onNew, std::chrono::seconds idle, std::size_t maxFlows);
  ~UdpFlows();

  // A datagram from the device, on the reader's thread.
  void Input(const netip::AddrPort& src, const netip::AddrPort& dst, std::uint16_t tag,
             std::span<const std::uint8_t> payload);
  // Ends every flow.
  void Close();
  std::size_t Size() const;

  struct Flow;

 private:
  Write write_;
  OnNew onNew_;
  std::chrono::seconds idle_;
  std::size_t max_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::pair<netip::AddrPort, netip::AddrPort>, std::shared_ptr<Flow>> flows_;
};

}  // namespace veyra::listener::tun
