/*
 * Opens or adopts a Linux TUN descriptor, configures its link, addresses and policy routes, and
 * moves packets through it. A reader blocks in poll on the device and on an eventfd, which
 * Shutdown signals to end it. Writers share a lock that Close takes alone before closing the
 * descriptor. Teardown runs as Shutdown, then the reader's return, then Close.
 */
#include "engine/listener/tun/device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/common/errors/gofmt.h"

namespace veyra::listener::tun {

namespace {
// Reads errno, so it has to be called straight after the failing call.
Error SysError(const char* what) {
  return Errorf("%s: %s", std::string(what), std::string(std::strerror(errno)));
}
}  // namespace

Result<std::string> NameOfFd(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return Unexpected(SysError("TUNGETIFF"));
  return std::string(ifr.ifr_name);
}

Result<std::unique_ptr<TunDevice>> TunDevice::Open(DeviceOptions o) {
  std::unique_ptr<TunDevice> d(new TunDevice());
  d->o_ = std::move(o);
  // Zero means no descriptor was given. An adopted device keeps the kernel's name for it, and
  // vnet_ stays false.
  if (d->o_.FileDescriptor > 0) {
    auto name = NameOfFd(d->o_.FileDescriptor);
    if (!name) return Unexpected(name.error());
    // Works on a duplicate, so closing this device leaves the caller's descriptor open.
    d->fd_ = ::fcntl(d->o_.FileDescriptor, F_DUPFD_CLOEXEC, 0);
    if (d->fd_ < 0) return Unexpected(SysError("dup tun descriptor"));
    d->name_ = *name;
  } else {
    d->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (d->fd_ < 0) return Unexpected(SysError("open /dev/net/tun"));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (d->o_.GSO ? IFF_VNET_HDR : 0);
    // Copies at most 15 characters into a zeroed field, so the name is always terminated. The
    // kernel may complete it (tun%d), hence the read back below.
    std::strncpy(ifr.ifr_name, d->o_.Name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(d->fd_, TUNSETIFF, &ifr) != 0) return Unexpected(SysError("TUNSETIFF"));
    d->name_ = ifr.ifr_name;
    if (d->o_.GSO) {
      // TCP segments up to the GSO size, with the checksum left to whoever ends them.
      int len = static_cast<int>(kVnetHdrLen);
      unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      if (::ioctl(d->fd_, TUNSETVNETHDRSZ, &len) != 0)
        return Unexpected(SysError("TUNSETVNETHDRSZ"));
      if (::ioctl(d->fd_, TUNSETOFFLOAD, offload) != 0)
        return Unexpected(SysError("TUNSETOFFLOAD"));
      d->vnet_ = true;
    }
  }
  d->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d->wake_ < 0) return Unexpected(SysError("eventfd"));
  // Close also undoes routes and rules that were only partly installed.
  if (auto r = d->Configure(); !r) {
    (void)d->Close();
    return Unexpected(r.error());
  }
  return d;
}

Result<void> TunDevice::Configure() {
  index_ = static_cast<int>(::if_nametoindex(name_.c_str()));
  if (index_ == 0) return Unexpected(SysError("interface index"));
  // The link comes up before any route is added, because the kernel refuses routes through a
  // device that is down.
  if (auto r = netlink::SetLinkUp(index_, o_.MTU, vnet_ ? o_.GSOMaxSize : 0); !r) return r;
  for (const auto* list : {&o_.Inet4Address, &o_.Inet6Address})
    for (const auto& p : *list)
      if (auto r = netlink::AddAddress(index_, p); !r) return r;
  if (o_.AutoRoute) return InstallRoutes();
  return {};
}

