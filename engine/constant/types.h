// Engine enums with their fixed text forms (configuration, JSON, logs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::constant {

enum class NetWork : int { TCP = 0, UDP = 1, ALLNet = 2 };
std::string_view ToString(NetWork n);

// The inbound kind.
enum class Type : int {
  HTTP = 0, HTTPS, SOCKS4, SOCKS5, SHADOWSOCKS, VMESS, VLESS, REDIR, TPROXY, TROJAN, TUNNEL,
  TUN, TUIC, HYSTERIA2, ANYTLS, INNER,
};
std::string_view ToString(Type t);
// Exact upper-case words only; "unknown type: %s" otherwise.
Result<Type> ParseType(std::string_view s);

enum class AdapterType : int {
  Direct = 0, Reject, RejectDrop, Compatible, Pass, Dns, Relay, Selector, Fallback, URLTest,
  LoadBalance, Shadowsocks, ShadowsocksR, Snell, Socks5, Http, Vmess, Vless, Trojan, Hysteria,
  Hysteria2, WireGuard, Tuic, Ssh, Mieru, AnyTLS,
};
std::string_view ToString(AdapterType t);

enum class RuleType : int {
  Domain = 0, DomainSuffix, DomainKeyword, DomainRegex, GEOSITE, GEOIP, SrcGEOIP, IPASN, SrcIPASN,
  IPCIDR, SrcIPCIDR, IPSuffix, SrcIPSuffix, SrcPort, DstPort, InPort, DSCP, InUser, InName, InType,
  ProcessName, ProcessPath, ProcessNameRegex, ProcessPathRegex, RuleSet, Network, Uid, SubRules,
  MATCH, AND, OR, NOT,
};
std::string_view ToString(RuleType t);

enum class DNSMode : int { Normal = 0, FakeIP, Mapping, Hosts };
std::string_view ToString(DNSMode m);
// Case-insensitive "normal", "fake-ip", "redir-host"; else "invalid mode".
Result<DNSMode> ParseDNSMode(std::string_view s);

enum class DNSPrefer : int { DualStack = 0, IPv4Only, IPv6Only, IPv4Prefer, IPv6Prefer };
std::string_view ToString(DNSPrefer p);
// Exact lower-case words; anything else is dual, never an error.
DNSPrefer NewDNSPrefer(std::string_view s);

enum class FilterMode : int { FilterBlackList = 0, FilterWhiteList };
std::string_view ToString(FilterMode m);
Result<FilterMode> ParseFilterMode(std::string_view s);  // "invalid mode"

enum class TUNStack : int { TunGvisor = 0, TunSystem, TunMixed };
std::string_view ToString(TUNStack s);
Result<TUNStack> ParseTUNStack(std::string_view s);  // "invalid tun stack"

// The engine's version text.
inline constexpr std::string_view EngineVersion = "1.10.0";

using HTTPVersion = std::string;
inline const HTTPVersion kHTTPVersion3 = "h3";

// Names of the adapters a connection went through, innermost (the dialer) first.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "", the one name, or "last[first]".
  std::string String() const;
  // The first element (the adapter that dialed), or "".
  std::string Last() const;
};

}  // namespace veyra::constant
