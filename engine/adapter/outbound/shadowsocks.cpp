/*
 * Carries TCP and UDP traffic through a Shadowsocks server, optionally behind a disguise layer.
 * NewShadowSocks checks the options once and picks the plug-in; the finished adapter then serves
 * each dial from that fixed state. A stream is dialled to the server, wrapped in the disguise, and
 * then in the cipher, which also carries the destination. Packets go either over a UDP socket to
 * the server or, with UDP over TCP on, through such a stream dialled to a special destination.
 */
#include "engine/adapter/outbound/shadowsocks.h"

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/transport/simple-obfs/http.h"
#include "engine/transport/shadowtls/shadowtls.h"
#include "engine/transport/simple-obfs/tls.h"
#include "engine/transport/uot/uot.h"
#include "engine/transport/v2ray-plugin/v2ray_plugin.h"

namespace veyra::adapter::outbound {

namespace dialer = component::dialer;
namespace resolver = component::resolver;
namespace method = transport::shadowsocks::method;
namespace socks5 = transport::socks5;
namespace uot = transport::uot;
namespace simpleobfs = transport::simpleobfs;
namespace v2rayplugin = transport::v2rayplugin;

namespace {

// The option decoder of plug-in records: exact keys, else case-insensitive; weak typing.
const structure::Decoder& PluginDecoder() {
  // Created on first use and shared from then on; the language makes that first initialization
  // thread-safe.
  static const structure::Decoder d({.TagKey = "obfs", .WeakTyping = true});
  return d;
}

// Decodes into a copy of the caller's preset and returns it. Missing options are treated as an
// empty object, so they go through the same decoder as given ones.
template <class R>
Result<R> DecodePlugin(const std::optional<nlohmann::ordered_json>& opts, R preset) {
  static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::object();
  if (auto r = PluginDecoder().Decode(opts ? *opts : kEmpty, preset); !r)
    return Unexpected(r.error());
  return preset;
}

}  // namespace

Result<void> CheckPluginHeaderText(std::string_view key, std::string_view value) {
  // The length 3 is needed: without it the view would stop at the NUL and search for CR and LF
  // only. Any of these inside a header text could break up the line it is written to.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return Unexpected(Errorf("%s holds CR, LF or NUL", key));
  return {};
}

Result<simpleObfsOption> DecodeSimpleObfsOption(const std::optional<nlohmann::ordered_json>& opts) {
  return DecodePlugin(opts, simpleObfsOption{});
}

// obfsMode_ decides which optional is filled: tls and http use obfs, websocket uses v2ray, and
// shadow-tls and restls use the one of their name. StreamConnContext dereferences them without a
// check, so mode and optional must be passed as a matching pair.
ShadowSocks::ShadowSocks(BaseParams p, method::MethodPtr m, ShadowSocksOption option,
                         std::string obfsMode, std::optional<simpleObfsOption> obfs,
                         std::optional<v2rayObfsOption> v2ray,
                         std::optional<shadowTLSOption> shadowTLS,
                         std::optional<transport::restls::ClientConfig> restls)
    : Base(std::move(p)),
      method_(std::move(m)),
      option_(std::move(option)),
      obfsMode_(std::move(obfsMode)),
      obfsOption_(std::move(obfs)),
      v2rayOption_(std::move(v2ray)),
      shadowTLSOption_(std::move(shadowTLS)),
      restlsConfig_(std::move(restls)) {}

// Takes over the connection and builds the layers from the outside in: first the disguise, then
// the cipher with the destination. With an empty obfsMode_ the cipher sits directly on the
// connection.
Task<Result<ConnPtr>> ShadowSocks::StreamConnContext(const context::Context& ctx, ConnPtr conn,
                                                     const MetadataPtr& m) {
  constant::StreamPtr c = std::move(conn);
  if (obfsMode_ == "tls") {
    c = simpleobfs::NewTLSObfs(std::move(c), obfsOption_->Host);
  } else if (obfsMode_ == "http") {
    c = simpleobfs::NewHTTPObfs(std::move(c), obfsOption_->Host, std::to_string(option_.Port));
  } else if (obfsMode_ == "websocket") {
    v2rayplugin::Option o;
    o.Host = v2rayOption_->Host;
    o.Path = v2rayOption_->Path;
    o.Headers = v2rayOption_->Headers;
    o.TLS = v2rayOption_->TLS;
    o.SkipCertVerify = v2rayOption_->SkipCertVerify;
    o.Fingerprint = v2rayOption_->Fingerprint;
    o.Mux = v2rayOption_->Mux;
    o.V2rayHttpUpgrade = v2rayOption_->V2rayHttpUpgrade;
    o.V2rayHttpUpgradeFastOpen = v2rayOption_->V2rayHttpUpgradeFastOpen;
    // The websocket, shadow-tls and restls layers do their setup here and can fail the dial,
    // whereas the two simple ones above are plain wrappers that return at once.
    auto ws = co_await v2rayplugin::NewV2rayObfs(ctx, std::move(c), o);
    if (!ws) co_return Unexpected(Errorf("%s connect error: %w", addr_, ws.error()));
    c = std::move(*ws);
  } else if (obfsMode_ == "shadow-tls") {
    transport::shadowtls::ShadowTLSOption o;
    o.Password = shadowTLSOption_->Password;
    o.Host = shadowTLSOption_->Host;
    o.Fingerprint = shadowTLSOption_->Fingerprint;
    // The client fingerprint comes from the main options, not from the plug-in's own.
    o.ClientFingerprint = option_.ClientFingerprint;
    o.SkipCertVerify = shadowTLSOption_->SkipCertVerify;
    o.Version = shadowTLSOption_->Version;
    auto s = co_await transport::shadowtls::NewShadowTLS(ctx, std::move(c), o);
    if (!s) co_return Unexpected(s.error());
    c = std::move(*s);
  } else if (obfsMode_ == "restls") {
    // The configuration was built and checked at construction, so each dial only reuses it.
    auto r = co_await transport::restls::NewRestls(ctx, std::move(c), *restlsConfig_);
    if (!r) co_return Unexpected(Errorf("%s (restls) connect error: %w", addr_, r.error()));
    c = std::move(*r);
  }
  socks5::Addr dest;
  // With UDP over TCP the header does not name the real target but a special host, chosen by
  // protocol version, with port 0. The real target is given later by ListenPacketOnStreamConn or
  // with the packets.
  if (m->NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    dest = socks5::ParseAddr(Sprintf("%s:0", uot::RequestDestination(option_.UDPOverTCPVersion)));
  } else {
    // A host name wins over a resolved IP, which leaves the lookup to the server. The <nil> text
    // stands in when neither is known.
    std::string host = !m->Host.empty()
                           ? m->Host
                           : (m->DstIP.IsValid() ? m->DstIP.String() : std::string("<nil>"));
    dest = socks5::ParseAddr(netip::JoinHostPort(host, std::to_string(m->DstPort)));
  }
  // The stream is owned here by now, so it is closed before the error goes back.
  if (dest.empty()) {
    c->Close();
    co_return Unexpected(Errorf("ss %s: invalid destination %s", addr_, m->RemoteAddress()));
  }
  constant::StreamPtr s;
  // After a disguise the request header goes with the first data, never alone.
  if (obfsMode_ == "shadow-tls" || obfsMode_ == "restls" || net::NeedHandshake(c.get())) {
    // This does not wait and has no error to report yet; a problem can only surface once the
    // stream is used. DialConn below is awaited and may fail the dial.
    s = method_->DialEarlyConn(std::move(c), std::move(dest));
  } else {
    auto r = co_await method_->DialConn(std::move(c), std::move(dest));
    if (!r) co_return Unexpected(r.error());
    s = std::move(*r);
  }
  co_return NewConn(std::move(s), *this);
}

// The dialer lives in this coroutine's frame and is passed on by reference. Awaiting the inner
// task here, instead of handing it back, keeps the dialer alive until the dial is over.
Task<Result<ConnPtr>> ShadowSocks::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                               const DialOptions& opts) {
  auto d = dialer::NewDialer(GetDialOptions(opts));
  co_return co_await DialContextWithDialer(ctx, d, m);
}

