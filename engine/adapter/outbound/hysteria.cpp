/*
 * Carries TCP streams and UDP packets over one Hysteria client that the outbound owns.
 * NewHysteriaWithTransport turns the options into a client configuration, filling in defaults and
 * failing early on bad input. Each dial gets its own HyDialerWithContext, through which the client
 * opens its socket and resolves the server. The connections handed out hold a reference to the
 * outbound, so the client is closed by the destructor only after they have let go. HyPacketConn
 * converts between the client's textual addresses and the engine's address objects.
 */
#include "engine/adapter/outbound/hysteria.h"

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/base64.h"
#include "engine/component/ca/ca.h"
#include "engine/component/dialer/dialer.h"
#include "engine/transport/hysteria/congestion/brutal.h"
#include "engine/transport/hysteria/transport/quic_session.h"

namespace veyra::adapter::outbound {

namespace hy = transport::hysteria;

namespace {

// The dialer form of one dial: sockets through the outbound's dialer (and "dialer-proxy")
// under the dial's context, the server resolved with the outbound's family preference, and a
// background context for the QUIC handshake.
class HyDialerWithContext final : public hy::udp::PacketDialer {
 public:
  HyDialerWithContext(context::Context ctx, DialOptions opts, std::string dialerProxy,
                      constant::DNSPrefer prefer)
      : ctx_(std::move(ctx)),
        opts_(std::move(opts)),
        proxy_(std::move(dialerProxy)),
        prefer_(prefer) {}
  // The client is shared between dials, so the handshake is not given the context of the one dial
  // that happened to start it. Socket creation and name resolution below do use `ctx_`.
  veyra::context::Context Context() override { return veyra::context::Context::Background(); }
  Task<Result<constant::PacketConnPtr>> ListenPacket(netip::AddrPort remote) override {
    // `d` is declared before `use` and so destroyed after it, which matters if the dialer that
    // ServerDialer returns refers back to it.
    component::dialer::Dialer d = component::dialer::NewDialer(opts_);
    auto via = ServerDialer(d, proxy_);
    if (!via) co_return Unexpected(via.error());
    std::shared_ptr<constant::Dialer> use = std::move(*via);
    co_return co_await use->ListenPacket(ctx_, "udp", "", remote);
  }
  Task<Result<netip::AddrPort>> RemoteAddr(std::string hostPort) override {
    co_return co_await ResolveUDPAddrWithPrefer(ctx_, "udp", std::move(hostPort), prefer_);
  }

 private:
  context::Context ctx_;
  DialOptions opts_;
  std::string proxy_;
  constant::DNSPrefer prefer_;
};

}  // namespace

// A result of 0 from StringToBps is treated as invalid, so neither rate can be zero on success.
// Upload is checked first and is the one reported when both are bad.
Result<std::pair<std::uint64_t, std::uint64_t>> HysteriaOption::Speed() const {
  const std::uint64_t up = StringToBps(Up);
  if (up == 0) return Unexpected(Errorf("invaild upload speed: %s", Up));
  const std::uint64_t down = StringToBps(Down);
  if (down == 0) return Unexpected(Errorf("invaild download speed: %s", Down));
  return std::pair{up, down};
}

// The rate is capped before the cast because a value above INT64_MAX, such as 2^63, would
// otherwise turn negative.
quic::CongestionControlPtr HysteriaCongestion(std::uint64_t bps) {
  return hy::congestion::NewBrutalSender(static_cast<std::int64_t>(
      std::min<std::uint64_t>(bps, static_cast<std::uint64_t>(INT64_MAX))));
}

// `cfg_` takes its copy before `cfg` is moved into the client. This depends on `cfg_` being
// declared ahead of `client_`; swapped, ClientSettings would show a moved-from configuration.
Hysteria::Hysteria(BaseParams p, HysteriaOption option, hy::core::ClientConfig cfg,
                   std::shared_ptr<hy::transport::ClientTransport> t)
    : Base(std::move(p)),
      option_(std::move(option)),
      cfg_(cfg),
      client_(std::make_unique<hy::core::Client>(std::move(cfg), std::move(t),
                                                 runtime::DefaultExecutor())) {}

// A destructor has no way to report an error, so the result of Close is dropped.
Hysteria::~Hysteria() { (void)client_->Close(); }

constant::ProxyInfo Hysteria::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.XUDP = false;
  info.MPTCP = false;
  info.SMUX = false;
  info.DialerProxy = option_.DialerProxy;
  return info;
}

std::shared_ptr<hy::udp::PacketDialer> Hysteria::GenHdc(const context::Context& ctx,
                                                        const DialOptions& opts) {
  return std::make_shared<HyDialerWithContext>(ctx, GetDialOptions(opts), option_.DialerProxy,
                                               prefer_);
}

