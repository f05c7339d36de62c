/*
 * Builds a Hysteria2 outbound from its options and carries TCP streams and UDP flows over one
 * shared client. NewHysteria2 first has NewHysteria2Setup validate the option and fill the
 * client's settings, then adds the congestion hooks, creates the client and wraps both in the
 * outbound. The client opens its socket through a callback into Hysteria2Dialer, so a dial must
 * put its own dialer there before it calls the client. Returned connections hold a reference to
 * the outbound, whose destructor closes the client.
 */
#include "engine/adapter/outbound/hysteria2.h"

#include <random>

#include "engine/common/errors/gofmt.h"
#include "engine/common/utils/ranges.h"
#include "engine/common/utils/uuid.h"
#include "engine/component/ca/ca.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/packet_conn.h"
#include "engine/component/dialer/dialer.h"
#include "engine/transport/hysteria/congestion/brutal.h"
#include "engine/transport/hysteria2/hop.h"
#include "engine/transport/tuic/common/congestion.h"

namespace veyra::adapter::outbound {

namespace hy2 = transport::hysteria2;

// Only the pointer is swapped: a ListenPacket already under way has copied the former one and
// finishes with it.
void Hysteria2Dialer::Set(std::shared_ptr<constant::Dialer> d) {
  std::lock_guard lock(mu_);
  current_ = std::move(d);
}

Task<Result<PacketConnPtr>> Hysteria2Dialer::ListenPacket(const context::Context& ctx,
                                                          netip::AddrPort server) {
  // The copy taken under the lock keeps this dialer alive through the await below, even if Set
  // replaces current_ meanwhile.
  std::shared_ptr<constant::Dialer> d;
  {
    std::lock_guard lock(mu_);
    d = current_;
  }
  // Before the first Set there is no dialer, so a default one without per-dial options stands in.
  if (!d) d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer());
  auto via = ServerDialer(*d, dialerProxy_);
  if (!via) co_return Unexpected(via.error());
  std::shared_ptr<constant::Dialer> use = std::move(*via);
  co_return co_await use->ListenPacket(ctx, "udp", "", server);
}

Result<Hysteria2Setup> NewHysteria2Setup(const Hysteria2Option& option) {
  Hysteria2Setup s;
  s.Option = option;
  // An alias into the result: defaults written through o show up in the returned Option as well as
  // in the client settings.
  Hysteria2Option& o = s.Option;
  s.Addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));
  hy2::ClientConfig& c = s.Client;

  // With Obfs empty the password is ignored and SalamanderPassword stays unset. Otherwise a
  // missing password is reported before an unknown type, and the type must match "salamander" in
  // exact case.
  if (!o.Obfs.empty()) {
    if (o.ObfsPassword.empty()) return Unexpected(Error::New("missing obfs password"));
    if (o.Obfs != "salamander") return Unexpected(Errorf("unknown obfs type: %s", o.Obfs));
    c.SalamanderPassword = o.ObfsPassword;
  }

  c.TLS.serverName = o.SNI.empty() ? o.Server : o.SNI;
  c.TLS.insecureSkipVerify = o.SkipCertVerify;
  auto roots = component::ca::GetTLSConfig(nullptr, o.Fingerprint, o.CustomCA, o.CustomCAString);
  if (!roots) return Unexpected(roots.error());
  c.TLS.roots = std::move(*roots);
  c.TLS.pin = o.Fingerprint;
  c.ALPN = o.ALPN;

  // The default is written back to the option first, so both copies agree.
  if (o.UdpMTU == 0) o.UdpMTU = hy2::kDefaultUdpMTU;
  c.UdpMTU = o.UdpMTU;
  c.CWND = o.CWND;
  // Zero and negative values become 0. Without the test, -1 cast to an unsigned 64-bit value would
  // turn into an enormous window.
  auto window = [](int v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; };
  c.QUIC.InitialStreamReceiveWindow = window(o.InitialStreamReceiveWindow);
  c.QUIC.MaxStreamReceiveWindow = window(o.MaxStreamReceiveWindow);
  c.QUIC.InitialConnectionReceiveWindow = window(o.InitialConnectionReceiveWindow);
  c.QUIC.MaxConnectionReceiveWindow = window(o.MaxConnectionReceiveWindow);

  s.Dialer = std::make_shared<Hysteria2Dialer>(o.DialerProxy);
  // The callback shares ownership of the dialer, so it stays valid wherever the client config is
  // copied. It has to be set before the hopping branch below, which hands it to NewHopConn.
  c.ListenPacket = [d = s.Dialer](const context::Context& ctx, netip::AddrPort server) {
    return d->ListenPacket(ctx, server);
  };
  // A bare number counts as megabits and the result is in bytes per second: "100" gives 12500000.
  // An empty string gives 0.
  c.SendBPS = StringToBps(o.Up);
  c.ReceiveBPS = StringToBps(o.Down);
  c.Password = o.Password;

  const auto prefer = constant::NewDNSPrefer(o.IPVersion);
  std::vector<std::uint16_t> hopPorts;
  if (!o.Ports.empty()) {
    auto ranges = utils::NewUnsignedRanges<std::uint16_t>(o.Ports);
    if (!ranges) return Unexpected(ranges.error());
    // Both lists grow in step, one entry per port: "1000-1002,2000" yields four addresses and four
    // ports.
    ranges->ForEach([&](std::uint16_t p) {
      s.HopAddrs.push_back(netip::JoinHostPort(o.Server, p));
      hopPorts.push_back(p);
      return true;
    });
  }
  if (!s.HopAddrs.empty()) {
    // Zero means unset and must be tested first, or the floor would turn it into 5. So 0 becomes
    // 30, while 2 and -10 become 5.
    if (o.HopInterval == 0) o.HopInterval = 30;
    if (o.HopInterval < 5) o.HopInterval = 5;
    c.HopInterval = std::chrono::seconds(o.HopInterval);
    // The connection keeps the first address's IP and moves to a port of the list each hop.
    c.HopConn = hy2::NewHopConn(std::move(hopPorts), c.HopInterval, c.ListenPacket);
    // Each call picks a random entry and resolves it then; with four addresses, r = 10 selects
    // index 2. The modulo needs a non-empty list, which the enclosing branch ensures.
    c.ServerAddress = [addrs = s.HopAddrs, prefer](const context::Context& ctx) {
      std::uint32_t r;
      utils::FastRandom(reinterpret_cast<std::uint8_t*>(&r), sizeof r);
      return ResolveUDPAddrWithPrefer(ctx, "udp", addrs[r % addrs.size()], prefer);
    };
  } else {
    c.ServerAddress = [addr = s.Addr, prefer](const context::Context& ctx) {
      return ResolveUDPAddrWithPrefer(ctx, "udp", addr, prefer);
    };
  }
  // Checked last because port 0 is acceptable once the port list has produced an address. A list
  // that yields none, such as "*", still needs a real port.
  if (o.Port == 0 && s.HopAddrs.empty()) return Unexpected(Error::New("invalid port"));
  return s;
}

