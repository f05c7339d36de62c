/*
 * Turns an outbound's stream settings into a StreamPlan and later applies that plan to
 * connections. PlanStream makes the checks and choices up front and records the layers innermost
 * first, with one TLSStep for each TLS entry; StreamPlanConn walks the same list and wraps a
 * dialed connection layer by layer. A TLS entry directly below WebSocket or gRPC is not run on its
 * own but handed to that layer as configuration, so the order of `Layers` and `TLS` must stay in
 * step. For gRPC, NewGunTransport can also build a transport from the plan, on which StreamGunConn
 * opens calls.
 */
#include "engine/adapter/outbound/stream_options.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "engine/adapter/outbound/http.h"
#include "engine/common/convert/convert.h"
#include "engine/common/errors/gofmt.h"
#include "engine/component/ca/ca.h"
#include "engine/component/http/http.h"

namespace veyra::adapter::outbound {

namespace vmess = transport::vmess;

namespace {

// An address that does not split comes back whole with port 0. A port without leading digits also
// gives 0, and one above 65535 gives 0 instead of wrapping: "a:70000" yields {"a", 0}, not 4464.
std::pair<std::string, std::uint16_t> SplitAddress(const std::string& address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) return {address, 0};
  unsigned v = 0;
  std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), v);
  return {hp->first, static_cast<std::uint16_t>(v > 65535 ? 0 : v)};
}

}  // namespace

