/*
 * Builds the record of a new connection or packet in a fixed order: network and type, then the
 * destination from SOCKS bytes or a request authority, then source and arrival endpoints, and last
 * the listener's additions, which can therefore override what came before. The access checks take
 * the source IP from an address the same way and match it against process-wide prefix lists. Those
 * lists are swapped as whole immutable vectors, so readers work on a snapshot.
 */
#include "engine/adapter/inbound/inbound.h"

#include <atomic>
#include <charconv>

#include "engine/transport/socks5/addr.h"

namespace veyra::adapter::inbound {

// Does nothing, for places that need a callable addition but have nothing to change.
const Addition Placeholder = [](Metadata&) {};

// The closure owns the name and copies it on each call, so one addition can be applied to many
// records.
Addition WithInName(std::string name) {
  return [name = std::move(name)](Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string rules) {
  return [rules = std::move(rules)](Metadata& m) { m.SpecialRules = rules; };
}
Addition WithSpecialProxy(std::string proxy) {
  return [proxy = std::move(proxy)](Metadata& m) { m.SpecialProxy = proxy; };
}

namespace {

// An IP endpoint with an address and a port, which a record takes as they are: read without
// building a record (the common case, once or twice per connection).
const netip::AddrPort* PlainEndpoint(const constant::Addr& addr) {
  auto* ep = dynamic_cast<const constant::IPEndpoint*>(addr.get());
  // A null `addr` also ends here, since dynamic_cast of null gives null. The returned pointer
  // points into the object `addr` holds and is valid only as long as that object.
  if (!ep || ep->Endpoint().port() == 0 || !ep->Endpoint().addr().IsValid()) return nullptr;
  return &ep->Endpoint();
}

// Reads `addr` into `ip` and `port` (through a fresh record where it must), so a failure touches
// nothing.
bool ReadEndpoint(const constant::Addr& addr, netip::Addr& ip, std::uint16_t& port) {
  if (auto* ep = PlainEndpoint(addr)) {
    ip = ep->addr().Unmap();
    port = ep->port();
    return true;
  }
  Metadata tmp;
  if (!tmp.SetRemoteAddr(addr)) return false;
  // An address without an IP still counts as read: `ip` is cleared, not kept, and the port is
  // taken.
  ip = tmp.DstIP.IsValid() ? tmp.DstIP.Unmap() : netip::Addr();
  port = tmp.DstPort;
  return true;
}

// The whole text must be a decimal number up to 65535. "", "80x", "-1" and "70000" all give 0, so
// a result of 0 does not tell a bad port from a literal "0".
std::uint16_t ParsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > 65535) return 0;
  return static_cast<std::uint16_t>(v);
}

// Removes all trailing dots, so "example.com." and "example.com" become the same host; a name of
// dots alone becomes empty.
std::string TrimDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

Addition WithSrcAddr(constant::Addr addr) {
  return [addr = std::move(addr)](Metadata& m) { ReadEndpoint(addr, m.SrcIP, m.SrcPort); };
}

Addition WithInAddr(constant::Addr addr) {
  return [addr = std::move(addr)](Metadata& m) { ReadEndpoint(addr, m.InIP, m.InPort); };
}

Addition WithDstAddr(constant::Addr addr) {
  // Works on the record itself, as a destination may be a name and ReadEndpoint would keep only IP
  // and port.
  return [addr = std::move(addr)](Metadata& m) { (void)m.SetRemoteAddr(addr); };
}

void ApplyAdditions(Metadata& m, const Additions& additions) {
  // Empty entries are skipped because calling an empty std::function throws.
  for (const auto& a : additions)
    if (a) a(m);
}

void ParseSocksAddr(std::span<const std::byte> t, Metadata& m) {
  // Neither helper checks bounds, so each case below tests the length before reading. Ports are
  // big-endian: bytes 1 and 187 give 1 * 256 + 187 = 443.
  auto u8 = [&](std::size_t i) { return std::to_integer<std::uint8_t>(t[i]); };
  auto port = [&](std::size_t i) { return static_cast<std::uint16_t>(u8(i) << 8 | u8(i + 1)); };
  if (t.empty()) return;
  switch (u8(0)) {
    case transport::socks5::kAtypIPv4:
      // 1 type byte + 4 address bytes + 2 port bytes. A shorter input leaves the record as it was;
      // bytes beyond the seventh are ignored.
      if (t.size() < 7) return;
      m.DstIP = netip::Addr::From4({u8(1), u8(2), u8(3), u8(4)});
      m.DstPort = port(5);
      return;
    case transport::socks5::kAtypDomainName: {
      if (t.size() < 2) return;
      std::size_t n = u8(1);
      // Type and length bytes, the name, then the port. For "example.com." n is 12, so 16 bytes
      // are needed and the port starts at index 14.
      if (t.size() < 2 + n + 2) return;
      m.Host = TrimDots(std::string(reinterpret_cast<const char*>(t.data() + 2), n));
      m.DstPort = port(2 + n);
      return;
    }
    case transport::socks5::kAtypIPv6: {
      // 1 type byte + 16 address bytes + 2 port bytes, which puts the port at index 17.
      if (t.size() < 19) return;
      std::array<std::uint8_t, 16> b;
      for (int i = 0; i < 16; ++i) b[i] = u8(1 + i);
      m.DstIP = netip::Addr::From16(b).Unmap();
      m.DstPort = port(17);
      return;
    }
    default:
      return;
  }
}

void ParseHTTPAddr(std::string_view authority, Metadata& m) {
  std::string host, port = "80";
  if (auto hp = netip::SplitHostPort(authority)) {
    host = hp->first;
    port = hp->second;
  } else {
    // No port could be split off, so the whole text is the host and 80 stands. Brackets are
    // removed because Addr::Parse below and the Host field want the bare address.
    host = std::string(authority);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
  }
  m.NetWork = constant::NetWork::TCP;
  m.Host = TrimDots(host);
  // The default covers only an absent port: "example.com:x" gives 0, not 80.
  m.DstPort = ParsePort(port);
  // An IP literal fills both fields, Host as text and DstIP as the address.
  if (auto ip = netip::Addr::Parse(m.Host)) m.DstIP = *ip;
}

namespace {

MetadataPtr Base(constant::NetWork net, constant::Type type) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = net;
  m->Type = type;
  return m;
}

// Additions run last so that a listener can replace the endpoints read here. `in` may be null,
// which leaves InIP and InPort unset.
void ApplyBase(Metadata& m, const constant::Addr& src, const constant::Addr& in,
               const Additions& additions) {
  ReadEndpoint(src, m.SrcIP, m.SrcPort);
  if (in) ReadEndpoint(in, m.InIP, m.InPort);
  ApplyAdditions(m, additions);
}

}  // namespace

