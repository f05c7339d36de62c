// The part every outbound (and through it every group) shares: identity, flags, the mapping of
// the common option keys onto dial options, and the wrappers of the connections it hands out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/structure/structure.h"
#include "engine/constant/adapters.h"
#include "engine/transport/vmess/tls.h"

namespace veyra::adapter::outbound {

using constant::ConnPtr;
using constant::DialOptions;
using constant::MetadataPtr;
using constant::PacketConnPtr;
using constant::Task;

// The option keys every outbound record embeds first.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string IPVersion;
  std::string DialerProxy;
};
VEYRA_RECORD(BasicOption, VEYRA_FIELD(TFO, R"(proxy:"tfo,omitempty")"),
             VEYRA_FIELD(MPTCP, R"(proxy:"mptcp,omitempty")"),
             VEYRA_FIELD(Interface,
                         R"(proxy:"interface-name,omitempty" group:"interface-name,omitempty")"),
             VEYRA_FIELD(RoutingMark,
                         R"(proxy:"routing-mark,omitempty" group:"routing-mark,omitempty")"),
             VEYRA_FIELD(IPVersion, R"(proxy:"ip-version,omitempty")"),
             VEYRA_FIELD(DialerProxy, R"(proxy:"dialer-proxy,omitempty")"))

struct BaseParams {
  std::string Name{};
  std::string Addr{};
  constant::AdapterType Type = constant::AdapterType::Direct;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface{};
  int RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::DualStack;
};

// Default answers of the outbound interface; kinds override what they support.
class Base : public constant::ProxyAdapter {
 public:
  explicit Base(BaseParams p);

  // ProxyAdapter
  std::string Addr() const override { return addr_; }
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const MetadataPtr& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                     constant::Dialer& d,
                                                     const MetadataPtr& m) override;
  // {"id": Id(), "type": the adapter type's text}.
  Result<std::string> MarshalJSON() const override;
  const std::string& Name() const override { return name_; }
  constant::ProxyInfo GetProxyInfo() const override;
  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override;
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  // 255 ("invalid"): no dialing through a caller's dialer.
  constant::NetWork SupportWithDialer() const override;
  constant::AdapterType Type() const override { return tp_; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override {
    return nullptr;
  }

  // A version 6 UUID made on the first call and kept.
  std::string Id() const;
  // `opts` followed by this outbound's own: interface, routing mark, family rule, TFO, MPTCP.
  DialOptions GetDialOptions(DialOptions opts = {}) const;

 protected:
  std::string name_;
  std::string addr_;
  std::string iface_;
  constant::AdapterType tp_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  bool mpTcp_;
  int rmark_;
  constant::DNSPrefer prefer_;

 private:
  mutable std::once_flag idOnce_;
  mutable std::string id_;
};

const Error& ErrNoSupport();  // "no support"

// The engine Conn of a stream that `outbound` made: chain [outbound name], remote destination
// the host of the outbound's server address; software read deadlines unless it is a socket.
ConnPtr NewConn(constant::StreamPtr c, const constant::ProxyAdapter& outbound);
// The engine PacketConn likewise; its local address is unique per connection.
PacketConnPtr NewPacketConn(PacketConnPtr pc, const constant::ProxyAdapter& outbound);

// The dialer as a shared handle a proxy dialer can hold for the call.
inline std::shared_ptr<constant::Dialer> BorrowDialer(constant::Dialer& d) {
  return std::shared_ptr<constant::Dialer>(std::shared_ptr<void>(), &d);
}

// The dialer that reaches the proxy server: `d` itself, or the proxy named by "dialer-proxy"
// over it ("proxyName[%s] not found" when there is none).
Result<std::shared_ptr<constant::Dialer>> ServerDialer(constant::Dialer& d,
                                                       const std::string& dialerProxy);

// A TCP connection to the proxy server at `addr` through ServerDialer ("%s connect error: %w").
Task<Result<ConnPtr>> DialServer(context::Context ctx, constant::Dialer& d,
                                 std::string dialerProxy, std::string addr);

// A UDP socket towards the proxy server at `addr` through ServerDialer, and the server's address
// resolved with `prefer`.
struct ServerPacketConn {
  PacketConnPtr conn;
  netip::AddrPort server;
};
Task<Result<ServerPacketConn>> ListenServerPacket(context::Context ctx, constant::Dialer& d,
                                                  std::string dialerProxy, std::string addr,
                                                  constant::DNSPrefer prefer);

// The host of "host:port" (without brackets), "" when it cannot be split.
std::string ParseRemoteDestination(const std::string& addr);

// The destination in SOCKS5 address form. A host name over 255 bytes cannot be written.
Result<std::vector<std::uint8_t>> SerializesSocksAddr(const constant::Metadata& m);

// The UDP address of a proxy server, resolved with the proxy-server resolver.
Task<Result<netip::AddrPort>> ResolveUDPAddr(context::Context ctx, std::string network,
                                             std::string address);
Task<Result<netip::AddrPort>> ResolveUDPAddrWithPrefer(context::Context ctx, std::string network,
                                                       std::string address,
                                                       constant::DNSPrefer prefer);

// Bandwidth text to bytes per second; 0 for anything it does not accept.
std::uint64_t StringToBps(std::string_view s);

using RealityConfig = transport::vmess::RealityConfig;

struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  // No settings when the public key is empty.
  Result<std::optional<RealityConfig>> Parse() const;
};
VEYRA_RECORD(RealityOptions, VEYRA_FIELD(PublicKey, R"(proxy:"public-key")"),
             VEYRA_FIELD(ShortID, R"(proxy:"short-id")"))

}  // namespace veyra::adapter::outbound
