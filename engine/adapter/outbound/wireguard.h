// The "wireguard" outbound: TCP and UDP through a WireGuard (or AmneziaWG) tunnel in user space,
// the tunnel's IP packets turned into streams and sockets by the lwIP stack device.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/common/net/async_mutex.h"
#include "engine/common/netip/netip.h"
#include "engine/component/netstack/netstack.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/transport/wireguard/bind.h"
#include "engine/transport/wireguard/device.h"

namespace veyra::adapter::outbound {

// Serves in two roles: as a base of WireGuardOption, where its fields describe the single peer of
// the short form, and as the element of Peers, where an entry carries its own endpoint, keys and
// ranges.
struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  // Either absent or exactly three bytes: NewWireGuard refuses {1, 2} and {1, 2, 3, 4}. The base64
  // text "AQID" is taken too and decodes to 1, 2, 3.
  std::vector<std::uint8_t> Reserved;
  // Required for an entry of Peers; a missing list is reported with the entry's index, counted
  // from 0. In the single-peer form it may be left out, and the ranges then follow from the
  // families of the local addresses.
  std::vector<std::string> AllowedIPs;
};
VEYRA_RECORD(WireGuardPeerOption, VEYRA_FIELD(Server, R"(proxy:"server,omitempty")"),
             VEYRA_FIELD(Port, R"(proxy:"port,omitempty")"),
             VEYRA_FIELD(PublicKey, R"(proxy:"public-key,omitempty")"),
             VEYRA_FIELD(PreSharedKey, R"(proxy:"pre-shared-key,omitempty")"),
             VEYRA_FIELD(Reserved, R"(proxy:"reserved,omitempty")"),
             VEYRA_FIELD(AllowedIPs, R"(proxy:"allowed-ips,omitempty")"))

struct AmneziaWGOption {
  int JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0;
  std::uint32_t H1 = 0, H2 = 0, H3 = 0, H4 = 0;
};
VEYRA_RECORD(AmneziaWGOption, VEYRA_FIELD(JC, R"(proxy:"jc,omitempty")"),
             VEYRA_FIELD(JMin, R"(proxy:"jmin,omitempty")"),
             VEYRA_FIELD(JMax, R"(proxy:"jmax,omitempty")"),
             VEYRA_FIELD(S1, R"(proxy:"s1,omitempty")"), VEYRA_FIELD(S2, R"(proxy:"s2,omitempty")"),
             VEYRA_FIELD(H1, R"(proxy:"h1,omitempty")"), VEYRA_FIELD(H2, R"(proxy:"h2,omitempty")"),
             VEYRA_FIELD(H3, R"(proxy:"h3,omitempty")"), VEYRA_FIELD(H4, R"(proxy:"h4,omitempty")"))

struct WireGuardOption : BasicOption, WireGuardPeerOption {
  std::string Name;
  std::string Ip;
  std::string Ipv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  // The member has the name of its type, hence the outbound:: qualifier. When absent, none of its
  // lines appear in the configuration text; when present, zeros are written as well, such as s2=0.
  std::optional<outbound::AmneziaWGOption> AmneziaWGOption;
  // When filled, these entries replace the peer described by the inherited fields: neither the
  // outer endpoint nor the outer pre-shared key reaches the configuration text.
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  // In seconds: with 60, a check 30 seconds after the start does nothing and one after 61 seconds
  // refreshes.
  int RefreshServerIPInterval = 0;

  // The local IPv4 then IPv6 prefix, as configured; "missing local address" when neither is.
  Result<std::vector<netip::Prefix>> Prefixes() const;
};
// A tag without "omitempty" marks a key that must be present, so an entry without "private-key" is
// refused. The embedded records put "server", "port" and the rest at the same level as the entry's
// own keys.
VEYRA_RECORD(WireGuardOption, VEYRA_EMBED(BasicOption), VEYRA_EMBED(WireGuardPeerOption),
             VEYRA_FIELD(Name, R"(proxy:"name")"), VEYRA_FIELD(Ip, R"(proxy:"ip,omitempty")"),
             VEYRA_FIELD(Ipv6, R"(proxy:"ipv6,omitempty")"),
             VEYRA_FIELD(PrivateKey, R"(proxy:"private-key")"),
             VEYRA_FIELD(Workers, R"(proxy:"workers,omitempty")"),
             VEYRA_FIELD(MTU, R"(proxy:"mtu,omitempty")"),
             VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(PersistentKeepalive, R"(proxy:"persistent-keepalive,omitempty")"),
             VEYRA_FIELD(AmneziaWGOption, R"(proxy:"amnezia-wg-option,omitempty")"),
             VEYRA_FIELD(Peers, R"(proxy:"peers,omitempty")"),
             VEYRA_FIELD(RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty")"),
             VEYRA_FIELD(Dns, R"(proxy:"dns,omitempty")"),
             VEYRA_FIELD(RefreshServerIPInterval, R"(proxy:"refresh-server-ip-interval,omitempty")"))

