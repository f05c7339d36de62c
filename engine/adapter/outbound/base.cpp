/*
 * Supplies what outbounds have in common: refusing defaults for dialing, the mapping of stored
 * flags onto dial options, and the wrappers for connections they hand out. Helpers for reaching a
 * proxy server build on each other: ServerDialer picks the dialer, then DialServer opens TCP
 * through it, or ListenServerPacket resolves the server and opens UDP. The remaining functions
 * turn configuration or metadata into wire or numeric form and report bad input through Result or,
 * for bandwidth text, as 0. Apart from the lazily made identifier, a Base keeps the values it was
 * constructed with.
 */
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/adapter/outbound/base.h"

#include <openssl/evp.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/deadline_conn.h"
#include "engine/common/net/packet_batch.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/utils/base64.h"
#include "engine/common/utils/uuid.h"
#include "engine/component/dialer/options.h"
#include "engine/component/resolver/resolver.h"

namespace veyra::adapter::outbound {

namespace dialer = component::dialer;
namespace resolver = component::resolver;

// The error is built on first use and then shared, so there is no dependence on the order in which
// static objects of different files are initialised.
const Error& ErrNoSupport() {
  static const Error e = Error::New("no support");
  return e;
}

Base::Base(BaseParams p)
    : name_(std::move(p.Name)),
      addr_(std::move(p.Addr)),
      iface_(std::move(p.Interface)),
      tp_(p.Type),
      udp_(p.UDP),
      xudp_(p.XUDP),
      tfo_(p.TFO),
      mpTcp_(p.MPTCP),
      rmark_(p.RoutingMark),
      prefer_(p.Prefer) {}

// This and the four methods below are the fallback for kinds that do not override them. The
// refusal arrives as the awaited result, so callers handle it like any other dial failure.
Task<Result<ConnPtr>> Base::DialContext(const context::Context&, const MetadataPtr&,
                                        const DialOptions&) {
  co_return Unexpected(ErrNoSupport());
}

Task<Result<ConnPtr>> Base::DialContextWithDialer(const context::Context&, constant::Dialer&,
                                                  const MetadataPtr&) {
  co_return Unexpected(ErrNoSupport());
}

Task<Result<PacketConnPtr>> Base::ListenPacketContext(const context::Context&, const MetadataPtr&,
                                                      const DialOptions&) {
  co_return Unexpected(ErrNoSupport());
}

Task<Result<PacketConnPtr>> Base::ListenPacketWithDialer(const context::Context&, constant::Dialer&,
                                                         const MetadataPtr&) {
  co_return Unexpected(ErrNoSupport());
}

Task<Result<ConnPtr>> Base::StreamConnContext(const context::Context&, ConnPtr,
                                              const MetadataPtr&) {
  co_return Unexpected(ErrNoSupport());
}

Result<std::string> Base::MarshalJSON() const {
  // The ordered variant keeps insertion order, so "type" is written before "id"; the plain json
  // type would sort the keys.
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::ToString(tp_));
  j["id"] = Id();
  return j.dump();
}

// DialerProxy is not filled in here because Base does not store it; a kind that has one must
// override this and add it.
constant::ProxyInfo Base::GetProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = tfo_;
  info.MPTCP = mpTcp_;
  info.Interface = iface_;
  info.RoutingMark = rmark_;
  return info;
}

constant::NetWork Base::SupportWithDialer() const { return static_cast<constant::NetWork>(255); }

std::string Base::Id() const {
  // Concurrent first callers wait for one another here and all return the same identifier. The
  // members are mutable because this happens inside a const method.
  std::call_once(idOnce_, [this] { id_ = utils::NewUUIDV6().String(); });
  return id_;
}

