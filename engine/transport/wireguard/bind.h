// Carries a Device's datagrams over one plain UDP socket (recvmmsg/sendmmsg in batches) and runs
// its timers. With the reserved-byte switch on, bytes 1 to 3 of every datagram sent are written
// (from the per-endpoint map, else the bind's own three) and zeroed in every datagram received.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/conn.h"
#include "engine/transport/wireguard/device.h"

namespace veyra::transport::wireguard {

using Reserved = std::array<std::uint8_t, 3>;
using ReservedMap = std::map<netip::AddrPort, Reserved>;

class UdpBind {
 public:
  // `deliver` gets the IP packets the device decrypted from one received batch, in order; it
  // runs on the bind's executor. The bind's loops keep the device alive until they have ended.
  UdpBind(boost::asio::any_io_executor ex, std::shared_ptr<Device> device,
          std::function<void(std::vector<std::vector<std::uint8_t>>&)> deliver);
  ~UdpBind();
  UdpBind(const UdpBind&) = delete;
  UdpBind& operator=(const UdpBind&) = delete;

  // Binds the socket (port 0: any) and starts the read loop and the timer tick. A non-empty
  // `iface` binds it to that interface; a non-zero `mark` sets its routing mark.
  Result<void> Open(const netip::AddrPort& local, const std::string& iface = {}, int mark = 0);
  // The same over a packet connection a dialer made (through another proxy): datagrams one by
  // one instead of in batches.
  void OpenPacketConn(constant::PacketConnPtr pc);
  std::uint16_t LocalPort() const;
  // An IP packet from the stack; safe from any thread.
  void WritePacket(Bytes ip);
  // Packets sent together: one batch of datagrams.
  void WritePackets(std::span<const std::vector<std::uint8_t>> ips);
  // Socket and read failures, wrapped as "read packet"; called on the bind's executor.
  void SetErrorHandler(std::function<void(const Error&)> handler);
  void SetReserved(const Reserved& own, bool on);
  // Replaces the per-endpoint reserved bytes in one step.
  void SetReservedMap(std::shared_ptr<const ReservedMap> map);
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veyra::transport::wireguard