// The outbound of the private resolver's name servers: whatever adapter is set while one or more
// dials that need it run, "no support" at any other time.
class refProxyAdapter final : public constant::ProxyAdapter {
 public:
  void SetProxyAdapter(std::shared_ptr<constant::ProxyAdapter> a);
  void ClearProxyAdapter();

  // ProxyAdapter, each forwarded to the current adapter
  std::string Addr() const override;
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const MetadataPtr& m) override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                     constant::Dialer& d,
                                                     const MetadataPtr& m) override;
  Result<std::string> MarshalJSON() const override;
  const std::string& Name() const override;
  constant::ProxyInfo GetProxyInfo() const override;
  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override;
  bool SupportUDP() const override;
  bool SupportUOT() const override;
  constant::NetWork SupportWithDialer() const override;
  constant::AdapterType Type() const override;
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override;

 private:
  // Returns a shared pointer so that the caller's copy keeps the adapter alive through a suspended
  // dial, even if ClearProxyAdapter runs meanwhile.
  std::shared_ptr<constant::ProxyAdapter> Current() const;

  std::shared_ptr<constant::ProxyAdapter> proxyAdapter_;
  int count_ = 0;
  mutable std::mutex mutex_;
};

// Instances live in a shared_ptr made by NewWireGuard, the friend that can reach the private
// constructor; shared_from_this needs such an owner.
class WireGuard final : public Base, public std::enable_shared_from_this<WireGuard> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // ProxyAdapter
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

  ~WireGuard() override;

  // The device's configuration text; with `update`, only the peers whose endpoint changed.
  Task<Result<std::string>> genIpcConf(const context::Context& ctx, bool update);
  // Starts the tunnel once; a device failure is kept and returned by every later call.
  Task<Result<void>> init0(const context::Context& ctx);
  Task<Result<void>> init(const context::Context& ctx);
  // Refreshes the endpoints when "refresh-server-ip-interval" has passed; at most one at a time.
  Task<void> updateServerAddr(const context::Context& ctx);

  const WireGuardOption& Option() const { return option_; }
  std::uint16_t BindPort() const { return bind_->LocalPort(); }
  // Tests: the clock of the refresh interval.
  void SetClock(Clock c) { clock_ = std::move(c); }
  std::chrono::steady_clock::time_point ServerAddrTime() const { return serverAddrTime_.load(); }

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);
  WireGuard(BaseParams p, WireGuardOption option);

  // A host name goes to the proxy server host resolver, not to the private one, since the endpoint
  // must be known before the tunnel can carry a query.
  Task<Result<netip::AddrPort>> resolve(const context::Context& ctx, const std::string& server,
                                        int port);
  void SetBindDialer(const DialOptions& opts);
  // The destination's address: the host resolved with the private resolver (when there is one)
  // or the default one, else the record's IP.
  Task<Result<netip::Addr>> destination(const context::Context& ctx, const constant::Metadata& m);

  WireGuardOption option_;
  std::shared_ptr<transport::wireguard::Device> device_;
  std::shared_ptr<component::netstack::Device> tunDevice_;
  std::unique_ptr<transport::wireguard::UdpBind> bind_;
  std::optional<std::pair<std::string, int>> connectAddr_;
  std::vector<netip::Prefix> localPrefixes_;
  // Endpoints as last written by genIpcConf, against which its update form finds changes. The full
  // text fills it too, so an update right after it is empty.
  std::map<std::string, netip::AddrPort> serverAddrMap_;
  // The map is const behind this pointer, so a change means putting a new map in place, and a
  // holder of the old pointer keeps one that does not change under it. Starts as an empty map, not
  // as null.
  std::shared_ptr<const transport::wireguard::ReservedMap> reservedMap_ =
      std::make_shared<transport::wireguard::ReservedMap>();
  std::atomic<std::chrono::steady_clock::time_point> serverAddrTime_{};
  net::AsyncMutex serverAddrMutex_;
  std::atomic<bool> initOk_{false};
  net::AsyncMutex initMutex_;
  // Keeps the device's failure, such as one from a private key of 31 bytes, so that later dials
  // report the same error without a new start. A "dialer-proxy" name that is not found is not
  // kept, and the next dial tries again.
  Error initErr_;
  Clock clock_;
  std::shared_ptr<component::proxydialer::SocksAddrDialer> dialer_;
  std::shared_ptr<refProxyAdapter> refP_ = std::make_shared<refProxyAdapter>();
  // Exists for "remote-dns-resolve"; its name servers dial through refP_, which leads their
  // queries back into this tunnel.
  component::resolver::ResolverPtr resolver_;
};

// Checks the local addresses, the base64 of the keys and the reserved bytes, but neither the
// length of a key nor whether the "dialer-proxy" name exists; those two fail at the first dial.
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

}  // namespace veyra::adapter::outbound
