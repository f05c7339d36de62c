/*
 * Reaches a Trojan server by dialing it, putting the planned stream layers on the connection and
 * sending the request header, then hands the result on as a stream or a packet connection.
 * TransportStep and RequestStep are the two halves that the dial paths share. With a gRPC plan and
 * no options given for the call, a stream is opened on the shared `gun_` transport instead and
 * only RequestStep is needed. NewTrojan checks the options and builds the cipher and the plan
 * once, for all later calls.
 */
#include "engine/adapter/outbound/trojan.h"

#include <chrono>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/component/dialer/dialer.h"
#include "engine/transport/trojan/trojan.h"

namespace veyra::adapter::outbound {

namespace dialer = component::dialer;
namespace socks5 = transport::socks5;
namespace trojan = transport::trojan;
namespace sscore = transport::shadowsocks::core;

namespace {

// Every handshake of the outer connection gets its own bound, whatever the caller's context.
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);

// An empty address means the serialized bytes did not parse. That becomes an error here, so
// RequestStep stops before it writes a header.
Result<socks5::Addr> Destination(const constant::Metadata& m) {
  auto b = SerializesSocksAddr(m);
  if (!b) return Unexpected(b.error());
  auto view = socks5::AddrView(std::as_bytes(std::span(*b)));
  socks5::Addr a(view);
  if (a.empty()) return Unexpected(Errorf("trojan: invalid destination %s", m.RemoteAddress()));
  return a;
}

}  // namespace

TrojanOption TrojanOptionPreset(std::string clientFingerprint) {
  TrojanOption o;
  o.ClientFingerprint = std::move(clientFingerprint);
  return o;
}

// Members are initialised in the order the class declares them, so `option_` has to be declared
// before `hexPassword_`, which reads its password. The `option` parameter has been moved from by
// then.
Trojan::Trojan(BaseParams p, TrojanOption option, StreamPlan plan, sscore::CipherPtr ssCipher)
    : Base(std::move(p)),
      option_(std::move(option)),
      plan_(std::move(plan)),
      ssCipher_(std::move(ssCipher)),
      hexPassword_(trojan::Key(option_.Password)) {
  // `gun_` stays null without a gRPC layer, and the dial methods test for that. The callback
  // copies the options, proxy and server address instead of capturing `this`, so it holds no
  // pointer to the adapter.
  if (plan_.Gun) {
    // One HTTP/2 client for all calls, dialled with the adapter's own options.
    gun_ = NewGunTransport(
        plan_,
        // The transport names no address: the dial goes to the server's.
        [opts = GetDialOptions(), proxy = option_.DialerProxy, server = addr_](
            const context::Context& ctx, const std::string&,
            const std::string&) -> Task<Result<constant::StreamPtr>> {
          auto d = dialer::NewDialer(opts);
          auto c = co_await DialServer(ctx, d, proxy, server);
          if (!c) co_return Unexpected(c.error());
          co_return constant::StreamPtr(std::move(*c));
        });
  }
}

Task<Result<constant::StreamPtr>> Trojan::TransportStep(const context::Context& ctx,
                                                        constant::StreamPtr c) {
  // The time-out is lifted on the socket it was set on: a layer such as WebSocket's keeps
  // deadlines of its own and does not pass a cleared one down.
  constant::Stream* socket = c.get();
  socket->SetDeadline(constant::DeadlineClock::now() + kHandshakeTimeout);
  auto layered = co_await StreamPlanConn(ctx, std::move(c), plan_);
  // `c` was moved into the layers, so after a failure the object behind `socket` may be gone and
  // must not be touched. The line below relies on success meaning that the layers still own it.
  if (!layered) co_return Unexpected(Errorf("%s connect error: %w", addr_, layered.error()));
  socket->SetDeadline(constant::Deadline{});
  (*layered)->SetDeadline(constant::Deadline{});
  co_return std::move(*layered);
}

// Takes over `s` and closes it when a step fails, so callers just pass the error on. The
// destination is settled before anything is written.
Task<Result<constant::StreamPtr>> Trojan::RequestStep(constant::StreamPtr s, const MetadataPtr& m) {
  auto dest = Destination(*m);
  if (!dest) {
    s->Close();
    co_return Unexpected(dest.error());
  }
  // Wrapped before the header is written, so that the Trojan header goes through the cipher too.
  if (ssCipher_) s = ssCipher_->StreamConn(std::move(s));
  // The command follows the metadata, not the calling method, so the packet paths depend on `m`
  // saying UDP.
  const std::uint8_t cmd =
      m->NetWork == constant::NetWork::UDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  auto w = co_await trojan::WriteHeader(*s, hexPassword_, cmd, *dest);
  if (!w) {
    s->Close();
    co_return Unexpected(w.error());
  }
  co_return std::move(s);
}