Task<Result<ConnPtr>> Hysteria::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                            const DialOptions& opts) {
  // The host name is preferred over the IP and is passed on as text; "<nil>" stands in when there
  // is neither a name nor a valid address.
  std::string host = m->Host;
  if (host.empty()) host = m->DstIP.IsValid() ? m->DstIP.String() : "<nil>";
  auto s = co_await client_->DialTCP(host, m->DstPort, GenHdc(ctx, opts));
  if (!s) co_return Unexpected(s.error());
  // Ties the outbound's lifetime to the stream, so dropping the outbound elsewhere does not close
  // the client under an open connection. Locking the weak pointer gives null, where
  // shared_from_this would throw, if no shared_ptr owns this object.
  std::shared_ptr<const void> self = weak_from_this().lock();
  co_return NewConn(net::NewRefConn(std::move(*s), std::move(self)), *this);
}

// The metadata is unused because the association has no fixed target: each WriteTo names its own
// destination.
Task<Result<PacketConnPtr>> Hysteria::ListenPacketContext(const context::Context& ctx,
                                                          const MetadataPtr&,
                                                          const DialOptions& opts) {
  auto u = co_await client_->DialUDP(GenHdc(ctx, opts));
  if (!u) co_return Unexpected(u.error());
  std::shared_ptr<const void> self = weak_from_this().lock();
  auto pc = net::NewRefPacketConn(std::make_unique<HyPacketConn>(std::move(*u)), std::move(self));
  co_return NewPacketConn(std::move(pc), *this);
}

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option) {
  return NewHysteriaWithTransport(option, nullptr);
}

Result<std::shared_ptr<Hysteria>> NewHysteriaWithTransport(
    const HysteriaOption& option, std::shared_ptr<hy::transport::ClientTransport> t) {
  // Works on a copy because the protocol and hop interval are normalised below. The copy is what
  // the outbound keeps, so Option() returns the adjusted values.
  HysteriaOption o = option;
  const std::string addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));
  hy::core::ClientConfig cfg;
  cfg.ServerAddr = addr;
  cfg.ServerPorts = o.Ports;

  // TLS: checked here, so a bad fingerprint or CA fails construction.
  cfg.TLS.ServerName = o.SNI.empty() ? o.Server : o.SNI;
  cfg.TLS.InsecureSkipVerify = o.SkipCertVerify;
  cfg.TLS.Fingerprint = o.Fingerprint;
  cfg.TLS.CustomCA = o.CustomCA;
  cfg.TLS.CustomCAString = o.CustomCAString;
  // Only success or failure matters here; the TLS config that is built gets discarded.
  if (auto checked =
          component::ca::GetTLSConfig(nullptr, o.Fingerprint, o.CustomCA, o.CustomCAString);
      !checked)
    return Unexpected(checked.error());
  cfg.TLS.NextProtos = o.ALPN.empty() ? std::vector<std::string>{"hysteria"} : o.ALPN;

  // "obfs-protocol" overrides "protocol" when both are set, and "udp" applies when neither is.
  if (!o.ObfsProtocol.empty()) o.Protocol = o.ObfsProtocol;
  if (o.Protocol.empty()) o.Protocol = "udp";
  // Port hopping needs a positive interval: 0 and below hop every 10 s.
  if (o.HopInterval <= 0) o.HopInterval = 10;
  cfg.Protocol = o.Protocol;
  cfg.HopInterval = std::chrono::seconds(o.HopInterval);

  auto& q = cfg.QUIC;
  // This option sets the per-stream window, and `ReceiveWindow` below the connection-wide one.
  // With 0 the window starts at a tenth of its maximum, 1572864 of 15728640 bytes; an explicit
  // value is used for both and leaves no room to grow.
  if (o.ReceiveWindowConn == 0) {
    q.InitialStreamReceiveWindow = kDefaultStreamReceiveWindow;
    q.MaxStreamReceiveWindow = kDefaultMaxStreamReceiveWindow;
  } else {
    q.InitialStreamReceiveWindow = q.MaxStreamReceiveWindow =
        static_cast<std::uint64_t>(o.ReceiveWindowConn);
  }
  if (o.ReceiveWindow == 0) {
    q.InitialConnectionReceiveWindow = kDefaultConnectionReceiveWindow;
    q.MaxConnectionReceiveWindow = kDefaultMaxConnectionReceiveWindow;
  } else {
    q.InitialConnectionReceiveWindow = q.MaxConnectionReceiveWindow =
        static_cast<std::uint64_t>(o.ReceiveWindow);
  }
  q.KeepAlivePeriod = std::chrono::seconds(10);
  q.DisablePathMTUDiscovery = o.DisableMTUDiscovery;
  q.EnableDatagrams = true;

  // "auth" is base64 and wins over "auth-str", whose bytes are used as they are. Undecodable
  // base64 fails construction instead of falling back to the string.
  if (!o.Auth.empty()) {
    auto a = utils::DecodeBase64(o.Auth);
    if (!a) return Unexpected(a.error());
    cfg.Auth.assign(reinterpret_cast<const std::byte*>(a->data()),
                    reinterpret_cast<const std::byte*>(a->data()) + a->size());
  } else {
    cfg.Auth.assign(reinterpret_cast<const std::byte*>(o.AuthString.data()),
                    reinterpret_cast<const std::byte*>(o.AuthString.data()) + o.AuthString.size());
  }
  if (!o.Obfs.empty())
    cfg.Obfuscator = std::make_shared<hy::obfs::XPlusObfuscator>(
        std::vector<std::byte>(reinterpret_cast<const std::byte*>(o.Obfs.data()),
                               reinterpret_cast<const std::byte*>(o.Obfs.data()) + o.Obfs.size()));

  // Both texts must give a valid rate even when the numeric speeds replace them on the next lines.
  auto speed = o.Speed();
  if (!speed) return Unexpected(speed.error());
  // The numeric speeds are in megabits per second and 125000 is one megabit in bytes, so 100
  // becomes 12500000 bytes per second. The cast comes first because a speed of 20000 would already
  // overflow a 32-bit int.
  cfg.SendBPS = o.UpSpeed != 0 ? static_cast<std::uint64_t>(o.UpSpeed) * 125000 : speed->first;
  cfg.RecvBPS = o.DownSpeed != 0 ? static_cast<std::uint64_t>(o.DownSpeed) * 125000 : speed->second;
  cfg.FastOpen = o.FastOpen;
  cfg.Congestion = &HysteriaCongestion;

  BaseParams p;
  p.Name = o.Name;
  p.Addr = addr;
  p.Type = constant::AdapterType::Hysteria;
  p.UDP = true;
  p.TFO = o.FastOpen;
  p.Interface = o.Interface;
  p.RoutingMark = o.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(o.IPVersion);
  // A null transport, as passed by NewHysteria, selects the default one.
  if (!t) t = hy::transport::DefaultClientTransport();
  return std::make_shared<Hysteria>(std::move(p), std::move(o), std::move(cfg), std::move(t));
}