Result<StreamPlan> PlanStream(StreamKind kind, const std::string& address, const StreamOptions& o) {
  // A pin text is checked wherever it is given: an ignored bad pin next to skip-cert-verify
  // would check nothing without telling.
  if (!o.Fingerprint.empty()) {
    if (auto r = component::ca::ConvertFingerprint(o.Fingerprint); !r) return Unexpected(r.error());
  }
  StreamPlan plan;
  plan.ClientFingerprint = o.ClientFingerprint;
  auto reality = o.RealityOpts.Parse();
  if (!reality) return Unexpected(reality.error());
  plan.Reality = *reality;
  const bool haveReality = plan.Reality.has_value();

  const auto [host, port] = SplitAddress(address);
  const bool trojan = kind == StreamKind::Trojan;
  const bool vmess = kind == StreamKind::Vmess;
  const bool tls = trojan || o.TLS;
  // The address host stands in for an unset server name; the WebSocket branch may still replace it
  // with a Host header.
  const std::string serverName = o.ServerName.empty() ? host : o.ServerName;
  std::string net = o.Network;
  // A network the kind does not offer falls back to plain TCP rather than failing: Trojan with
  // "h2" and VLESS with "quic" both end up with an empty `net`.
  if (trojan && net != "ws" && net != "grpc") net = "";
  if (!trojan && net != "ws" && net != "http" && net != "h2" && net != "grpc") net = "";

  // Pushes to `Layers` and `TLS` together, which keeps the nth TLS layer matched to the nth
  // TLSStep; StreamPlanConn counts on that. `realityStep` says whether this step may use REALITY,
  // and the flag is set only if the options hold REALITY settings as well.
  auto step = [&](std::string name, std::vector<std::string> alpn, bool pin, bool min12,
                  bool realityStep) {
    plan.Layers.push_back(StreamLayer::TLS);
    plan.TLS.push_back(TLSStep{std::move(name), std::move(alpn), pin ? o.Fingerprint : "", min12,
                               realityStep && haveReality, o.SkipCertVerify});
  };
  // Removes "h2" before putting it in front, so it occurs once: {"http/1.1", "h2"} becomes {"h2",
  // "http/1.1"}, and an empty list becomes {"h2"}.
  auto h2First = [](std::vector<std::string> alpn) {
    alpn.erase(std::remove(alpn.begin(), alpn.end(), "h2"), alpn.end());
    alpn.insert(alpn.begin(), "h2");
    return alpn;
  };

  if (net == "ws") {
    WSSettings ws;
    // Only Trojan puts the configured server name here; the other kinds keep the address host and
    // use the server name for TLS alone.
    ws.Host = trojan && !o.ServerName.empty() ? o.ServerName : host;
    ws.Port = port;
    ws.Path = o.WSOpts.Path;
    for (const auto& [k, v] : o.WSOpts.Headers) {
      if (auto r = CheckHeaderText("ws-opts", k); !r) return Unexpected(r.error());
      if (auto r = CheckHeaderText("ws-opts", v); !r) return Unexpected(r.error());
      // Canonical names let the later lookups of "Host" match a key written as "host". Keys that
      // differ only in case fold into one and the last in map order wins: "Host" sorts before
      // "host", so the value of "host" stays.
      ws.Headers[component::http::CanonicalHeaderKey(k)] = v;
    }
    // The explicit length 3 keeps the NUL in the searched set; a view made from the bare literal
    // would end after CR and LF.
    if (ws.Path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Unexpected(Errorf("ws-opts: invalid path %q", ws.Path));
    if (!trojan) {
      ws.MaxEarlyData = o.WSOpts.MaxEarlyData;
      ws.EarlyDataHeaderName = o.WSOpts.EarlyDataHeaderName;
    }
    // Once, here: dials share these settings and never rewrite them.
    ApplyEarlyDataRule(ws.Path, ws.MaxEarlyData, ws.EarlyDataHeaderName);
    ws.TLS = tls;
    ws.V2rayHttpUpgrade = o.WSOpts.V2rayHttpUpgrade;
    ws.V2rayHttpUpgradeFastOpen = o.WSOpts.V2rayHttpUpgradeFastOpen;
    ws.RandomHostAndUserAgent = kind == StreamKind::Vless && !tls;
    if (tls) {
      std::string name = serverName;
      if (trojan) {
        // Unlike the other kinds, Trojan lets a configured ALPN list replace the "http/1.1"
        // default here.
        step(name, o.ALPN.empty() ? std::vector<std::string>{"http/1.1"} : o.ALPN, true, true,
             false);
      } else {
        // Without an explicit server name, a Host header takes the place of the address host as
        // the TLS name. The lookup relies on the canonical keys stored above.
        if (o.ServerName.empty()) {
          if (auto h = ws.Headers.find("Host"); h != ws.Headers.end()) name = h->second;
        }
        // The configured ALPN list is not used, as the upgrade is an HTTP/1.1 request. VLESS asks
        // for TLS 1.2 at least, VMess does not.
        step(name, {"http/1.1"}, true, !vmess, false);
      }
    }
    plan.Layers.push_back(StreamLayer::WebSocket);
    plan.WS = std::move(ws);
  } else if (net == "http") {
    vmess::HTTPConfig h;
    h.Method = o.HTTPOpts.Method;
    h.Host = host;
    h.Path = o.HTTPOpts.Path;
    if (auto r = CheckHeaderText("http-opts", h.Method); !r) return Unexpected(r.error());
    for (const auto& p : h.Path) {
      if (auto r = CheckHeaderText("http-opts", p); !r) return Unexpected(r.error());
    }
    for (const auto& [k, vs] : o.HTTPOpts.Headers) {
      if (auto r = CheckHeaderText("http-opts", k); !r) return Unexpected(r.error());
      for (const auto& v : vs) {
        if (auto r = CheckHeaderText("http-opts", v); !r) return Unexpected(r.error());
      }
      // Names stay as written here, unlike the WebSocket ones.
      h.Headers[k] = vs;
    }
    plan.HTTP = std::move(h);
    if (tls) step(serverName, o.ALPN, !vmess, false, true);
    plan.Layers.push_back(StreamLayer::HTTPDisguise);
  } else if (net == "h2") {
    vmess::H2Config h;
    h.Hosts = o.HTTP2Opts.Host;
    // Filled in before the loop below, so the H2 layer gets at least one host.
    if (h.Hosts.empty()) h.Hosts = {"www.example.com"};
    h.Path = o.HTTP2Opts.Path;
    for (const auto& x : h.Hosts) {
      if (auto r = CheckHeaderText("h2-opts", x); !r) return Unexpected(r.error());
    }
    if (auto r = CheckHeaderText("h2-opts", h.Path); !r) return Unexpected(r.error());
    plan.H2 = std::move(h);
    // VMess gets TLS under h2 even with its TLS option off, while VLESS then speaks h2 straight
    // over the connection.
    if (tls || vmess) step(serverName, {"h2"}, true, false, true);
    plan.Layers.push_back(StreamLayer::H2);
  } else if (net == "grpc") {
    if (auto r = CheckHeaderText("grpc-opts", o.GrpcOpts.GrpcServiceName); !r)
      return Unexpected(r.error());
    plan.Gun = transport::gun::Config{o.GrpcOpts.GrpcServiceName, serverName, o.ClientFingerprint};
    if (trojan) {
      // gRPC runs over HTTP/2, so Trojan keeps the configured list but moves "h2" to the front;
      // the other kinds leave the list aside and offer "h2" alone.
      step(serverName, h2First(o.ALPN), true, true, true);
    } else if (tls) {
      step(serverName, {"h2"}, false, false, true);
    }
    plan.Layers.push_back(StreamLayer::Gun);
  } else if (trojan) {
    step(serverName, o.ALPN.empty() ? std::vector<std::string>{"h2", "http/1.1"} : o.ALPN, true,
         true, true);
  } else if (tls) {
    step(serverName, o.ALPN, true, false, true);
  }
  // `Layers` may still be empty here (VLESS or VMess with no network and no TLS); StreamPlanConn
  // then hands the connection back as it came.
  return plan;
}

namespace {

// Joins the values of one step with those that hold for the whole plan. REALITY settings are
// copied only for a step marked for them, so the step under WebSocket goes without even if the
// plan has some.
vmess::TLSConfig ToTLSConfig(const TLSStep& s, const StreamPlan& plan) {
  vmess::TLSConfig t;
  t.Host = s.ServerName;
  t.SkipCertVerify = s.SkipCertVerify;
  t.FingerPrint = s.Fingerprint;
  t.ClientFingerprint = plan.ClientFingerprint;
  t.NextProtos = s.ALPN;
  t.MinVersionTLS12 = s.MinTLS12;
  if (s.Reality) t.Reality = plan.Reality;
  return t;
}

}  // namespace

// Each wrapper takes ownership of `c` and returns the outer stream that replaces it, so the caller
// has nothing left to close after a failure. `ctx` reaches the TLS and WebSocket steps only.
Task<Result<constant::StreamPtr>> StreamPlanConn(const context::Context& ctx, constant::StreamPtr c,
                                                 const StreamPlan& plan) {
  // Counts the TLS layers passed so far, whether run or deferred, so a WebSocket or gRPC layer
  // finds the step below it at `tlsIndex - 1`.
  std::size_t tlsIndex = 0;
  for (std::size_t i = 0; i < plan.Layers.size(); ++i) {
    switch (plan.Layers[i]) {
      case StreamLayer::TLS: {
        const TLSStep& step = plan.TLS.at(tlsIndex++);
        // The WebSocket layer runs its own TLS step under the upgrade.
        if (i + 1 < plan.Layers.size() && plan.Layers[i + 1] == StreamLayer::WebSocket && plan.WS &&
            plan.WS->TLS)
          break;
        // The gRPC transport runs it in its dial, where the "h2" choice is checked.
        if (i + 1 < plan.Layers.size() && plan.Layers[i + 1] == StreamLayer::Gun) break;
        auto t = co_await vmess::StreamTLSConn(ctx, std::move(c), ToTLSConfig(step, plan));
        if (!t) co_return Unexpected(t.error());
        c = std::move(*t);
        break;
      }
      case StreamLayer::WebSocket: {
        const WSSettings& ws = *plan.WS;
        vmess::WebsocketConfig w;
        w.Host = ws.Host;
        w.Port = std::to_string(ws.Port);
        w.Path = ws.Path;
        for (const auto& [k, v] : ws.Headers) w.Headers[k] = {v};
        if (ws.RandomHostAndUserAgent) {
          // Drawn per connection, as a browser's requests would differ.
          if (!w.Headers.count("Host")) w.Headers["Host"] = {convert::RandHost()};
          convert::SetUserAgent(w.Headers);
        }
        w.TLS = ws.TLS;
        // This is the step that the TLS case left to the WebSocket layer.
        if (ws.TLS && i > 0 && plan.Layers[i - 1] == StreamLayer::TLS)
          w.TLSConfig = ToTLSConfig(plan.TLS.at(tlsIndex - 1), plan);
        w.MaxEarlyData = ws.MaxEarlyData;
        w.EarlyDataHeaderName = ws.EarlyDataHeaderName;
        w.ClientFingerprint = plan.ClientFingerprint;
        w.V2rayHttpUpgrade = ws.V2rayHttpUpgrade;
        w.V2rayHttpUpgradeFastOpen = ws.V2rayHttpUpgradeFastOpen;
        auto r = co_await vmess::StreamWebsocketConn(ctx, std::move(c), w);
        if (!r) co_return Unexpected(r.error());
        c = std::move(*r);
        break;
      }
      case StreamLayer::HTTPDisguise:
        c = vmess::StreamHTTPConn(std::move(c), *plan.HTTP);
        break;
      case StreamLayer::H2: {
        auto r = vmess::StreamH2Conn(std::move(c), *plan.H2);
        if (!r) co_return Unexpected(r.error());
        c = std::move(*r);
        break;
      }
      case StreamLayer::Gun: {
        std::optional<vmess::TLSConfig> tls;
        if (i > 0 && plan.Layers[i - 1] == StreamLayer::TLS)
          tls = ToTLSConfig(plan.TLS.at(tlsIndex - 1), plan);
        std::optional<vmess::RealityConfig> reality;
        // Copied out before `tls` is moved into the call below. Both optionals stay empty for a
        // plan without TLS.
        if (tls) reality = tls->Reality;
        c = transport::gun::StreamGunWithConn(std::move(c), std::move(tls), *plan.Gun, reality);
        break;
      }
    }
  }
  co_return c;
}

std::shared_ptr<transport::gun::TransportWrap> NewGunTransport(const StreamPlan& plan,
                                                               transport::gun::DialFunc dial) {
  if (!plan.Gun) return nullptr;
  std::optional<vmess::TLSConfig> tls;
  // A gRPC plan has at most one TLS step, so the last entry is the one that belongs to this
  // transport.
  if (!plan.TLS.empty()) tls = ToTLSConfig(plan.TLS.back(), plan);
  std::optional<vmess::RealityConfig> reality;
  if (tls) reality = tls->Reality;
  return transport::gun::NewHTTP2Client(std::move(dial), std::move(tls), plan.ClientFingerprint,
                                        std::move(reality));
}

constant::StreamPtr StreamGunConn(const StreamPlan& plan,
                                  std::shared_ptr<transport::gun::TransportWrap> t) {
  // `*plan.Gun` needs a plan with a gRPC layer. NewGunTransport returns null for other plans, so a
  // caller holding a non-null transport made from the same plan meets this.
  return transport::gun::StreamGunWithTransport(std::move(t), *plan.Gun);
}

}  // namespace veyra::adapter::outbound