Result<void> TunDevice::InstallRoutes() {
  // What a crashed run left behind goes first, so the rules below are the only ones.
  RemoveRoutes();
  // Set before the first addition, so a failure halfway is still cleaned up by Shutdown.
  routed_ = true;
  auto prio = static_cast<std::uint32_t>(o_.RuleIndex);
  struct Family {
    int v;
    const std::vector<netip::Prefix>* addrs;
    const std::vector<netip::Prefix>* routes;
    const std::vector<netip::Prefix>* exclude;
    const char* all;
  } families[] = {
      {4, &o_.Inet4Address, &o_.Inet4RouteAddress, &o_.Inet4RouteExcludeAddress, "0.0.0.0/0"},
      {6, &o_.Inet6Address, &o_.Inet6RouteAddress, &o_.Inet6RouteExcludeAddress, "::/0"},
  };
  // Lower priorities are consulted first. With RuleIndex 9000, excluded prefixes (9000) and
  // excluded uids (9001) reach the main table before 9002 leads into the device's own table.
  for (const auto& f : families) {
    if (f.addrs->empty()) continue;
    std::vector<netip::Prefix> routes = *f.routes;
    if (routes.empty()) routes.push_back(*netip::Prefix::Parse(f.all));
    for (const auto& r : routes)
      if (auto e = netlink::AddRoute(o_.TableIndex, r, index_); !e) return e;
    for (const auto& x : *f.exclude)
      if (auto e = netlink::AddRule({f.v, prio, netlink::kMainTable, x, std::nullopt}); !e)
        return e;
    for (const auto& u : o_.ExcludeUID)
      if (auto e = netlink::AddRule({f.v, prio + 1, netlink::kMainTable, std::nullopt, u}); !e)
        return e;
    // Without included uids one rule catches all traffic; with them, other uids match no rule here
    // and fall through to later ones.
    if (o_.IncludeUID.empty()) {
      if (auto e = netlink::AddRule({f.v, prio + 2, o_.TableIndex, std::nullopt, std::nullopt}); !e)
        return e;
    }
    for (const auto& u : o_.IncludeUID)
      if (auto e = netlink::AddRule({f.v, prio + 2, o_.TableIndex, std::nullopt, u}); !e) return e;
  }
  return {};
}

void TunDevice::RemoveRoutes() {
  auto prio = static_cast<std::uint32_t>(o_.RuleIndex);
  (void)netlink::DeleteRules(prio, prio + kRuleCount - 1);
  (void)netlink::FlushTable(o_.TableIndex, 4);
  (void)netlink::FlushTable(o_.TableIndex, 6);
}

TunDevice::~TunDevice() {
  (void)Close();
  // Closed here and not in Close, since wake_ must stay valid for a reader still polling it.
  if (wake_ >= 0) ::close(wake_);
}

std::size_t TunDevice::Read(std::span<std::uint8_t> buf) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (shut_) return 0;
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The eventfd is never read, so once signalled it stays ready and later calls return 0 too.
    if (rc < 0 || fds[1].revents) return 0;
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

void TunDevice::Write(std::span<const std::uint8_t> pkt, std::span<const std::uint8_t> hdr) {
  static const std::uint8_t zero[kVnetHdrLen] = {};
  // Keeps Close from closing the descriptor during a write, when its number could be reused for
  // something else.
  std::shared_lock lock(fdMu_);
  if (fd_ < 0) return;
  // A full queue drops the packet, as a link would; TCP sends it again.
  if (!vnet_) {
    (void)::write(fd_, pkt.data(), pkt.size());
    return;
  }
  if (hdr.empty()) hdr = zero;
  // Header and packet must go in one call, as each write to a TUN device is one packet.
  iovec iov[2] = {{const_cast<std::uint8_t*>(hdr.data()), hdr.size()},
                  {const_cast<std::uint8_t*>(pkt.data()), pkt.size()}};
  (void)::writev(fd_, iov, 2);
}

void TunDevice::Shutdown() {
  // Only the first caller does the work below.
  if (shut_.exchange(true)) return;
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }
  if (routed_) RemoveRoutes();
}

Result<void> TunDevice::Close() {
  Shutdown();
  std::unique_lock lock(fdMu_);
  // A device this process created goes with its last descriptor.
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close skip the descriptor and later writes return early.
  fd_ = -1;
  return {};
}

}  // namespace veyra::listener::tun
