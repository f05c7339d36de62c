/*
 * Converts the engine's enums to text and parses the words for some of them, and formats a proxy
 * chain. Text comes from tables indexed by the enum's number, so a new enum value needs its name
 * at the same position. Parsers differ in strictness: some fold case first, others compare
 * exactly, and most report an unknown word as an error while one falls back to a default.
 */
#include "engine/constant/types.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "engine/common/errors/gofmt.h"

namespace veyra::constant {

namespace {

// tolower is undefined for negative values other than EOF, and a plain char above 127 may be
// negative, hence the unsigned cast.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `other` covers values below zero or past the table, so a bad cast never reads outside it.
template <std::size_t N>
std::string_view Pick(const std::array<std::string_view, N>& names, int v, std::string_view other) {
  return v >= 0 && static_cast<std::size_t>(v) < N ? names[v] : other;
}

constexpr std::array<std::string_view, 16> kTypeNames = {
    "HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Vmess", "Vless", "Redir",
    "TProxy", "Trojan", "Tunnel", "Tun", "Tuic", "Hysteria2", "AnyTLS", "Inner"};
// Must stay in step with kTypeNames, as ParseType casts the index to Type: "SOCKS5" at index 3
// gives the value printed as "Socks5".
constexpr std::array<std::string_view, 16> kTypeWords = {
    "HTTP", "HTTPS", "SOCKS4", "SOCKS5", "SHADOWSOCKS", "VMESS", "VLESS", "REDIR",
    "TPROXY", "TROJAN", "TUNNEL", "TUN", "TUIC", "HYSTERIA2", "ANYTLS", "INNER"};

}  // namespace

std::string_view ToString(NetWork n) {
  static constexpr std::array<std::string_view, 3> k = {"tcp", "udp", "all"};
  return Pick(k, static_cast<int>(n), "invalid");
}

std::string_view ToString(Type t) { return Pick(kTypeNames, static_cast<int>(t), "Unknown"); }

// Case matters, so printed names do not all parse back: "HTTP" does, "Socks5" does not.
Result<Type> ParseType(std::string_view s) {
  for (std::size_t i = 0; i < kTypeWords.size(); ++i)
    if (kTypeWords[i] == s) return static_cast<Type>(i);
  return Unexpected(Errorf("unknown type: %s", s));
}

std::string_view ToString(AdapterType t) {
  // The size is fixed by hand: raising it without adding a name leaves an empty string in the last
  // slot, not "Unknown".
  static constexpr std::array<std::string_view, 26> k = {
      "Direct", "Reject", "RejectDrop", "Compatible", "Pass", "Dns", "Relay", "Selector",
      "Fallback", "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell", "Socks5",
      "Http", "Vmess", "Vless", "Trojan", "Hysteria", "Hysteria2", "WireGuard", "Tuic", "Ssh",
      "Mieru", "AnyTLS"};
  return Pick(k, static_cast<int>(t), "Unknown");
}

std::string_view ToString(RuleType t) {
  static constexpr std::array<std::string_view, 32> k = {
      "Domain", "DomainSuffix", "DomainKeyword", "DomainRegex", "GeoSite", "GeoIP", "SrcGeoIP",
      "IPASN", "SrcIPASN", "IPCIDR", "SrcIPCIDR", "IPSuffix", "SrcIPSuffix", "SrcPort",
      "DstPort", "InPort", "DSCP", "InUser", "InName", "InType", "ProcessName", "ProcessPath",
      "ProcessNameRegex", "ProcessPathRegex", "RuleSet", "Network", "Uid", "SubRules", "Match",
      "AND", "OR", "NOT"};
  return Pick(k, static_cast<int>(t), "Unknown");
}

std::string_view ToString(DNSMode m) {
  static constexpr std::array<std::string_view, 4> k = {"normal", "fake-ip", "redir-host",
                                                        "hosts"};
  return Pick(k, static_cast<int>(m), "unknown");
}

// Case is ignored. "hosts" has a text form but is not accepted here.
Result<DNSMode> ParseDNSMode(std::string_view s) {
  std::string l = Lower(s);
  if (l == "normal") return DNSMode::Normal;
  if (l == "fake-ip") return DNSMode::FakeIP;
  if (l == "redir-host") return DNSMode::Mapping;
  return Unexpected("invalid mode");
}

std::string_view ToString(DNSPrefer p) {
  static constexpr std::array<std::string_view, 5> k = {"dual", "ipv4", "ipv6", "ipv4-prefer",
                                                        "ipv6-prefer"};
  // An out-of-range value reads as "dual", matching the default of NewDNSPrefer.
  return Pick(k, static_cast<int>(p), "dual");
}

// Cannot fail: an empty, unknown or differently cased word such as "IPv4" means dual stack.
DNSPrefer NewDNSPrefer(std::string_view s) {
  if (s == "ipv4") return DNSPrefer::IPv4Only;
  if (s == "ipv6") return DNSPrefer::IPv6Only;
  if (s == "ipv4-prefer") return DNSPrefer::IPv4Prefer;
  if (s == "ipv6-prefer") return DNSPrefer::IPv6Prefer;
  return DNSPrefer::DualStack;
}

std::string_view ToString(FilterMode m) {
  static constexpr std::array<std::string_view, 2> k = {"blacklist", "whitelist"};
  return Pick(k, static_cast<int>(m), "unknown");
}

Result<FilterMode> ParseFilterMode(std::string_view s) {
  std::string l = Lower(s);
  if (l == "blacklist") return FilterMode::FilterBlackList;
  if (l == "whitelist") return FilterMode::FilterWhiteList;
  return Unexpected("invalid mode");
}

std::string_view ToString(TUNStack s) {
  static constexpr std::array<std::string_view, 3> k = {"gVisor", "System", "Mixed"};
  return Pick(k, static_cast<int>(s), "unknown");
}

// Folding case lets the printed form "gVisor" parse back.
Result<TUNStack> ParseTUNStack(std::string_view s) {
  std::string l = Lower(s);
  if (l == "gvisor") return TUNStack::TunGvisor;
  if (l == "system") return TUNStack::TunSystem;
  if (l == "mixed") return TUNStack::TunMixed;
  return Unexpected("invalid tun stack");
}

// Shows just the two ends, back first: {"a", "b", "c"} gives "c[a]", and a single entry stands
// without brackets.
std::string Chain::String() const {
  if (empty()) return "";
  if (size() == 1) return front();
  return back() + "[" + front() + "]";
}

// The chain's last element is stored at the front, so front() is right here; empty gives "".
std::string Chain::Last() const { return empty() ? std::string() : front(); }

}  // namespace veyra::constant
