#include "engine/component/iface/iface.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/common/errors/gofmt.h"
#include "engine/common/singledo/singledo.h"

namespace veyra::component::iface {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCacheWait = std::chrono::seconds(20);

struct Source {
  std::mutex mu;
  std::function<Result<TablePtr>()> load;
  std::shared_ptr<singledo::Single<TablePtr>> single;
};

Source& Src() {
  static Source s{{}, {}, std::make_shared<singledo::Single<TablePtr>>(kCacheWait)};
  return s;
}

int LeadingOnes(const std::uint8_t* p, std::size_t n) {
  int ones = 0;
  std::size_t i = 0;
  for (; i < n && p[i] == 0xff; ++i) ones += 8;
  if (i < n) {
    int lead = std::countl_one(p[i]);
    ones += lead;
    // A mask that is not one run of ones counts as /0.
    if (static_cast<std::uint8_t>(p[i] << lead) != 0) return 0;
    for (++i; i < n; ++i)
      if (p[i] != 0) return 0;
  }
  return ones;
}

std::optional<netip::Prefix> ToPrefix(const sockaddr* addr, const sockaddr* mask) {
  netip::Addr ip;
  const std::uint8_t* maskBytes = nullptr;
  std::size_t maskLen = 0;
  if (addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    ip = netip::Addr::From4(b);
    if (mask && mask->sa_family == AF_INET) {
      maskBytes = reinterpret_cast<const std::uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
      maskLen = 4;
    }
  } else if (addr->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    ip = netip::Addr::From16(b);  // no zone: zones are dropped
    if (mask && mask->sa_family == AF_INET6) {
      maskBytes = reinterpret_cast<const std::uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
      maskLen = 16;
    }
  } else {
    return std::nullopt;
  }
  if (!ip.IsValid()) return std::nullopt;
  if (maskBytes) {
    if (maskLen == 4) ip = ip.Unmap();
    netip::Prefix p(ip, LeadingOnes(maskBytes, maskLen));
    if (!p.IsValid()) return std::nullopt;
    return p;
  }
  ip = ip.Unmap();
  return netip::Prefix(ip, ip.BitLen());
}

unsigned ToFlags(unsigned f) {
  unsigned out = 0;
  if (f & IFF_UP) out |= FlagUp;
  if (f & IFF_BROADCAST) out |= FlagBroadcast;
  if (f & IFF_LOOPBACK) out |= FlagLoopback;
  if (f & IFF_POINTOPOINT) out |= FlagPointToPoint;
  if (f & IFF_MULTICAST) out |= FlagMulticast;
  if (f & IFF_RUNNING) out |= FlagRunning;
  return out;
}

int Mtu(int fd, const std::string& name) {
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

Result<netip::Prefix> Pick(const Interface& in, const netip::Addr& destination, bool want4) {
  const netip::Prefix* fallback = nullptr;
  for (const auto& p : in.Addresses) {
    if (p.addr().Is4() != want4) continue;
    if (!fallback && !p.addr().IsLinkLocalUnicast()) {
      fallback = &p;
      if (!destination.IsValid()) break;
    }
    if (destination.IsValid() && p.Contains(destination)) return p;
  }
  if (fallback) return *fallback;
  return Unexpected(ErrAddrNotFound());
}

}  // namespace

const Error& ErrIfaceNotFound() {
  static const Error e = Error::New("interface not found");
  return e;
}

const Error& ErrAddrNotFound() {
  static const Error e = Error::New("addr not found");
  return e;
}

Result<netip::Prefix> Interface::PickIPv4Addr(const netip::Addr& destination) const {
  return Pick(*this, destination, true);
}

Result<netip::Prefix> Interface::PickIPv6Addr(const netip::Addr& destination) const {
  return Pick(*this, destination, false);
}

Result<TablePtr> LoadTable() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return Unexpected(Error::FromCode(std::error_code(errno, std::system_category())));
  auto table = std::make_shared<Table>();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    std::string name = a->ifa_name ? a->ifa_name : "";
    if (name.empty()) continue;
    auto [it, fresh] = table->try_emplace(name);
    Interface& in = it->second;
    if (fresh) {
      in.Name = name;
      in.Index = static_cast<int>(::if_nametoindex(name.c_str()));
      in.MTU = Mtu(fd, name);
      in.Flags = ToFlags(a->ifa_flags);
    }
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      in.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      // An all-zero address (loopback) is no link-layer address.
      bool zero = true;
      for (auto b : in.HardwareAddr) zero = zero && b == 0;
      if (zero) in.HardwareAddr.clear();
      continue;
    }
    if (auto p = ToPrefix(a->ifa_addr, a->ifa_netmask)) in.Addresses.push_back(*p);
  }
  if (fd >= 0) ::close(fd);
  ::freeifaddrs(list);
  return TablePtr(std::move(table));
}

Result<TablePtr> Interfaces() {
  std::shared_ptr<singledo::Single<TablePtr>> single;
  std::function<Result<TablePtr>()> load;
  {
    std::lock_guard lock(Src().mu);
    single = Src().single;
    load = Src().load;
  }
  auto r = single->Do([&]() -> Result<TablePtr> { return load ? load() : LoadTable(); });
  if (!r.Err.IsNil()) return Unexpected(r.Err);
  return r.Val;
}

void FlushCache() {
  std::lock_guard lock(Src().mu);
  Src().single->Reset();
}

Result<Interface> ResolveInterface(const std::string& name) {
  auto t = Interfaces();
  if (!t) return Unexpected(t.error());
  auto it = (*t)->find(name);
  if (it == (*t)->end()) return Unexpected(ErrIfaceNotFound());
  return it->second;
}

Result<bool> IsLocalIp(const netip::Addr& ip) {
  auto t = Interfaces();
  if (!t) return Unexpected(t.error());
  for (const auto& [_, in] : **t)
    for (const auto& p : in.Addresses)
      if (p.Contains(ip)) return true;
  return false;
}

namespace detail {
void SetSource(std::function<Result<TablePtr>()> load,
               std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(Src().mu);
  Src().load = std::move(load);
  Src().single = clock ? std::make_shared<singledo::Single<TablePtr>>(kCacheWait, std::move(clock))
                       : std::make_shared<singledo::Single<TablePtr>>(kCacheWait);
}
}  // namespace detail

}  // namespace veyra::component::iface
