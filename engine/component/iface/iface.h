// The machine's network interfaces with their addresses, cached for 20 s: every bound dial
// resolves its interface, and listing the system's interfaces each time would be costly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"

namespace veyra::component::iface {

// The system's interface flags (IFF_* values).
enum Flags : unsigned {
  FlagUp = 1u << 0,
  FlagBroadcast = 1u << 1,
  FlagLoopback = 1u << 2,
  FlagPointToPoint = 1u << 3,
  FlagMulticast = 1u << 4,
  FlagRunning = 1u << 5,
};

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<netip::Prefix> Addresses;  // in the order the system lists them
  std::vector<std::uint8_t> HardwareAddr;
  unsigned Flags = 0;

  // The source address for `destination` (may be invalid): the prefix containing it, else the
  // first that is not link-local; "addr not found" when there is neither.
  Result<netip::Prefix> PickIPv4Addr(const netip::Addr& destination) const;
  Result<netip::Prefix> PickIPv6Addr(const netip::Addr& destination) const;
};

using Table = std::map<std::string, Interface>;
using TablePtr = std::shared_ptr<const Table>;

const Error& ErrIfaceNotFound();  // "interface not found"
const Error& ErrAddrNotFound();   // "addr not found"

// The table (or the error of listing it) as of the last load; loads again 20 s after the last
// load began or after FlushCache.
Result<TablePtr> Interfaces();
void FlushCache();
Result<Interface> ResolveInterface(const std::string& name);
// True when a prefix of any interface contains `ip`.
Result<bool> IsLocalIp(const netip::Addr& ip);

// Reads the system's table (getifaddrs); used by Interfaces.
Result<TablePtr> LoadTable();

namespace detail {
// Replaces the loader and the cache's clock (tests); empty functions restore the defaults.
void SetSource(std::function<Result<TablePtr>()> load,
               std::function<std::chrono::steady_clock::time_point()> clock);
}  // namespace detail

}  // namespace veyra::component::iface
