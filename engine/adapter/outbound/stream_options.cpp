#include "engine/adapter/outbound/stream_options.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "engine/adapter/outbound/http.h"
#include "engine/common/errors/gofmt.h"
#include "engine/component/ca/ca.h"
#include "engine/component/http/http.h"

namespace veyra::adapter::outbound {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping; false on a broken escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int a = Hex(in[i + 1]), b = Hex(in[i + 2]);
      if (a < 0 || b < 0) return false;
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

std::string Escape(std::string_view in) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::pair<std::string, std::uint16_t> SplitAddress(const std::string& address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) return {address, 0};
  unsigned v = 0;
  std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), v);
  return {hp->first, static_cast<std::uint16_t>(v > 65535 ? 0 : v)};
}

}  // namespace

void ApplyEarlyDataRule(std::string& path, int& maxEarlyData, std::string& headerName) {
  auto q = path.find('?');
  if (q == std::string::npos) return;
  std::string_view query(path.data() + q + 1, path.size() - q - 1);
  auto hash = query.find('#');
  std::string fragment;
  if (hash != std::string_view::npos) {
    fragment = std::string(query.substr(hash));
    query = query.substr(0, hash);
  }
  std::multimap<std::string, std::string> values;  // ascending keys, values in order
  std::optional<std::string> ed;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k, v;
    if (!Unescape(pair.substr(0, eq), k)) return;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), v)) return;
    if (k == "ed" && !ed) ed = v;
    values.emplace(std::move(k), std::move(v));
  }
  if (!ed || ed->empty()) return;
  int n = 0;
  auto [p, ec] = std::from_chars(ed->data(), ed->data() + ed->size(), n);
  if (ec != std::errc() || p != ed->data() + ed->size()) return;
  maxEarlyData = n;
  headerName = "Sec-WebSocket-Protocol";
  values.erase("ed");
  std::string rest;
  for (const auto& [k, v] : values) {
    if (!rest.empty()) rest += '&';
    rest += Escape(k) + "=" + Escape(v);
  }
  path = path.substr(0, q) + (rest.empty() ? "" : "?" + rest) + fragment;
}

Result<void> CheckClientHello(const std::string& name, bool reality) {
  static constexpr std::string_view kProfiles[] = {"chrome",
                                                   "chrome_psk",
                                                   "chrome_psk_shuffle",
                                                   "chrome_padding_psk_shuffle",
                                                   "chrome_pq",
                                                   "chrome_pq_psk",
                                                   "firefox",
                                                   "safari",
                                                   "ios",
                                                   "android",
                                                   "edge",
                                                   "360",
                                                   "qq",
                                                   "randomized",
                                                   "random"};
  const bool known =
      std::find(std::begin(kProfiles), std::end(kProfiles), name) != std::end(kProfiles);
  if (known) return Unexpected(Errorf("client fingerprint %s is not available yet", name));
  if (reality) {
    if (!name.empty()) return Unexpected(Error::New("unknown client fingerprint"));
    return Unexpected(
        Error::New("REALITY needs a client fingerprint, please set a client-fingerprint"));
  }
  return {};
}

Result<StreamPlan> PlanStream(StreamKind kind, const std::string& address, const StreamOptions& o) {
  // A pin text is checked wherever it is given: an ignored bad pin next to skip-cert-verify
  // would check nothing without telling.
  if (!o.Fingerprint.empty()) {
    if (auto r = component::ca::ConvertFingerprint(o.Fingerprint); !r) return Unexpected(r.error());
  }
  StreamPlan plan;
  auto reality = o.RealityOpts.Parse();
  if (!reality) return Unexpected(reality.error());
  plan.Reality = *reality;
  const bool haveReality = plan.Reality.has_value();

  const auto [host, port] = SplitAddress(address);
  const bool trojan = kind == StreamKind::Trojan;
  const bool vmess = kind == StreamKind::Vmess;
  const bool tls = trojan || o.TLS;
  const std::string serverName = o.ServerName.empty() ? host : o.ServerName;
  std::string net = o.Network;
  if (trojan && net != "ws" && net != "grpc") net = "";
  if (!trojan && net != "ws" && net != "http" && net != "h2" && net != "grpc") net = "";

  auto step = [&](std::string name, std::vector<std::string> alpn, bool pin, bool min12,
                  bool realityStep) {
    plan.Layers.push_back(StreamLayer::TLS);
    plan.TLS.push_back(TLSStep{std::move(name), std::move(alpn), pin ? o.Fingerprint : "", min12,
                               realityStep && haveReality, o.SkipCertVerify});
  };
  auto h2First = [](std::vector<std::string> alpn) {
    alpn.erase(std::remove(alpn.begin(), alpn.end(), "h2"), alpn.end());
    alpn.insert(alpn.begin(), "h2");
    return alpn;
  };

  if (net == "ws") {
    WSSettings ws;
    ws.Host = trojan && !o.ServerName.empty() ? o.ServerName : host;
    ws.Port = port;
    ws.Path = o.WSOpts.Path;
    for (const auto& [k, v] : o.WSOpts.Headers) {
      if (auto r = CheckHeaderText("ws-opts", k); !r) return Unexpected(r.error());
      if (auto r = CheckHeaderText("ws-opts", v); !r) return Unexpected(r.error());
      ws.Headers[component::http::CanonicalHeaderKey(k)] = v;
    }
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
    if (tls) {
      std::string name = serverName;
      if (trojan) {
        step(name, o.ALPN.empty() ? std::vector<std::string>{"http/1.1"} : o.ALPN, true, true,
             false);
      } else {
        if (o.ServerName.empty()) {
          if (auto h = ws.Headers.find("Host"); h != ws.Headers.end()) name = h->second;
        }
        step(name, {"http/1.1"}, true, !vmess, false);
      }
    }
    plan.Layers.push_back(StreamLayer::WebSocket);
    plan.WS = std::move(ws);
  } else if (net == "http") {
    if (tls) step(serverName, o.ALPN, !vmess, false, true);
    plan.Layers.push_back(StreamLayer::HTTPDisguise);
  } else if (net == "h2") {
    if (tls || vmess) step(serverName, {"h2"}, true, false, true);
    plan.Layers.push_back(StreamLayer::H2);
  } else if (net == "grpc") {
    if (trojan) {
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
  return plan;
}

}  // namespace veyra::adapter::outbound