// Takes a connection that already exists. With a gRPC plan it therefore builds its layers over `c`
// and does not use `gun_`.
Task<Result<ConnPtr>> Trojan::StreamConnContext(const context::Context& ctx, ConnPtr c,
                                                const MetadataPtr& m) {
  auto layered = co_await TransportStep(ctx, std::move(c));
  if (!layered) co_return Unexpected(layered.error());
  auto s = co_await RequestStep(std::move(*layered), m);
  if (!s) co_return Unexpected(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<ConnPtr>> Trojan::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                          const DialOptions& opts) {
  // The shared transport dials with the adapter's own options, so a call that brings options of
  // its own cannot use it and gets a separate connection.
  if (gun_ && opts.empty()) {
    auto s = co_await RequestStep(StreamGunConn(plan_, gun_), m);
    if (!s) co_return Unexpected(s.error());
    co_return NewConn(std::move(*s), *this);
  }
  auto d = dialer::NewDialer(GetDialOptions(opts));
  co_return co_await DialContextWithDialer(ctx, d, m);
}

// The dialer is the caller's choice, so the shared gRPC transport is passed over here even if
// there is one.
Task<Result<ConnPtr>> Trojan::DialContextWithDialer(const context::Context& ctx,
                                                    constant::Dialer& d, const MetadataPtr& m) {
  auto c = co_await DialServer(ctx, d, option_.DialerProxy, addr_);
  if (!c) co_return Unexpected(c.error());
  // The layers close what they were given when they fail.
  co_return co_await StreamConnContext(ctx, std::move(*c), m);
}

Task<Result<PacketConnPtr>> Trojan::ListenPacketContext(const context::Context& ctx,
                                                        const MetadataPtr& m,
                                                        const DialOptions& opts) {
  // Same choice as in DialContext, but the stream is wrapped in trojan::PacketConn to carry
  // packets.
  if (gun_ && opts.empty()) {
    auto s = co_await RequestStep(StreamGunConn(plan_, gun_), m);
    if (!s) co_return Unexpected(s.error());
    PacketConnPtr pc = std::make_unique<trojan::PacketConn>(std::move(*s));
    co_return NewPacketConn(std::move(pc), *this);
  }
  auto d = dialer::NewDialer(GetDialOptions(opts));
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

// Runs the two steps itself instead of calling StreamConnContext, which would wrap the stream as a
// ConnPtr before the packet layer could take it.
Task<Result<PacketConnPtr>> Trojan::ListenPacketWithDialer(const context::Context& ctx,
                                                           constant::Dialer& d,
                                                           const MetadataPtr& m) {
  auto c = co_await DialServer(ctx, d, option_.DialerProxy, addr_);
  if (!c) co_return Unexpected(c.error());
  auto layered = co_await TransportStep(ctx, std::move(*c));
  if (!layered) co_return Unexpected(layered.error());
  auto s = co_await RequestStep(std::move(*layered), m);
  if (!s) co_return Unexpected(s.error());
  PacketConnPtr pc = std::make_unique<trojan::PacketConn>(std::move(*s));
  co_return NewPacketConn(std::move(pc), *this);
}

constant::ProxyInfo Trojan::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  // Set after the base has filled the record, so these two values replace whatever it put there.
  info.XUDP = false;
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  // A copy, because the default method below is written into it; the adapter takes it over at the
  // end.
  TrojanOption opt = option;
  const std::string addr = netip::JoinHostPort(opt.Server, std::to_string(opt.Port));

  // Stays null unless the Shadowsocks options are enabled, and RequestStep reads null as no extra
  // cipher.
  sscore::CipherPtr ssCipher;
  if (opt.SSOpts.Enabled) {
    // Only checked when the cipher is enabled. An empty password is refused, while an empty method
    // gets a default.
    if (opt.SSOpts.Password.empty()) return Unexpected(Error::New("empty password"));
    if (opt.SSOpts.Method.empty()) opt.SSOpts.Method = "AES-128-GCM";
    auto c = sscore::PickCipher(opt.SSOpts.Method, {}, opt.SSOpts.Password);
    if (!c) return Unexpected(c.error());
    ssCipher = std::move(*c);
  }

  // Filled by hand rather than by StreamOptionsOf, since the server name is called SNI in this
  // record. No HTTP or HTTP/2 options are passed, because PlanStream treats those networks as
  // plain TCP for Trojan.
  StreamOptions so;
  so.Network = opt.Network;
  so.TLS = true;
  so.ServerName = opt.SNI;
  so.ALPN = opt.ALPN;
  so.SkipCertVerify = opt.SkipCertVerify;
  so.Fingerprint = opt.Fingerprint;
  so.ClientFingerprint = opt.ClientFingerprint;
  so.RealityOpts = opt.RealityOpts;
  so.WSOpts = opt.WSOpts;
  so.GrpcOpts = opt.GrpcOpts;
  auto plan = PlanStream(StreamKind::Trojan, addr, so);
  if (!plan) return Unexpected(plan.error());

  BaseParams p;
  p.Name = opt.Name;
  p.Addr = addr;
  p.Type = constant::AdapterType::Trojan;
  p.UDP = opt.UDP;
  p.TFO = opt.TFO;
  p.MPTCP = opt.MPTCP;
  p.Interface = opt.Interface;
  p.RoutingMark = opt.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(opt.IPVersion);
  return std::make_shared<Trojan>(std::move(p), std::move(opt), std::move(*plan),
                                  std::move(ssCipher));
}

}  // namespace veyra::adapter::outbound