// Works on its own copy of the caller's list and appends only settings that differ from their
// defaults. With interface "eth0", mark 0 and IPv6Prefer, the caller's options are followed by
// WithInterface and WithPreferIPv6, and nothing else.
DialOptions Base::GetDialOptions(DialOptions opts) const {
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  switch (prefer_) {
    case constant::DNSPrefer::IPv4Only:
      // The argument selects the family: true restricts dialing to IPv4, false to IPv6.
      opts.push_back(dialer::WithOnlySingleStack(true));
      break;
    case constant::DNSPrefer::IPv6Only:
      opts.push_back(dialer::WithOnlySingleStack(false));
      break;
    case constant::DNSPrefer::IPv4Prefer:
      opts.push_back(dialer::WithPreferIPv4());
      break;
    case constant::DNSPrefer::IPv6Prefer:
      opts.push_back(dialer::WithPreferIPv6());
      break;
    case constant::DNSPrefer::DualStack:
      break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mpTcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

std::string ParseRemoteDestination(const std::string& addr) {
  auto hp = netip::SplitHostPort(addr);
  if (!hp) return "";
  return hp->first;
}

namespace {

// Adds the engine's bookkeeping to a packet connection. The name and server host are copied at
// construction, so later calls do not go back to the adapter.
class OutPacketConn final : public net::PassWritesPacketConn {
 public:
  OutPacketConn(PacketConnPtr up, const constant::ProxyAdapter& a)
      : PassWritesPacketConn(std::move(up)),
        adapterName_(a.Name()),
        connID_(utils::NewUUIDV4().String()),
        remote_(ParseRemoteDestination(a.Addr())) {
    chain_.push_back(a.Name());
  }

  // The creating outbound is already the first entry, so adapters that wrap it, such as groups,
  // follow in the order they call this.
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return remote_; }
  constant::Addr LocalAddr() const override {
    // The random connection ID keeps two connections apart even when the underlying sockets report
    // the same local address.
    return net::NewCustomAddr(adapterName_, connID_, up_->LocalAddr());
  }

 private:
  constant::Chain chain_;
  std::string adapterName_, connID_, remote_;
};

}  // namespace

ConnPtr NewConn(constant::StreamPtr c, const constant::ProxyAdapter& outbound) {
  // A negative handle means there is no socket that could enforce a deadline itself, so the stream
  // is wrapped before the engine connection takes it over.
  if (c->NativeHandle() < 0) c = net::NewDeadlineConn(std::move(c));
  // The stream every outbound hands out: its chain starts with the outbound.
  return std::make_unique<net::StreamConn>(std::move(c), constant::Chain{outbound.Name()},
                                           ParseRemoteDestination(outbound.Addr()));
}

PacketConnPtr NewPacketConn(PacketConnPtr pc, const constant::ProxyAdapter& outbound) {
  return std::make_unique<OutPacketConn>(net::NewEnhancePacketConn(std::move(pc)), outbound);
}

// Writes a type byte, the address and then the port, high byte first. Host "a.test" with port 443
// becomes 3, 6, the six letters, 1, 187, since 443 is 1 * 256 + 187.
Result<std::vector<std::uint8_t>> SerializesSocksAddr(const constant::Metadata& m) {
  std::vector<std::uint8_t> out;
  auto port = [&] {
    out.push_back(static_cast<std::uint8_t>(m.DstPort >> 8));
    out.push_back(static_cast<std::uint8_t>(m.DstPort & 0xff));
  };
  // A host name wins even when an IP is also known, leaving resolution to the far end. An invalid
  // IP also comes here, so the address branches below only see valid ones.
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    // The length is sent in a single byte, so a longer name would be cut to a wrong count.
    if (m.Host.size() > 255)
      return Unexpected(
          Errorf("host name of %d bytes is too long for a SOCKS address", m.Host.size()));
    out.reserve(4 + m.Host.size());
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(m.Host.size()));
    out.insert(out.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Unmap().Is4()) {
    // Unmapping first means an IPv4 address held in IPv6-mapped form is sent as type 1 with four
    // bytes, not as type 4 with sixteen.
    auto b = m.DstIP.Unmap().As4();
    out.push_back(1);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    const auto& b = m.DstIP.As16();
    out.push_back(4);
    out.insert(out.end(), b.begin(), b.end());
  }
  port();
  return out;
}

namespace {

Result<netip::AddrPort> UDPAddrOf(const netip::Addr& ip, const std::string& port) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole text must be a number: an empty port, "443x" and "http" are refused, as is 65536,
  // which would otherwise wrap to 0 in the cast below.
  if (ec != std::errc() || p != port.data() + port.size() || v > 65535)
    return Unexpected(Errorf("address %s: invalid port", netip::JoinHostPort(ip.String(), port)));
  return netip::AddrPort(ip, static_cast<std::uint16_t>(v));
}

}  // namespace

