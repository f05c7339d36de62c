// The TUN device on Linux: /dev/net/tun without packet information, its link, addresses and,
// with auto-route, a routing table of its own plus the policy rules that lead into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/listener/tun/netlink.h"

namespace veyra::listener::tun {

struct DeviceOptions {
  std::string Name;
  std::vector<netip::Prefix> Inet4Address, Inet6Address;
  int MTU = 9000;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 65536;
  bool AutoRoute = false;
  int TableIndex = 2022;
  int RuleIndex = 9000;
  std::uint32_t AutoRedirectInputMark = 0x2023, AutoRedirectOutputMark = 0x2024;
  bool StrictRoute = false;
  std::vector<netip::Prefix> Inet4RouteAddress, Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress, Inet6RouteExcludeAddress;
  std::vector<std::string> IncludeInterface, ExcludeInterface;
  std::vector<netlink::UidRange> IncludeUID, ExcludeUID;
  std::vector<int> IncludeAndroidUser;
  std::vector<std::string> IncludePackage, ExcludePackage;
  int FileDescriptor = 0;
};

class TunDevice {
 public:
  // Opens (or, with a file descriptor, adopts) the device, brings it up with its addresses and,
  // with auto-route, installs its table and rules after removing any a crash left behind.
  static Result<std::unique_ptr<TunDevice>> Open(DeviceOptions o);
  ~TunDevice();  // closes
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& Name() const { return name_; }
  int Index() const { return index_; }
  const DeviceOptions& Options() const { return o_; }

  // One packet into `buf`; 0 once Close began. Blocks the calling thread.
  std::size_t Read(std::span<std::uint8_t> buf);
  // One packet to the kernel; safe from any thread. With GSO every packet starts with a
  // virtio-net header (kVnetHdrLen bytes), read and written: `hdr` empty writes a zero one.
  void Write(std::span<const std::uint8_t> pkt, std::span<const std::uint8_t> hdr = {});
  bool VnetHdr() const { return vnet_; }
  static constexpr std::size_t kVnetHdrLen = 10;

  // Wakes the reader for good and removes the rules and routes Open added. Idempotent.
  void Shutdown();
  // Shutdown, then the device itself goes (its descriptor is closed); writes after it are
  // dropped. Idempotent; the reader must have returned.
  Result<void> Close();

  // The rule priorities Open uses: excluded addresses, excluded uids, the lookup of the table.
  static constexpr int kRuleCount = 3;

 private:
  TunDevice() = default;
  Result<void> Configure();
  Result<void> InstallRoutes();
  void RemoveRoutes();

  DeviceOptions o_;
  std::string name_;
  int fd_ = -1, wake_ = -1, index_ = 0;
  bool routed_ = false, vnet_ = false;
  std::atomic<bool> shut_ = false;
  std::shared_mutex fdMu_;  // writers share it; Close takes it alone
};

// The device name the kernel reports for a TUN descriptor (TUNGETIFF).
Result<std::string> NameOfFd(int fd);

}  // namespace veyra::listener::tun