MetadataPtr NewSocket(std::span<const std::byte> target, const constant::Stream& conn,
                      constant::Type type, const Additions& additions) {
  auto m = Base(constant::NetWork::TCP, type);
  ParseSocksAddr(target, *m);
  ApplyBase(*m, conn.RemoteAddr(), conn.LocalAddr(), additions);
  return m;
}

MetadataPtr NewPacket(std::span<const std::byte> target, const constant::Addr& from,
                      const constant::Addr& inAddr, constant::Type type,
                      const Additions& additions) {
  auto m = Base(constant::NetWork::UDP, type);
  ParseSocksAddr(target, *m);
  m->RawSrcAddr = from;
  // Has to follow ParseSocksAddr, as UDPAddr works from the destination just parsed. When it
  // yields nothing, RawDstAddr stays unset.
  if (auto udp = m->UDPAddr()) m->RawDstAddr = constant::MakeUDPAddr(*udp);
  ApplyBase(*m, from, inAddr, additions);
  return m;
}

MetadataPtr NewHTTP(std::span<const std::byte> target, const constant::Stream& source,
                    const Additions& additions) {
  auto m = Base(constant::NetWork::TCP, constant::Type::HTTP);
  ParseSocksAddr(target, *m);
  m->RawSrcAddr = source.RemoteAddr();
  // The raw pair describes the client's connection to the listener, not the requested target,
  // which is in Host or DstIP.
  m->RawDstAddr = source.LocalAddr();
  ApplyBase(*m, source.RemoteAddr(), source.LocalAddr(), additions);
  return m;
}

