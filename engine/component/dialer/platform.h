// The system's own stream and packet dialer: opens the socket, applies the per-socket settings
// and connects under the caller's context.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "engine/common/netip/netip.h"
#include "engine/component/dialer/options.h"
#include "engine/component/keepalive/keepalive.h"

namespace veyra::component::dialer {

// Runs on the raw socket before it connects or binds. `network` names the socket's family
// ("tcp4", "udp6", ...); `address` is the remote address for a dial, the local one for a listen.
using ControlFn =
    std::function<Result<void>(const std::string& network, const std::string& address, int fd)>;

// Chains `next` after `prev`: an error of `prev` ends the set-up without running `next`.
ControlFn ChainControl(ControlFn prev, ControlFn next);

class PlatformDialer final : public NetDialer {
 public:
  keepalive::Settings KeepAlive;
  // IPPROTO_MPTCP where the kernel has it; plain TCP where it says no.
  bool MultipathTCP = false;
  ControlFn Control;
  std::optional<netip::AddrPort> LocalAddr;

  // "tcp", "tcp4", "tcp6" and the "udp" forms (a connected datagram socket).
  Task<Result<ConnPtr>> DialContext(context::Context ctx, std::string network,
                                    std::string address) override;
  // TCP Fast Open: the connection request carries the first bytes of `early`; the rest follows
  // once connected. No fallback to a plain connect.
  Task<Result<ConnPtr>> DialEarly(context::Context ctx, std::string network, std::string address,
                                  std::span<const std::byte> early);
};

// Opens a socket of `family` (AF_INET, AF_INET6) and kind, with `mptcp` when asked and allowed.
Result<int> OpenSocket(int family, int type, bool mptcp);

}  // namespace veyra::component::dialer
