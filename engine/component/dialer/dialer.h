// The one place where the engine opens outbound sockets of its own: resolution, the choice
// between one family and both, serial or parallel racing of the candidates, and the per-socket
// settings (interface binding, routing mark, keep-alive, multipath TCP, TCP Fast Open).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "engine/component/dialer/options.h"
#include "engine/component/dialer/platform.h"
#include "engine/component/iface/iface.h"

namespace veyra::component::dialer {

using constant::PacketConnPtr;

constexpr auto kFallbackPeriod = std::chrono::milliseconds(300);

// Process-wide settings read at the start of every dial.
void SetDefaultInterface(std::string name);
std::string DefaultInterface();
// Stores `name` and returns the value it replaced, in one step.
std::string SwapDefaultInterface(std::string name);
// Stores `name` only while the value is still `expected`; true when it did.
bool CompareAndSwapDefaultInterface(const std::string& expected, std::string name);
void SetGlobalRoutingMark(std::int32_t mark);
std::int32_t GlobalRoutingMark();
void SetTcpConcurrent(bool on);
bool GetTcpConcurrent();
// Sets the IP4P switch.
void GetIP4PEnable(bool on);

const Error& ErrNoIPAddress();          // "no ip address"
const Error& ErrInvalidNetworkStack();  // "invalided network stack"

// The record built from the process-wide defaults and then `opts` in order.
Options ApplyOptions(const std::vector<Option>& opts);

// Network "tcp", "udp" or a family form; address is host:port.
Task<Result<ConnPtr>> DialContext(context::Context ctx, std::string network, std::string address,
                                  std::vector<Option> opts = {});
// A packet socket listening on `address` (usually empty) that will send to `rAddrPort`.
Task<Result<PacketConnPtr>> ListenPacket(context::Context ctx, std::string network,
                                         std::string address, netip::AddrPort rAddrPort,
                                         std::vector<Option> opts = {});

// The local socket address of interface `name` to use towards `destination`.
Result<netip::AddrPort> LookupLocalAddrFromIfaceName(const std::string& name,
                                                     const std::string& network,
                                                     const netip::Addr& destination,
                                                     std::uint16_t port);

// Binds sockets to the interface (SO_BINDTOIFINDEX, or SO_BINDTODEVICE on kernels without it)
// unless the address is not a global unicast address.
ControlFn BindControl(const iface::Interface& in);

class Dialer final : public constant::Dialer {
 public:
  explicit Dialer(Options opt) : Opt(std::move(opt)) {}

  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                    const std::string& address) override;
  // A loopback remote clears the interface.
  Task<Result<PacketConnPtr>> ListenPacket(const context::Context& ctx, const std::string& network,
                                           const std::string& address,
                                           const netip::AddrPort& rAddrPort) override;

  Options Opt;
};

Dialer NewDialer(const std::vector<Option>& opts = {});

namespace detail {
// The IPv4 address and port an IP4P address carries, or `ip` and `port` unchanged.
std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& ip, const std::string& port);
}  // namespace detail

}  // namespace veyra::component::dialer