// Same path with a dialer from the caller, who must keep it alive until the task completes.
// ListenPacketWithDialer uses it for its stream as well.
Task<Result<ConnPtr>> ShadowSocks::DialContextWithDialer(const context::Context& ctx,
                                                         constant::Dialer& d,
                                                         const MetadataPtr& m) {
  auto c = co_await DialServer(ctx, d, option_.DialerProxy, addr_);
  if (!c) co_return Unexpected(c.error());
  // StreamConnContext closes the stream itself when it fails.
  co_return co_await StreamConnContext(ctx, std::move(*c), m);
}

Task<Result<PacketConnPtr>> ShadowSocks::ListenPacketContext(const context::Context& ctx,
                                                             const MetadataPtr& m,
                                                             const DialOptions& opts) {
  auto d = dialer::NewDialer(GetDialOptions(opts));
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

// Opens either a stream that carries the packets or a UDP socket to the server, depending on
// UDPOverTCP.
Task<Result<PacketConnPtr>> ShadowSocks::ListenPacketWithDialer(const context::Context& ctx,
                                                                constant::Dialer& d,
                                                                const MetadataPtr& m) {
  if (option_.UDPOverTCP) {
    // The metadata must say UDP at this point, because StreamConnContext picks the special
    // destination only then; otherwise the stream would lead straight to the target.
    auto c = co_await DialContextWithDialer(ctx, d, m);
    if (!c) co_return Unexpected(c.error());
    co_return co_await ListenPacketOnStreamConn(ctx, std::move(*c), m);
  }
  auto pc = co_await ListenServerPacket(ctx, d, option_.DialerProxy, addr_, prefer_);
  if (!pc) co_return Unexpected(pc.error());
  // The cipher layer is given the server's address along with the socket, since the destinations
  // callers pass to it are the final targets and not the server.
  auto wrapped = method_->DialPacketConn(std::move(pc->conn), constant::MakeUDPAddr(pc->server));
  co_return NewPacketConn(std::move(wrapped), *this);
}

// Turns an established stream into a packet connection. It owns c from the start, so the error
// paths close it before returning.
Task<Result<PacketConnPtr>> ShadowSocks::ListenPacketOnStreamConn(const context::Context& ctx,
                                                                  ConnPtr c, const MetadataPtr& m) {
  // ListenPacketWithDialer has already checked this; the test is for callers that bring their own
  // stream.
  if (!option_.UDPOverTCP) {
    c->Close();
    co_return Unexpected(ErrNoSupport());
  }
  // The packet layer needs an IP, so a bare host name is resolved on this side. The cause of a
  // failed lookup is replaced by a fixed text.
  if (!m->Resolved()) {
    auto ip = co_await resolver::ResolveIPWithResolver(ctx, m->Host, resolver::DefaultResolver());
    if (!ip) {
      c->Close();
      co_return Unexpected(Error::New("can't resolve ip"));
    }
    // Writes into the metadata shared with the caller, who sees the resolved address afterwards.
    // It must happen before AddrPort is read for the request below.
    m->DstIP = *ip;
  }
  // Only the newer version opens with a request naming the target; for the legacy one it stays
  // empty.
  std::optional<uot::Request> request;
  if (option_.UDPOverTCPVersion == uot::kVersion)
    request = uot::Request{false, socks5::AddrFromStdAddrPort(m->AddrPort())};
  PacketConnPtr pc = std::make_unique<uot::Conn>(std::move(c), false, std::move(request));
  // Unlike on the UDP path, all packets share one stream here, so the connection gets the
  // thread-safe wrapper before it is tied to this adapter.
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), *this);
}