MetadataPtr NewHTTPS(std::string_view authority, const constant::Stream& conn,
                     const Additions& additions) {
  auto m = Base(constant::NetWork::TCP, constant::Type::HTTPS);
  ParseHTTPAddr(authority, *m);
  m->Type = constant::Type::HTTPS;
  m->RawSrcAddr = conn.RemoteAddr();
  m->RawDstAddr = conn.LocalAddr();
  ApplyBase(*m, conn.RemoteAddr(), conn.LocalAddr(), additions);
  return m;
}

namespace {

using PrefixList = std::shared_ptr<const std::vector<netip::Prefix>>;

// Each pointer starts at an empty vector and the setters store only new vectors, so it is never
// null and readers dereference it unchecked.
struct Lists {
  std::atomic<PrefixList> skipAuth{std::make_shared<const std::vector<netip::Prefix>>()};
  std::atomic<PrefixList> allowed{std::make_shared<const std::vector<netip::Prefix>>()};
  std::atomic<PrefixList> disallowed{std::make_shared<const std::vector<netip::Prefix>>()};
};

Lists& Global() {
  // Built on first use, so the lists are ready even for a call made during static initialization.
  static Lists l;
  return l;
}

// Gives nothing for a null address or one without an IP; both checks below then answer false.
std::optional<netip::Addr> SourceIP(const constant::Addr& addr) {
  if (!addr) return std::nullopt;
  if (auto* ep = PlainEndpoint(addr)) return ep->addr().Unmap();
  Metadata tmp;
  if (!tmp.SetRemoteAddr(addr) || !tmp.DstIP.IsValid()) return std::nullopt;
  return tmp.DstIP.Unmap();
}

}  // namespace

void SetSkipAuthPrefixes(std::vector<netip::Prefix> p) {
  Global().skipAuth.store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
}
void SetAllowedIPs(std::vector<netip::Prefix> p) {
  Global().allowed.store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
}
void SetDisAllowedIPs(std::vector<netip::Prefix> p) {
  Global().disallowed.store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
}
// The result is a snapshot: a later Set call replaces the list but leaves this vector unchanged
// and alive.
PrefixList SkipAuthPrefixes() { return Global().skipAuth.load(); }
PrefixList AllowedIPs() { return Global().allowed.load(); }
PrefixList DisAllowedIPs() { return Global().disallowed.load(); }

bool PrefixesContains(const std::vector<netip::Prefix>& prefixes, const netip::Addr& ip) {
  if (prefixes.empty() || !ip.IsValid()) return false;
  // The prefixes are compared without a zone, so fe80::1%eth0 is looked up as fe80::1.
  auto bare = ip.Unmap().WithZone("");
  for (const auto& p : prefixes)
    if (p.Contains(bare)) return true;
  return false;
}

bool SkipAuthRemoteAddr(const constant::Addr& addr) {
  auto ip = SourceIP(addr);
  return ip && PrefixesContains(*SkipAuthPrefixes(), *ip);
}

bool IsRemoteAddrDisAllowed(const constant::Addr& addr) {
  auto ip = SourceIP(addr);
  if (!ip) return false;
  // The disallowed list wins: a source in both lists gets false. An empty one excludes nobody.
  return PrefixesContains(*AllowedIPs(), *ip) && !PrefixesContains(*DisAllowedIPs(), *ip);
}

}  // namespace veyra::adapter::inbound
