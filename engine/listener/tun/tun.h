// The TUN inbound: a device that the system routes traffic into, a stack that ends each TCP
// connection and UDP flow in it, DNS to the hijacked addresses answered by the engine's own
// server, everything else handed to the routing core as inbound kind Tun.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/config/tun.h"
#include "engine/listener/handoff/handoff.h"
#include "engine/listener/tun/device.h"
#include "engine/listener/tun/netlink.h"
#include "engine/listener/tun/stack.h"

namespace veyra::listener::tun {

namespace in = adapter::inbound;

// The stack's handler: the shared hand-off plus the hijacked DNS endpoints.
class Handler final : public StackHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<handoff::ListenerHandler> h, std::vector<netip::AddrPort> dnsAdds)
      : h_(std::move(h)), dnsAdds_(std::move(dnsAdds)) {}

  // A loopback destination on port 53; an entry equal to the destination; an unspecified entry
  // address takes every destination on port 53.
  bool ShouldHijackDns(const netip::AddrPort& dst) const;

  // StackHandler
  void NewConnection(constant::StreamPtr conn, netip::AddrPort src, netip::AddrPort dst) override;
  void NewPacketConnection(std::shared_ptr<constant::PacketConn> conn, netip::AddrPort src,
                           netip::AddrPort dst) override;
  void NewError(const Error& e) override;

  const std::vector<netip::AddrPort>& DnsAdds() const { return dnsAdds_; }

 private:
  std::shared_ptr<handoff::ListenerHandler> h_;
  std::vector<netip::AddrPort> dnsAdds_;
};

class Listener {
 public:
  // `additions` empty: in-name "DEFAULT-TUN" and empty special rules.
  static Result<std::unique_ptr<Listener>> New(config::Tun options, constant::Tunnel* tunnel,
                                               in::Additions additions = {});
  ~Listener();  // closes
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Releases everything New set up; the last error met.
  Result<void> Close();
  const std::string& Address() const { return addrStr_; }
  // The record as applied (device name chosen, GSO size filled, auto-redirect off).
  const config::Tun& Config() const { return options_; }
  std::shared_ptr<Handler> GetHandler() const { return handler_; }
  // Re-detects the default interface from the main routing table.
  void FlushDefaultInterface();

 private:
  Listener() = default;

  bool closed_ = false;
  config::Tun options_;
  std::shared_ptr<Handler> handler_;
  std::string tunName_, addrStr_;
  std::shared_ptr<TunDevice> tunIf_;
  std::unique_ptr<Stack> tunStack_;
  std::unique_ptr<netlink::Monitor> defaultInterfaceMonitor_;
  std::vector<std::string> dnsServerIp_;
  std::mutex flushMu_;
};

// The lowest free "utun" + number name among the system's interfaces; "utun" when they cannot
// be listed.
std::string CalculateInterfaceName(const std::string& name);
// Longer than four characters, "utun" and a signed 16-bit decimal number; else false, with
// the warning naming the platform.
bool CheckTunName(const std::string& name);
// Appends one range per "start:end" text (numbers with a base prefix).
Result<std::vector<netlink::UidRange>> ParseRange(std::vector<netlink::UidRange> ranges,
                                                  const std::vector<std::string>& texts);

namespace detail {
// Replaces the stack constructor (tests: a stack that fails to start); empty restores it.
using StackFactory =
    std::function<Result<std::unique_ptr<Stack>>(const std::string& kind, StackOptions o)>;
void SetStackFactory(StackFactory f);
}  // namespace detail

}  // namespace veyra::listener::tun
