// The "/configs" resource: the running general settings, a full reload, and settings changed
// in place.
#include <cstdlib>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/netip/netip.h"
#include "engine/common/structure/structure.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/config/config.h"
#include "engine/constant/path.h"
#include "engine/hub/executor.h"
#include "engine/hub/route/router.h"
#include "engine/listener/manager/manager.h"
#include "engine/log/log.h"
#include "engine/tunnel/mode.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::hub::route {

namespace {

// Written in place of secrets on the way out and recognised by patchConfigs on the way in, so both
// directions must use the same text.
constexpr const char* kMask = "***";

// An empty string stays empty, so a reader can still tell an unset secret from a hidden one.
// Arrays are masked element by element.
void maskText(Json& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) v = kMask;
  if (v.is_array())
    for (auto& e : v) maskText(e);
}

// "user:password" entries keep the user name only; a map of user to password keeps its keys.
void maskUsers(Json& v) {
  // In the map form the user names are the keys, so masking the values is enough.
  if (v.is_object()) {
    for (auto& e : v) maskText(e);
    return;
  }
  if (!v.is_array()) return;
  for (auto& e : v) {
    if (!e.is_string()) continue;
    const auto& s = e.get_ref<const std::string&>();
    auto colon = s.find(':');
    // The colon is kept: "bob:pw" becomes "bob:***". An entry without a colon is left as it is.
    if (colon != std::string::npos) e = s.substr(0, colon + 1) + kMask;
  }
}

// Goes by key name at any depth: a listed key has its value masked on the spot, and other values
// are searched further. A new setting that holds a secret needs its key added here.
void maskTree(Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      if (k == "password" || k == "private-key" || k == "token" || k == "ss-config" ||
          k == "vmess-config" || k == "secret" || k == "uuid")
        maskText(it.value());
      else if (k == "authentication" || k == "users")
        maskUsers(it.value());
      else
        maskTree(it.value());
    }
  } else if (j.is_array()) {
    for (auto& e : j) maskTree(e);
  }
}

Response getConfigs() {
  auto general = executor::GetGeneral();
  // The marshalled form is dumped and parsed again to get the Json type that MaskedGeneral takes.
  auto j = config::MarshalGeneralJSON(general);
  if (!j) return ErrorResponse(500, j.error().Message());
  return JSONResponse(MaskedGeneral(Json::parse(j->dump())));
}

// Loads a whole configuration from the request's "payload" text or, when that is missing or empty,
// from a file. Parsing is complete before the executor is called, so a configuration that fails to
// parse leaves the running one in place.
constant::Task<Response> updateConfigs(Request& req) {
  // With exceptions turned off, malformed JSON gives a discarded value, which the next line tests.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) co_return ErrorResponse(400, "Body invalid");
  std::string path, payload;
  if (body.contains("path")) {
    if (!body["path"].is_string()) co_return ErrorResponse(400, "Body invalid");
    path = body["path"].get<std::string>();
  }
  if (body.contains("payload")) {
    if (!body["payload"].is_string()) co_return ErrorResponse(400, "Body invalid");
    payload = body["payload"].get<std::string>();
  }
  Result<config::ConfigPtr> cfg = nullptr;
  if (!payload.empty()) {
    cfg = config::Parse(payload);
  } else {
    // Neither payload nor path means a reload of the current configuration file.
    if (path.empty()) path = constant::Resolve(constant::ConfigFile());
    if (path.empty() || path.front() != '/')
      co_return ErrorResponse(400, "path is not a absolute path");
    // Setting the environment variable to any value, even an empty one, turns this test off. The
    // default file from above is tested too.
    if (!constant::IsSafePath(path) && std::getenv("SKIP_SAFE_PATH_CHECK") == nullptr)
      co_return ErrorResponse(400,
                              "path is not subpath of home directory: " + path);
    cfg = executor::ParseWithPath(path);
  }
  if (!cfg) co_return ErrorResponse(400, cfg.error().Message());
  co_await executor::ApplyConfig(std::move(*cfg));
  co_return NoContent();
}

// A number written with a fraction, such as 80.0, is a float to the parser and is refused.
bool isInt(const Json& j) { return j.is_number_integer(); }

// One bad element rejects the whole list. An empty array is valid and gives an empty list, which
// differs from the nullopt of a bad one.
std::optional<std::vector<netip::Prefix>> prefixes(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<netip::Prefix> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    auto p = netip::Prefix::Parse(e.get<std::string>());
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  return out;
}