Hysteria2::Hysteria2(BaseParams p, Hysteria2Setup s, std::shared_ptr<hy2::Client> c)
    : Base(std::move(p)),
      option_(std::move(s.Option)),
      dialer_(std::move(s.Dialer)),
      client_(std::move(c)) {}

Hysteria2::~Hysteria2() { client_->Close(Error::New("proxy removed")); }

// Installs this dial's dialer before calling the client, since opening a socket inside DialTCP
// would read it. The host name wins over the destination IP, and a fixed placeholder text is used
// when neither is set.
Task<Result<ConnPtr>> Hysteria2::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                             const DialOptions& opts) {
  dialer_->Set(std::make_shared<component::dialer::Dialer>(
      component::dialer::NewDialer(GetDialOptions(opts))));
  const std::string host = !m->Host.empty()     ? m->Host
                           : m->DstIP.IsValid() ? m->DstIP.String()
                                                : std::string("<nil>");
  auto st = co_await client_->DialTCP(ctx, netip::JoinHostPort(host, m->DstPort));
  if (!st) co_return Unexpected(st.error());
  // While a stream is open the outbound and its client stay.
  auto ref = net::NewRefConn(std::move(*st), shared_from_this());
  co_return NewConn(std::move(ref), *this);
}

Task<Result<PacketConnPtr>> Hysteria2::ListenPacketContext(const context::Context& ctx,
                                                           const MetadataPtr&,
                                                           const DialOptions& opts) {
  dialer_->Set(std::make_shared<component::dialer::Dialer>(
      component::dialer::NewDialer(GetDialOptions(opts))));
  auto pc = co_await client_->ListenUDP(ctx);
  if (!pc) co_return Unexpected(pc.error());
  if (!*pc) co_return Unexpected(Error::New("packetConn is nil"));
  // The thread-safe wrapper sits innermost, around the client's connection; the outer one holds
  // this outbound so that its destructor can't close the client while the flow is in use.
  PacketConnPtr out =
      net::NewRefPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), shared_from_this());
  co_return NewPacketConn(std::move(out), *this);
}

constant::ProxyInfo Hysteria2::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// The hooks must be in place before Client::New receives the settings. The base parameters are
// copied out of the setup before it is moved into the outbound.
Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option) {
  auto s = NewHysteria2Setup(option);
  if (!s) return Unexpected(s.error());
  // BBR (and any other named controller) comes from the shared selector; the fixed-rate one
  // from the Hysteria transport.
  s->Client.Congestion.Select = [](std::string_view name, quic::ByteCount size, int cwnd) {
    return transport::tuic::common::NewCongestionController(name, size, cwnd);
  };
  s->Client.Congestion.Brutal = [](std::uint64_t bps, quic::ByteCount) {
    return transport::hysteria::congestion::NewBrutalSender(static_cast<std::int64_t>(bps));
  };
  auto c = hy2::Client::New(s->Client);
  if (!c) return Unexpected(c.error());
  BaseParams p;
  p.Name = s->Option.Name;
  p.Addr = s->Addr;
  p.Type = constant::AdapterType::Hysteria2;
  p.UDP = true;
  p.Interface = s->Option.Interface;
  p.RoutingMark = s->Option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(s->Option.IPVersion);
  return std::make_shared<Hysteria2>(std::move(p), std::move(*s), std::move(*c));
}

}  // namespace veyra::adapter::outbound
