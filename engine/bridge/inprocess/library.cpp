// libvorne.so: the engine's bridge answering the host through the fourteen C functions of
// vorne.h instead of the app socket. Results and pushed messages are posted to the host's ports.
#include "engine/bridge/inprocess/vorne.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/bridge/bridge.h"
#include "engine/bridge/profile.h"
#include "engine/common/netip/netip.h"
#include "engine/common/runtime/runtime.h"
#include "engine/constant/path.h"
#include "engine/component/resolver/resolver.h"
#include "engine/dns/resolver.h"
#include "engine/dns/system.h"
#include "engine/listener/manager/manager.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::bridge::inprocess {
namespace {

std::atomic<bool (*)(std::int64_t, const char*)> gPost{nullptr};
std::atomic<std::int64_t> gInvokePort{0};
// The app's TUN switch of the last configuration: the device comes from the VPN service's
// descriptor (startTUN), never from an apply.
std::atomic<bool> gTunSwitch{false};
// The descriptor the TUN inbound last started on (0: none).
std::atomic<int> gTunFd{0};
void keepTun();

void post(std::int64_t port, const std::string& text) {
  auto fn = gPost.load();
  if (fn && port != 0) fn(port, text.c_str());
}

char* copyOut(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

std::string textOf(const char* s) { return s ? std::string(s) : std::string(); }

// The update parameters with the TUN switch taken out and remembered. A text that does not
// read is passed on unchanged: the apply reports it.
std::string takeTunSwitch(const std::string& params) {
  Json j = Json::parse(params, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return params;
  auto config = j.find("config");
  if (config == j.end() || !config->is_object()) return params;
  auto tun = config->find("tun");
  if (tun == config->end() || !tun->is_object()) return params;
  auto enable = tun->find("enable");
  if (enable == tun->end() || !enable->is_boolean()) return params;
  gTunSwitch.store(enable->get<bool>());
  *enable = false;
  return Dump(j);
}

constant::Task<void> runAction(Action action, ReplyFn reply) {
  auto run = handleAction(std::move(action), std::move(reply));
  co_await std::move(run);
}

// Runs one action on the engine and waits for its reply (never called on an engine thread).
Json callAction(std::string method, Json data = nullptr) {
  auto reply = std::make_shared<std::promise<Json>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto result = reply->get_future();
  Action a{.id = "", .method = method, .data = std::move(data), .defaultValue = nullptr};
  runtime::SpawnStrand(runAction(std::move(a),
                                 [reply, answered](Json d) {
                                   if (!answered->exchange(true)) reply->set_value(std::move(d));
                                 }),
                       std::move(method));
  return result.get();
}

constant::Task<void> quickStartTask(std::string home, std::string params, std::string state,
                                    std::int64_t port) {
  if (!IsInit()) {
    constant::SetHomeDir(home);
    SetInit(true);
  }
  Action set{.id = "", .method = "setState", .data = Json(std::move(state)), .defaultValue = nullptr};
  co_await runAction(std::move(set), [](Json) {});
  const Json data(takeTunSwitch(params));  // the apply holds a reference to it
  auto apply = handleUpdateConfig(data);
  std::string answer = co_await std::move(apply);
  keepTun();
  post(port, answer);
}

Json accessControlJSON(const std::optional<AccessControl>& ac) {
  if (!ac) return nullptr;
  Json j = Json::object();
  j["enable"] = ac->Enable;
  j["mode"] = ac->Mode;
  j["acceptList"] = ac->AcceptList;
  j["rejectList"] = ac->RejectList;
  j["isFilterSystemApp"] = ac->IsFilterSystemApp;
  return j;
}

std::string vpnOptionsJSON() {
  config::ConfigPtr cfg = CurrentConfig();
  AppState st = CurrentState();
  Json j = Json::object();
  j["enable"] = gTunSwitch.load();
  j["port"] = cfg ? cfg->General->MixedPort : 0;
  j["accessControl"] = accessControlJSON(st.VpnProps.AccessControl);
  j["allowBypass"] = st.VpnProps.AllowBypass;
  j["systemProxy"] = st.VpnProps.SystemProxy;
  j["bypassDomain"] = st.BypassDomain;
  std::string v4, v6, dns;
  Json routes = Json::array();
  if (cfg) {
    const auto& tun = cfg->General->Tun;
    if (!tun.Inet4Address.empty()) {
      const auto& p = tun.Inet4Address.front();
      v4 = p.String();
      // The device's peer: the address after the device's own, where DNS is hijacked.
      auto next = p.addr().Next();
      if (next.IsValid() && p.Contains(next)) dns = next.String();
    }
    if (st.VpnProps.Ipv6 && !tun.Inet6Address.empty()) v6 = tun.Inet6Address.front().String();
    for (const auto& r : tun.RouteAddress) routes.push_back(r.String());
  }
  j["ipv4Address"] = v4;
  j["ipv6Address"] = v6;
  j["routeAddress"] = std::move(routes);
  j["dnsServerAddress"] = dns;
  return Dump(j);
}

std::string startTun(int fd) {
  if (fd <= 0) return "";
  config::ConfigPtr cfg = CurrentConfig();
  if (!cfg) return "";
  listener::config::Tun t = cfg->General->Tun;
  t.Enable = true;
  t.FileDescriptor = fd;
  t.AutoRoute = false;  // the VPN service owns the routes of its device
  listener::ReCreateTun(t, tunnel::DefaultTunnel().get());
  if (!listener::GetTunConf().Enable) {
    gTunFd.store(0);
    return "";
  }
  gTunFd.store(fd);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ms.count());
}

// A listener refresh sets the TUN slot from the configuration, whose switch is off here: the
// inbound on the VPN service's descriptor is started again (kept when it still runs).
void keepTun() {
  if (int fd = gTunFd.load(); fd > 0) (void)startTun(fd);
}

void setSystemServers(const std::string& text) {
  std::vector<dns::NameServer> servers;
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string one = text.substr(start, end - start);
    one.erase(0, one.find_first_not_of(" \t"));
    one.erase(one.find_last_not_of(" \t") + 1);
    if (!one.empty()) {
      // A bare address gets the DNS port; "host:port" stays as given.
      std::string addr = netip::Addr::Parse(one) ? netip::JoinHostPort(one, 53) : one;
      joined += (joined.empty() ? "" : ",") + addr;
      servers.push_back(dns::NameServer{.Net = "udp", .Addr = std::move(addr)});
    }
    start = end + 1;
  }
  if (servers.empty()) {
    dns::InstallSystemResolver();
    log::Infoln("[DNS] system servers: the system's own");
    return;
  }
  auto r = dns::newResolverOver(dns::transform(servers, nullptr));
  component::resolver::SetSystemResolver(dns::AsEngineResolver({r, nullptr, nullptr}));
  log::Infoln("[DNS] system servers: %s", joined);
}

}  // namespace
}  // namespace veyra::bridge::inprocess