// Works in two halves: the first validates the body and builds the typed values, the second pushes
// them into the running parts. A new key needs its check in the first half, because the get calls
// of the second throw on a wrong type.
constant::Task<Response> patchConfigs(Request& req) {
  const Response bad = ErrorResponse(400, "Body invalid");
  Json b = Json::parse(req.body, nullptr, false);
  if (b.is_discarded() || !b.is_object()) co_return bad;
  // Every key is checked before anything changes.
  for (const char* k : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"})
    if (b.contains(k) && !isInt(b[k])) co_return bad;
  for (const char* k : {"ss-config", "vmess-config", "tcptun-config", "udptun-config",
                        "bind-address", "interface-name"})
    if (b.contains(k) && !b[k].is_string()) co_return bad;
  for (const char* k : {"allow-lan", "ipv6", "sniffing", "tcp-concurrent"})
    if (b.contains(k) && !b[k].is_boolean()) co_return bad;
  // Holds an entry only for a key that was sent, so the second half can tell an empty list, which
  // is applied, from an absent one.
  std::map<std::string, std::vector<netip::Prefix>> lists;
  for (const char* k : {"skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips"}) {
    if (!b.contains(k)) continue;
    auto p = prefixes(b[k]);
    if (!p) co_return bad;
    lists[k] = std::move(*p);
  }
  std::optional<tunnel::TunnelMode> mode;
  if (b.contains("mode")) {
    if (!b["mode"].is_string()) co_return bad;
    auto m = tunnel::ParseTunnelMode(b["mode"].get<std::string>());
    if (!m) co_return bad;
    mode = *m;
  }
  std::optional<log::LogLevel> level;
  if (b.contains("log-level")) {
    if (!b["log-level"].is_string()) co_return bad;
    auto l = log::ParseLogLevel(b["log-level"].get<std::string>());
    if (!l) co_return bad;
    level = *l;
  }
  for (const char* k : {"tun", "tuic-server"}) {
    if (!b.contains(k)) continue;
    if (!b[k].is_object()) co_return bad;
    if (b[k].contains("enable") && !b[k]["enable"].is_boolean()) co_return bad;
  }
  // The TUN record the manager was last given (before any, the configuration's, disabled);
  // "enable" is always taken from a "tun" object, and every other key it holds but
  // "inet4-address", so the addresses stay as they run.
  auto lastTun = listener::LastTunConf();
  // A copy, so a decode that fails partway leaves the running record untouched.
  auto tunConf = lastTun ? *lastTun : executor::GetGeneral().Tun;
  if (b.contains("tun")) {
    // "enable" and the addresses are taken out first so that the decoder cannot write them.
    // KeepAbsent leaves fields without a key at their copied values: {"enable": true} changes
    // nothing but Enable, while an empty object disables the TUN.
    auto keys = nlohmann::ordered_json::parse(b["tun"].dump());
    keys.erase("enable");
    keys.erase("inet4-address");
    static const structure::Decoder decoder({.TagKey = "json", .KeepAbsent = true});
    if (!decoder.Decode(keys, tunConf)) co_return bad;
    tunConf.Enable = b["tun"].value("enable", false);
  }

  // The access and bind settings go in ahead of the ReCreate calls below, so listeners built there
  // find the new values.
  if (b.contains("allow-lan")) listener::SetAllowLan(b["allow-lan"].get<bool>());
  if (lists.contains("skip-auth-prefixes"))
    adapter::inbound::SetSkipAuthPrefixes(lists["skip-auth-prefixes"]);
  if (lists.contains("lan-allowed-ips")) adapter::inbound::SetAllowedIPs(lists["lan-allowed-ips"]);
  if (lists.contains("lan-disallowed-ips"))
    adapter::inbound::SetDisAllowedIPs(lists["lan-disallowed-ips"]);
  if (b.contains("bind-address")) listener::SetBindAddress(b["bind-address"].get<std::string>());
  if (b.contains("sniffing")) tunnel::SetSniffing(b["sniffing"].get<bool>());
  if (b.contains("tcp-concurrent")) component::dialer::SetTcpConcurrent(b["tcp-concurrent"].get<bool>());
  if (b.contains("interface-name"))
    component::dialer::SetDefaultInterface(b["interface-name"].get<std::string>());

  constant::Tunnel* tun = tunnel::DefaultTunnel().get();
  // Read once before a listener is recreated, so the fallbacks below are the values from before
  // this request.
  auto ports = listener::GetPorts();
  // With {"port": 7890} the HTTP listener gets 7890 and the other four are given the ports they
  // already have.
  auto port = [&](const char* k, int running) { return b.contains(k) ? b[k].get<int>() : running; };
  listener::ReCreateHTTP(port("port", ports.Port), tun);
  listener::ReCreateSocks(port("socks-port", ports.SocksPort), tun);
  listener::ReCreateRedir(port("redir-port", ports.RedirPort), tun);
  listener::ReCreateTProxy(port("tproxy-port", ports.TProxyPort), tun);
  listener::ReCreateMixed(port("mixed-port", ports.MixedPort), tun);

  // Called without a "tun" object too, in which case it gets the last record unchanged.
  listener::ReCreateTun(tunConf, tun);

  // A masked value sent back ("***") keeps the running one.
  auto text = [&](const char* k, const std::string& running) {
    // An absent key also means the running value, whereas an empty string is passed on as sent.
    if (!b.contains(k)) return running;
    auto v = b[k].get<std::string>();
    return v == kMask ? running : v;
  };
  listener::ReCreateShadowSocks(text("ss-config", ports.ShadowSocksConfig), tun);
  listener::ReCreateVmess(text("vmess-config", ports.VmessConfig), tun);

  auto tuic = listener::LastTuicConf();
  if (b.contains("tuic-server")) {
    // Only "enable" is read from the object; the other fields come from the last TUIC record.
    // Without the key this listener is not touched.
    tuic.Enable = b["tuic-server"].value("enable", false);
    listener::ReCreateTuic(tuic, tun);
  }

  if (mode) tunnel::SetMode(*mode);
  if (level) log::SetLevel(*level);
  // The setter takes the opposite sense: "ipv6": true passes false.
  if (b.contains("ipv6")) component::resolver::SetIPv6Disabled(!b["ipv6"].get<bool>());
  co_return NoContent();
}

}  // namespace

// Works on its own copy, so the caller's value keeps the real secrets.
Json MaskedGeneral(Json general) {
  maskTree(general);
  return general;
}

// Methods not handled on the root fall through to the final 404 instead of getting a 405.
constant::Task<Response> Configs(Request& req, const std::string& rest) {
  if (rest.empty() || rest == "/") {
    if (req.method == "GET") co_return getConfigs();
    if (req.method == "PUT") co_return co_await updateConfigs(req);
    if (req.method == "PATCH") co_return co_await patchConfigs(req);
  }
  if (rest == "/geo" && req.method == "POST") co_return co_await UpdateGeoDatabases(req);
  co_return ErrorResponse(404, "Resource not found");
}

}  // namespace veyra::hub::route