// The same executor that the client is constructed with.
constant::Executor HyPacketConn::GetExecutor() { return runtime::DefaultExecutor(); }

Task<Result<std::pair<std::size_t, constant::Addr>>> HyPacketConn::ReadFrom(
    std::span<std::byte> buf) {
  auto r = co_await c_->ReadFrom();
  if (!r) co_return Unexpected(r.error());
  // A 1400-byte message read into a 1200-byte buffer returns 1200, and the other 200 bytes are
  // dropped, not kept for the next read.
  const std::size_t n = std::min(buf.size(), r->first.size());
  std::copy_n(r->first.begin(), n, buf.begin());
  auto ap = netip::AddrPort::Parse(r->second);
  // If the sender's text is not an IP and port, the data is still delivered, with an empty address
  // in place of the real one.
  constant::Addr from = ap ? constant::MakeUDPAddr(*ap) : constant::MakeUDPAddr(netip::AddrPort());
  co_return std::pair<std::size_t, constant::Addr>{n, std::move(from)};
}

Task<Result<constant::WaitReadResult>> HyPacketConn::WaitReadFrom() {
  auto r = co_await c_->ReadFrom();
  if (!r) co_return Unexpected(r.error());
  // The message is moved, not copied into a caller's buffer, so unlike ReadFrom nothing is cut
  // off.
  auto data = std::make_shared<std::vector<std::byte>>(std::move(r->first));
  auto ap = netip::AddrPort::Parse(r->second);
  constant::Addr from = ap ? constant::MakeUDPAddr(*ap) : constant::MakeUDPAddr(netip::AddrPort());
  // The data lives as long as the release function that holds it.
  co_return constant::WaitReadResult{*data, [data] {}, std::move(from)};
}

Task<Result<std::size_t>> HyPacketConn::WriteTo(std::span<const std::byte> data,
                                                const constant::Addr& to) {
  std::string addr;
  // An address with an IP endpoint is written in that form; any other kind is sent as its own
  // text.
  if (auto ap = constant::EndpointOf(to))
    addr = ap->String();
  else if (to)
    addr = to->String();
  auto w = co_await c_->WriteTo(data, std::move(addr));
  if (!w) co_return Unexpected(w.error());
  // Success reports the full payload size, whatever count the client itself returned.
  co_return data.size();
}

}  // namespace veyra::adapter::outbound