// The parameters are taken by value because the coroutine suspends during the lookup and must not
// depend on the caller's strings. The port is checked only after the host has resolved.
Task<Result<netip::AddrPort>> ResolveUDPAddr(context::Context ctx, std::string network,
                                             std::string address) {
  (void)network;
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Unexpected(hp.error());
  auto ip =
      co_await resolver::ResolveIPWithResolver(ctx, hp->first, resolver::ProxyServerHostResolver());
  if (!ip) co_return Unexpected(ip.error());
  co_return UDPAddrOf(*ip, hp->second);
}

Task<Result<netip::AddrPort>> ResolveUDPAddrWithPrefer(context::Context ctx, std::string network,
                                                       std::string address,
                                                       constant::DNSPrefer prefer) {
  (void)network;
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Unexpected(hp.error());
  auto r = resolver::ProxyServerHostResolver();
  netip::Addr ip;
  // The two "only" rules ask for a single family and fail if it has no address; the other rules
  // fall back to whatever the lookup returns.
  if (prefer == constant::DNSPrefer::IPv4Only) {
    auto x = co_await resolver::ResolveIPv4WithResolver(ctx, hp->first, r);
    if (!x) co_return Unexpected(x.error());
    ip = *x;
  } else if (prefer == constant::DNSPrefer::IPv6Only) {
    auto x = co_await resolver::ResolveIPv6WithResolver(ctx, hp->first, r);
    if (!x) co_return Unexpected(x.error());
    ip = *x;
  } else {
    auto ips = co_await resolver::LookupIPWithResolver(ctx, hp->first, r);
    if (!ips) co_return Unexpected(ips.error());
    if (ips->empty()) co_return Unexpected(resolver::ErrNoAddress());
    bool want6 = prefer == constant::DNSPrefer::IPv6Prefer;
    // The first address is the fallback, replaced by the first one of the wanted family. DualStack
    // behaves like IPv4Prefer here: from an IPv6 address followed by an IPv4 one, both pick the
    // second, while IPv6Prefer keeps the first.
    ip = ips->front();
    for (const auto& a : *ips) {
      // An IPv4-mapped IPv6 address counts as IPv4 on both sides of this choice.
      if (want6 ? (a.Is6() && !a.Is4In6()) : a.Unmap().Is4()) {
        ip = a;
        break;
      }
    }
  }
  co_return UDPAddrOf(ip, hp->second);
}

// Lower-case "b" means bits and upper-case "B" bytes. "100" is read as "100 Mbps" and gives 100 *
// 1000000 / 8 = 12500000, while "10 MBps" gives 10000000.
std::uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  std::string text(s);
  {
    // A bare (signed) number means megabits; a negative one then matches nothing.
    std::string_view t = s;
    bool neg = false;
    if (t.front() == '+' || t.front() == '-') {
      neg = t.front() == '-';
      t.remove_prefix(1);
    }
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // from_chars accepts a minus sign of its own, so the test for a second sign is what keeps
    // "+-5" from counting as a number. Text with a unit fails the end check and goes on unchanged.
    if (!t.empty() && t.front() != '-' && t.front() != '+' && ec == std::errc() &&
        p == t.data() + t.size()) {
      if (neg && n != 0) return 0;
      text = std::to_string(n) + " Mbps";
    }
  }
  // ^(\d+)\s*([KMGT]?)([Bb])ps$
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 0) return 0;
  std::uint64_t digits = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + i, digits);
  // A digit run too large for 64 bits is reported as an error by from_chars and yields 0.
  if (ec != std::errc() || p != text.data() + i) return 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\f' || text[i] == '\r'))
    ++i;
  std::uint64_t mul = 1;
  if (i < text.size()) {
    // The prefix is optional, case-sensitive and decimal: "K" is 1000, not 1024. Any other
    // character is left for the unit check below.
    switch (text[i]) {
      case 'K':
        mul = 1000ull;
        ++i;
        break;
      case 'M':
        mul = 1000000ull;
        ++i;
        break;
      case 'G':
        mul = 1000000000ull;
        ++i;
        break;
      case 'T':
        mul = 1000000000000ull;
        ++i;
        break;
      default:
        break;
    }
  }
  if (i >= text.size() || (text[i] != 'B' && text[i] != 'b')) return 0;
  bool bits = text[i] == 'b';
  // Nothing may follow the unit, so even a trailing space makes the text invalid.
  if (text.compare(i + 1, std::string::npos, "ps") != 0) return 0;
  std::uint64_t v = digits * mul;
  // The division drops the remainder: "15 bps" gives 1.
  return bits ? v / 8 : v;
}

