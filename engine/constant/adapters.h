// Outbounds, their health-keeping wrapper and groups.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/utils/ranges.h"
#include "engine/constant/conn.h"
#include "engine/constant/metadata.h"
#include "engine/context/context.h"

namespace veyra::component::dialer {
struct Options;
}

namespace veyra::constant {

using DialOption = std::function<void(component::dialer::Options&)>;
using DialOptions = std::vector<DialOption>;
using MetadataPtr = std::shared_ptr<Metadata>;

struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  std::uint16_t Delay = 0;
};

struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
};

struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string DialerProxy;
};

class Dialer;
class Proxy;

class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  virtual std::string Addr() const = 0;
  // A stream to the destination of `m` through this outbound, with this adapter in its chain.
  virtual Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                            const DialOptions& opts) = 0;
  virtual Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, Dialer& d,
                                                      const MetadataPtr& m) = 0;
  virtual bool IsL3Protocol(const Metadata& m) const = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                          const MetadataPtr& m,
                                                          const DialOptions& opts) = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                             Dialer& d, const MetadataPtr& m) = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual const std::string& Name() const = 0;
  virtual ProxyInfo GetProxyInfo() const = 0;
  // Runs this outbound's protocol over an already open stream (chaining outbounds).
  virtual Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                                  const MetadataPtr& m) = 0;
  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const = 0;
  virtual NetWork SupportWithDialer() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group: the member it would use for `m` (touch records the use); else nullptr.
  virtual std::shared_ptr<Proxy> Unwrap(const Metadata& m, bool touch) = 0;
};

using ExpectedStatus = utils::IntRanges<std::uint16_t>;

// An outbound with its health state.
class Proxy : public ProxyAdapter {
 public:
  virtual std::shared_ptr<ProxyAdapter> Adapter() const = 0;
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  virtual std::vector<DelayHistory> GetDelayHistory() const = 0;
  virtual Task<Result<ConnPtr>> Dial(const MetadataPtr& m) = 0;
  virtual Task<Result<PacketConnPtr>> DialUDP(const MetadataPtr& m) = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  virtual std::uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
  virtual Task<Result<std::uint16_t>> URLTest(const context::Context& ctx, const std::string& url,
                                              const ExpectedStatus& expected) = 0;
};

using ProxyPtr = std::shared_ptr<Proxy>;

// The group side of a proxy group.
class Group {
 public:
  virtual ~Group() = default;
  virtual std::vector<ProxyPtr> GetProxies(bool touch) = 0;
  virtual void Touch() = 0;
  virtual Task<Result<std::map<std::string, std::uint16_t>>> URLTest(
      const context::Context& ctx, const std::string& url, const ExpectedStatus& expected) = 0;
};

// Opens sockets (the dialer, or a dialer through a named proxy).
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                            const std::string& address) = 0;
  // `rAddrPort` is the already resolved destination; `address` may be empty.
  virtual Task<Result<PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                   const std::string& network,
                                                   const std::string& address,
                                                   const netip::AddrPort& rAddrPort) = 0;
};

}  // namespace veyra::constant
