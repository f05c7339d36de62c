// The kernel's routing configuration by rtnetlink: links, addresses, routes and policy rules of
// the TUN device, the route lookup of the default-interface monitor, and its change events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"

namespace veyra::listener::tun::netlink {

inline constexpr int kMainTable = 254;

// Sets the link up with this MTU and, when not 0, the largest GSO packet the kernel hands it.
Result<void> SetLinkUp(int index, int mtu, std::uint32_t gsoMaxSize = 0);
Result<void> AddAddress(int index, const netip::Prefix& p);
// A route of `dst` through the link into `table`.
Result<void> AddRoute(int table, const netip::Prefix& dst, int oif);
// Deletes every route of `table` of the family (4 or 6).
Result<void> FlushTable(int table, int family);

struct UidRange {
  std::uint32_t start = 0, end = 0;
  bool operator==(const UidRange&) const = default;
};

struct Rule {
  int family = 4;  // 4 or 6
  std::uint32_t priority = 0;
  int table = kMainTable;
  std::optional<netip::Prefix> dst;
  std::optional<UidRange> uids;
};
Result<void> AddRule(const Rule& r);
// Deletes the rules of both families whose priority is in [from, to].
Result<void> DeleteRules(std::uint32_t from, std::uint32_t to);
// The rules of the family as "priority table [to prefix] [uidrange a-b]" lines (tests).
Result<std::vector<std::string>> ListRules(int family);

// The link the main table's best route towards `dst` leaves by, skipping `skip`: the longest
// prefix, then the lowest metric. Empty when there is none.
Result<std::string> InterfaceTowards(const netip::Addr& dst, const std::string& skip);

// A subscription to link, address and route changes; `onChange` runs on the monitor's own
// thread once per batch of messages read.
class Monitor {
 public:
  static Result<std::unique_ptr<Monitor>> Start(std::function<void()> onChange);
  virtual ~Monitor() = default;
  virtual void Close() = 0;
};

}  // namespace veyra::listener::tun::netlink