// Adds the one field that Base does not fill from this adapter's options.
constant::ProxyInfo ShadowSocks::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Validates everything that can be checked without a network, in the order cipher, plug-in, UDP
// over TCP version. The first problem is returned with the server address in front, and no adapter
// is created.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
  auto m = method::CreateMethod(option.Cipher, option.Password);
  if (!m)
    return Unexpected(
        Errorf("ss %s cipher: %s initialize error: %w", addr, option.Cipher, m.error()));

  // At most one of these optionals is filled, by the branch that also sets obfsMode. Without a
  // plug-in all stay empty and streams go out undisguised.
  std::string obfsMode;
  std::optional<simpleObfsOption> obfs;
  std::optional<v2rayObfsOption> v2ray;
  std::optional<shadowTLSOption> shadowTLS;
  std::optional<transport::restls::ClientConfig> restls;
  if (option.Plugin == "obfs") {
    auto o = DecodeSimpleObfsOption(option.PluginOpts);
    if (!o) return Unexpected(Errorf("ss %s initialize obfs error: %w", addr, o.error()));
    // Checked here because StreamConnContext compares the mode only against known names and would
    // silently skip the disguise for another one.
    if (o->Mode != "tls" && o->Mode != "http")
      return Unexpected(Errorf("ss %s obfs mode error: %s", addr, o->Mode));
    if (auto v = CheckPluginHeaderText("host", o->Host); !v)
      return Unexpected(Errorf("ss %s obfs %w", addr, v.error()));
    obfsMode = o->Mode;
    obfs = std::move(*o);
  } else if (option.Plugin == "v2ray-plugin") {
    auto o = DecodePlugin(option.PluginOpts, v2rayObfsOption{});
    if (!o) return Unexpected(Errorf("ss %s initialize v2ray-plugin error: %w", addr, o.error()));
    if (o->Mode != "websocket")
      return Unexpected(Errorf("ss %s obfs mode error: %s", addr, o->Mode));
    // The pairs hold views into o, so this loop has to run before o is moved into v2ray.
    for (auto [key, value] : {std::pair<std::string, std::string_view>{"host", o->Host},
                              std::pair<std::string, std::string_view>{"path", o->Path}}) {
      if (auto v = CheckPluginHeaderText(key, value); !v)
        return Unexpected(Errorf("ss %s v2ray-plugin %w", addr, v.error()));
    }
    // The value is looked at only if the name passed, so one error is reported per header. A line
    // break in the value of X on server h, port 8388, gives: ss h:8388 v2ray-plugin headers.X
    // holds CR, LF or NUL.
    for (const auto& [name, value] : o->Headers) {
      auto v = CheckPluginHeaderText("headers." + name, name);
      if (v) v = CheckPluginHeaderText("headers." + name, value);
      if (!v) return Unexpected(Errorf("ss %s v2ray-plugin %w", addr, v.error()));
    }
    obfsMode = "websocket";
    // Both settings concern certificate checks, so without TLS they are reset and not passed on.
    if (!o->TLS) {
      o->SkipCertVerify = false;
      o->Fingerprint.clear();
    }
    v2ray = std::move(*o);
  } else if (option.Plugin == "shadow-tls") {
    auto o = DecodePlugin(option.PluginOpts, shadowTLSOption{});
    if (!o)
      return Unexpected(Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, o.error()));
    obfsMode = "shadow-tls";
    shadowTLS = std::move(*o);
  } else if (option.Plugin == "restls") {
    auto o = DecodePlugin(option.PluginOpts, restlsOption{});
    if (!o) return Unexpected(Errorf("ss %s initialize restls-plugin error: %w", addr, o.error()));
    // Building the configuration now lets a bad password, version hint or script setting stop
    // construction instead of each later dial.
    auto cfg = transport::restls::NewClientConfig(o->Host, o->Password, o->VersionHint,
                                                  o->RestlsScript, option.ClientFingerprint);
    if (!cfg)
      return Unexpected(Errorf("ss %s initialize restls-plugin error: %w", addr, cfg.error()));
    obfsMode = "restls";
    restls = std::move(*cfg);
  }

  // A copy, because the version default is written into it while the caller's options stay
  // untouched.
  ShadowSocksOption opt = option;
  // Zero means not set and becomes the legacy version before the check below, so it passes. Any
  // value other than the two known ones is refused, which lets the later code tell the versions
  // apart with one comparison.
  if (opt.UDPOverTCPVersion == 0) opt.UDPOverTCPVersion = uot::kLegacyVersion;
  if (opt.UDPOverTCPVersion != uot::kLegacyVersion && opt.UDPOverTCPVersion != uot::kVersion)
    return Unexpected(
        Errorf("ss %s unknown udp over tcp protocol version: %d", addr, opt.UDPOverTCPVersion));

  BaseParams p;
  p.Name = option.Name;
  p.Addr = addr;
  p.Type = constant::AdapterType::Shadowsocks;
  p.UDP = option.UDP;
  p.TFO = option.TFO;
  p.MPTCP = option.MPTCP;
  p.Interface = option.Interface;
  p.RoutingMark = option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(option.IPVersion);
  return std::make_shared<ShadowSocks>(std::move(p), std::move(*m), std::move(opt),
                                       std::move(obfsMode), std::move(obfs), std::move(v2ray),
                                       std::move(shadowTLS), std::move(restls));
}

}  // namespace veyra::adapter::outbound