namespace in = veyra::bridge::inprocess;
using veyra::bridge::Json;

extern "C" {

void initNativeApiBridge(void* api) {
  auto* native = static_cast<const VorneNativeApi*>(api);
  if (native && native->version >= 1) in::gPost.store(native->post);
  veyra::bridge::InstallEngine();
}

void quickStart(const char* homeDir, const char* updateConfigParams, const char* coreState,
                int64_t port) {
  veyra::runtime::SpawnStrand(
      in::quickStartTask(in::textOf(homeDir), in::textOf(updateConfigParams),
                         in::textOf(coreState), port),
      "quickStart");
}

void invokeAction(const char* action, int64_t port) {
  auto a = veyra::bridge::DecodeAction(in::textOf(action));
  if (!a) {
    in::post(port, "");
    return;
  }
  if (a->method == "updateConfig" && a->data.is_string())
    a->data = in::takeTunSwitch(a->data.get<std::string>());
  std::string id = a->id, method = a->method;
  const bool refreshes = method == "updateConfig" || method == "startListener";
  auto answered = std::make_shared<std::atomic<bool>>(false);
  veyra::bridge::ReplyFn reply = [port, id, method, answered, refreshes](Json data) {
    if (answered->exchange(true)) return;
    if (refreshes) in::keepTun();
    std::string line = veyra::bridge::ResultLine(id, method, data);
    line.pop_back();  // the line feed
    in::post(port, line);
  };
  veyra::runtime::SpawnStrand(in::runAction(std::move(*a), std::move(reply)), "action");
}

void attachMessagePort(int64_t port) {
  if (port == 0) {
    veyra::bridge::SetMessageSink(nullptr);
    return;
  }
  veyra::bridge::SetMessageSink([port](const std::string& message) { in::post(port, message); });
}

// The Linux engine asks the host nothing (no protect, no process look-up): only recorded.
void attachInvokePort(int64_t port) { in::gInvokePort.store(port); }

void startListener(void) {
  (void)in::callAction("startListener");
  in::keepTun();
}

char* getAndroidVpnOptions(void) { return in::copyOut(in::vpnOptionsJSON()); }

char* getCurrentProfileName(void) {
  return in::copyOut(veyra::bridge::CurrentState().CurrentProfileName);
}

char* getTraffic(void) {
  Json reply = in::callAction("getTraffic");
  return in::copyOut(reply.is_string() ? reply.get<std::string>() : std::string());
}

char* startTUN(int fd) { return in::copyOut(in::startTun(fd)); }

void updateDns(const char* servers) { in::setSystemServers(in::textOf(servers)); }

// Answers to requests the Linux engine never makes.
void setFdMap(const char*) {}
void setProcessMap(const char*) {}

void freeCString(char* text) { std::free(text); }

}  // extern "C"