Result<std::optional<RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::optional<RealityConfig>();
  auto decoded = utils::DecodeBase64(PublicKey, utils::Base64::RawURL);
  // An X25519 public key is exactly 32 bytes, so this also guards the copy into the config.
  if (!decoded || decoded->size() != 32)
    return Unexpected(Error::New("invalid REALITY public key"));
  std::vector<std::uint8_t> key(decoded->begin(), decoded->end());
  RealityConfig cfg;
  std::copy(key.begin(), key.end(), cfg.PublicKey.begin());
  // The key object is created only to learn whether the crypto library accepts the bytes, and is
  // released straight away.
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
  if (pk == nullptr)
    return Unexpected(Errorf("fail to create REALITY public key: %w",
                             Error::New("crypto/ecdh: invalid public key")));
  EVP_PKEY_free(pk);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Two hex digits make one byte, so the length must be even and at most 16 digits, giving 8
  // bytes. An empty ID passes and skips the loop.
  if (ShortID.size() % 2 != 0 || ShortID.size() > 16)
    return Unexpected(Error::New("invalid REALITY short ID"));
  for (std::size_t i = 0; i < ShortID.size(); i += 2) {
    int hi = hex(ShortID[i]), lo = hex(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Unexpected(Error::New("invalid REALITY short ID"));
    // For "a1" the digits are 10 and 1, and 10 * 16 + 1 stores 161.
    cfg.ShortID[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return std::optional<RealityConfig>(cfg);
}

Result<std::shared_ptr<constant::Dialer>> ServerDialer(constant::Dialer& d,
                                                       const std::string& dialerProxy) {
  // The borrowed handle does not own `d`, so the caller must keep `d` alive for as long as the
  // returned dialer is used, also when a proxy dialer wraps it.
  std::shared_ptr<constant::Dialer> use = BorrowDialer(d);
  if (dialerProxy.empty()) return use;
  return component::proxydialer::NewByName(dialerProxy, use);
}

Task<Result<ConnPtr>> DialServer(context::Context ctx, constant::Dialer& d,
                                 std::string dialerProxy, std::string addr) {
  auto via = ServerDialer(d, dialerProxy);
  if (!via) co_return Unexpected(via.error());
  // Held in the coroutine's frame so that a proxy dialer made for this call survives until the
  // dial has finished.
  std::shared_ptr<constant::Dialer> use = std::move(*via);
  auto c = co_await use->DialContext(ctx, "tcp", addr);
  if (!c) co_return Unexpected(Errorf("%s connect error: %w", addr, c.error()));
  co_return std::move(*c);
}

Task<Result<ServerPacketConn>> ListenServerPacket(context::Context ctx, constant::Dialer& d,
                                                  std::string dialerProxy, std::string addr,
                                                  constant::DNSPrefer prefer) {
  auto via = ServerDialer(d, dialerProxy);
  if (!via) co_return Unexpected(via.error());
  std::shared_ptr<constant::Dialer> use = std::move(*via);
  // The dialer is chosen first, so an unknown proxy name fails before any lookup is made.
  auto server = co_await ResolveUDPAddrWithPrefer(ctx, "udp", addr, prefer);
  if (!server) co_return Unexpected(server.error());
  auto pc = co_await use->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return Unexpected(pc.error());
  // The address goes back with the socket because packets are written with an explicit
  // destination.
  co_return ServerPacketConn{std::move(*pc), *server};
}

}  // namespace veyra::adapter::outbound
