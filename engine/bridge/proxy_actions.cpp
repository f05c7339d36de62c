// The actions on proxies, groups, providers and geo data: the listing and choice of groups, the
// delay test pool, the external-provider cache, and the country database lookup.
#include <algorithm>
#include <mutex>

#include "engine/adapter/outboundgroup/groupbase.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/provider/provider.h"
#include "engine/bridge/bridge.h"
#include "engine/bridge/decode.h"
#include "engine/bridge/profile.h"
#include "engine/common/net/async_semaphore.h"
#include "engine/common/netip/netip.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/timefmt.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/component/updater/updater.h"
#include "engine/constant/path.h"
#include "engine/context/context.h"
#include "engine/log/log.h"
#include "engine/rules/provider/provider.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::bridge {
namespace {

namespace cp = constant::provider;
using adapter::provider::ProxySetProvider;
using rules::provider::RuleSetProvider;

// How many delay tests may run at once; further ones wait in Acquire.
constexpr std::size_t kDelayTests = 50;
// A longer "timeout" is cut to this: the deadline must stay representable.
constexpr std::int64_t kMaxDelayTimeoutMs = 24LL * 3600 * 1000;

// Built on first use, so the default executor is not asked for during static initialisation.
net::AsyncSemaphore& delayPool() {
  static net::AsyncSemaphore s(runtime::DefaultExecutor(), kDelayTests);
  return s;
}

// The external-provider cache: only "getExternalProviders" replaces it.
struct Cache {
  // Guards only the map. The providers are shared pointers, so one that was looked up outlives a
  // replacement of the cache.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<cp::Provider>> providers;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Null when the last listing had no such name, which includes every name before the first listing.
std::shared_ptr<cp::Provider> cached(const std::string& name) {
  std::lock_guard lock(cache().mu);
  auto it = cache().providers.find(name);
  return it == cache().providers.end() ? nullptr : it->second;
}

// Success is the empty text, so the app tells failure by a non-empty answer.
std::string errorText(const Result<>& r) { return r ? std::string() : r.error().Message(); }

// ---- groups ----

constant::Task<void> getProxies(Action, ReplyFn reply) {
  co_await LockBridge();
  // Created only once the lock is held, so each co_return below gives it back.
  BridgeUnlock unlock;
  // Each proxy's own JSON text, spliced in unchanged.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, proxy] : tunnel::ProxiesWithProviders()) {
    auto j = proxy->MarshalJSON();
    if (!j) {
      // One proxy that cannot be encoded fails the whole listing; a partial object is never sent.
      reply("");
      co_return;
    }
    if (!first) out += ',';
    first = false;
    // Dumping the name as JSON quotes and escapes it: a"b becomes "a\"b", a valid key.
    out += Dump(Json(name));
    out += ':';
    out += *j;
  }
  out += '}';
  // The app gets a string that contains the object's text, not a JSON object.
  reply(std::move(out));
}

// Runs with the bridge lock that changeProxy took and releases it at its end.
constant::Task<void> changeProxyTask(ChangeProxyParams p, ReplyFn reply) {
  BridgeUnlock unlock;
  auto proxies = tunnel::ProxiesWithProviders();
  auto it = proxies.find(p.GroupName);
  if (it == proxies.end()) {
    reply("Not found group");
    co_return;
  }
  auto a = it->second->Adapter();
  // Null for an adapter that does not take a choice. The pointer refers into what a holds, so a
  // must stay in scope across the co_await below.
  auto* group = dynamic_cast<adapter::outboundgroup::SelectAble*>(a.get());
  if (!group) {
    reply("Group is not selectable");
    co_return;
  }
  // An empty proxy name goes through ForceSet, which yields no result to check here, so the answer
  // is the success text.
  if (p.ProxyName.empty()) {
    group->ForceSet("");
    reply("");
    co_return;
  }
  auto set = group->Set(p.ProxyName);
  Result<> r = co_await std::move(set);
  reply(errorText(r));
}

constant::Task<void> changeProxy(Action a, ReplyFn reply) {
  if (!a.data.is_string()) {
    reply(kNotJSONString);
    co_return;
  }
  // The parameters are JSON text inside the JSON string, hence the second decoding.
  auto p = DecodeChangeProxyParams(a.data.get_ref<const std::string&>());
  if (!p) {
    reply(p.error().Message());
    co_return;
  }
  // Taken before the spawn and handed over to the task, so no other holder of the bridge lock can
  // come between this request and its change. The early returns above never touch the lock, and
  // the task must release it on every path.
  co_await LockBridge();
  runtime::SpawnStrand(changeProxyTask(std::move(*p), std::move(reply)), "changeProxy");
}

constant::Task<void> testDelayTask(std::string data, ReplyFn reply) {
  // Waits for one of the pool's places. This happens in the spawned task, so a full pool does not
  // hold up the action that asked.
  auto acquire = delayPool().Acquire();
  bool got = co_await std::move(acquire);
  if (!got) {
    reply("");
    co_return;
  }
  // Declared only after a successful Acquire, so a refused one gives back no place it never had.
  // From here on each exit, a decoding failure included, frees the place.
  struct Release {
    ~Release() { delayPool().Release(); }
  } release;
  auto p = DecodeTestDelayParams(data);
  if (!p) {
    reply("");
    co_return;
  }
  // Keeps the timeout between 0 and 86,400,000 ms: -5 becomes 0 and 100,000,000 is cut to one day.
  // The time starts here, after the pool wait, so queueing does not use it up.
  const std::int64_t ms = std::clamp<std::int64_t>(p->Timeout, 0, kMaxDelayTimeoutMs);
  auto [ctx, cancel] =
      context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(ms));
  Json d = Json::object();
  d["url"] = "";
  d["name"] = p->ProxyName;
  // Stays -1 for an unknown proxy, a failed test and a measured delay of 0.
  d["value"] = -1;
  auto proxies = tunnel::ProxiesWithProviders();
  if (auto it = proxies.find(p->ProxyName); it != proxies.end()) {
    std::string url = p->TestURL.empty() ? adapter::outboundgroup::DefaultTestURL() : p->TestURL;
    d["url"] = url;
    constant::ExpectedStatus any;
    auto test = it->second->URLTest(ctx, url, any);
    Result<std::uint16_t> delay = co_await std::move(test);
    if (delay && *delay != 0) d["value"] = static_cast<int>(*delay);
  }
  reply(Dump(d));
  cancel();
}

constant::Task<void> asyncTestDelay(Action a, ReplyFn reply) {
  if (!a.data.is_string()) {
    reply("");
    co_return;
  }
  // Only the spawn happens here, without the bridge lock; the reply moves into the task and is
  // sent when the test ends.
  runtime::SpawnStrand(testDelayTask(a.data.get<std::string>(), std::move(reply)),
                       "asyncTestDelay");
}

// ---- external providers ----

std::string updateAt(std::chrono::system_clock::time_point t) {
  // The clock's epoch stands for "no update yet" and is written as year 1; without this case the
  // app would be shown a date in 1970.
  return t == std::chrono::system_clock::time_point{} ? std::string("0001-01-01T00:00:00Z")
                                                      : utils::FormatRFC3339Nano(t);
}

std::string vehicleName(cp::VehicleType t) {
  switch (t) {
    case cp::VehicleType::File:
    case cp::VehicleType::HTTP:
    case cp::VehicleType::Compatible:
    case cp::VehicleType::Inline:
      return std::string(cp::ToString(t));
  }
  // Reached by a value outside the four cases, so a new vehicle type reads "Unknown" until it is
  // listed above.
  return "Unknown";
}

// The app's view of a set provider; nullopt for any other kind.
std::optional<Json> externalProvider(const cp::Provider& p) {
  Json j = Json::object();
  // Both branches fill the same seven keys, so the app reads one shape for either kind; a rule
  // provider has a null subscription-info.
  if (const auto* s = dynamic_cast<const ProxySetProvider*>(&p)) {
    j["name"] = s->Name();
    j["type"] = "Proxy";
    j["vehicle-type"] = vehicleName(s->VehicleType());
    j["count"] = s->Count();
    j["path"] = s->Vehicle()->Path();
    j["update-at"] = updateAt(s->Fetcher()->UpdatedAt());
    if (auto info = s->GetSubscriptionInfo())
      j["subscription-info"] = *info;
    else
      j["subscription-info"] = nullptr;
    return j;
  }
  if (const auto* r = dynamic_cast<const RuleSetProvider*>(&p)) {
    j["name"] = r->Name();
    j["type"] = "Rule";
    j["vehicle-type"] = vehicleName(r->VehicleType());
    j["count"] = r->Count();
    j["path"] = r->Fetcher()->Path();
    j["update-at"] = updateAt(r->Fetcher()->UpdatedAt());
    j["subscription-info"] = nullptr;
    return j;
  }
  return std::nullopt;
}

constant::Task<void> getExternalProviders(Action, ReplyFn reply) {
  co_await LockBridge();
  BridgeUnlock unlock;
  // Built apart from the cache, so its mutex is held only for the swap and not while the list is
  // encoded.
  std::map<std::string, std::shared_ptr<cp::Provider>> next;
  for (const auto& [name, p] : *tunnel::Providers())
    if (p && p->VehicleType() != cp::VehicleType::Compatible) next[name] = p;
  // Both kinds share one set of names: a rule provider with the same name as a proxy provider
  // takes its entry in the list and the cache.
  for (const auto& [name, p] : *tunnel::RuleProviders())
    if (p && p->VehicleType() != cp::VehicleType::Compatible) next[name] = p;
  {
    std::lock_guard lock(cache().mu);
    // Copied, not moved, because next is still walked below.
    cache().providers = next;
  }
  // The map keeps the names in ascending byte order.
  Json list = Json::array();
  // A provider of another kind is left out of the list but stays in the cache, where sideLoadTask
  // answers it with "not external provider".
  for (const auto& [name, p] : next)
    if (auto j = externalProvider(*p)) list.push_back(std::move(*j));
  reply(Dump(list));
}

constant::Task<void> getExternalProvider(Action a, ReplyFn reply) {
  if (!a.data.is_string()) {
    reply("");
    co_return;
  }
  co_await LockBridge();
  BridgeUnlock unlock;
  auto p = cached(a.data.get<std::string>());
  std::optional<Json> j;
  if (p) j = externalProvider(*p);
  // An unknown name and a kind without a view both give the empty text.
  reply(j ? Dump(*j) : std::string());
}

// Holding the provider by shared pointer keeps it alive through the update even if a new listing
// replaces the cache meanwhile.
constant::Task<void> updateProviderTask(std::shared_ptr<cp::Provider> p, ReplyFn reply) {
  auto update = p->Update();
  Result<> r = co_await std::move(update);
  reply(errorText(r));
}

constant::Task<void> updateExternalProvider(Action a, ReplyFn reply) {
  if (!a.data.is_string()) {
    reply(kNotJSONString);
    co_return;
  }
  // Needs only the cache's own mutex. Unlike side loading, the update runs without the bridge
  // lock, so a slow one does not block other actions.
  auto p = cached(a.data.get<std::string>());
  if (!p) {
    reply("external provider is not exist");
    co_return;
  }
  runtime::SpawnStrand(updateProviderTask(std::move(p), std::move(reply)),
                       "updateExternalProvider");
}

// A template so that one body serves the fetchers of proxy and rule providers; empty text means
// success.
template <class F>
constant::Task<std::string> sideUpdate(const F& fetcher, std::string data) {
  auto load = fetcher->SideUpdate(std::move(data));
  auto r = co_await std::move(load);
  co_return r ? std::string() : r.error().Message();
}

constant::Task<void> sideLoadTask(SideLoadParams params, ReplyFn reply) {
  co_await LockBridge();
  BridgeUnlock unlock;
  // Looked up after the bridge lock is held, so it sees the cache left by any listing that had the
  // lock before. The lock is then kept until the load has finished.
  auto p = cached(params.ProviderName);
  std::string answer;
  if (!p) {
    answer = "external provider is not exist";
  } else if (auto* s = dynamic_cast<ProxySetProvider*>(p.get())) {
    auto load = sideUpdate(s->Fetcher(), std::move(params.Data));
    answer = co_await std::move(load);
  } else if (auto* r = dynamic_cast<RuleSetProvider*>(p.get())) {
    auto load = sideUpdate(r->Fetcher(), std::move(params.Data));
    answer = co_await std::move(load);
  } else {
    answer = "not external provider";
  }
  reply(std::move(answer));
}

constant::Task<void> sideLoadExternalProvider(Action a, ReplyFn reply) {
  if (!a.data.is_string()) {
    reply(kNotJSONString);
    co_return;
  }
  auto params = DecodeSideLoadParams(a.data.get_ref<const std::string&>());
  if (!params) {
    reply(params.error().Message());
    co_return;
  }
  runtime::SpawnStrand(sideLoadTask(std::move(*params), std::move(reply)),
                       "sideLoadExternalProvider");
}

// ---- geo data ----

bool isDownloadType(const std::string& type) {
  // Case counts. The last else in updateGeoDataTask relies on this list: a type added here without
  // its own branch there would run the GeoSite update.
  return type == "MMDB" || type == "ASN" || type == "GeoIp" || type == "GeoSite";
}

constant::Task<void> updateGeoDataTask(GeoDataParams p, ReplyFn reply) {
  // An unknown type gets the same empty text as a success, and no file or download is touched.
  if (!isDownloadType(p.GeoType)) {
    reply("");
    co_return;
  }
  const std::string path = constant::Resolve(p.GeoName);
  // Checks the resolved path, not the given name, and does so before any updater can write to it.
  if (!constant::IsSafePath(path)) {
    reply("path is not subpath of home directory: " + path);
    co_return;
  }
  namespace up = component::updater;
  Result<> r;
  if (p.GeoType == "MMDB")
    r = co_await up::UpdateMMDBWithPath(path);
  else if (p.GeoType == "ASN")
    r = co_await up::UpdateASNWithPath(path);
  else if (p.GeoType == "GeoIp")
    r = co_await up::UpdateGeoIpWithPath(path);
  else
    r = co_await up::UpdateGeoSiteWithPath(path);
  reply(r ? std::string() : r.error().Message());
}

constant::Task<void> updateGeoData(Action a, ReplyFn reply) {
  if (!a.data.is_string()) {
    reply(kNotJSONString);
    co_return;
  }
  auto p = DecodeGeoDataParams(a.data.get_ref<const std::string&>());
  if (!p) {
    reply(p.error().Message());
    co_return;
  }
  // The outcome is reported by the task, so this action returns while the download is still
  // running.
  runtime::SpawnStrand(updateGeoDataTask(std::move(*p), std::move(reply)), "updateGeoData");
}

// Without a usable database: the empty text, and the next lookup opens the file again.
constant::Task<void> countryCodeTask(std::string ip, ReplyFn reply) {
  co_await LockBridge();
  BridgeUnlock unlock;
  // Parsed before the database is asked for, so a malformed address neither opens nor reloads it.
  auto addr = netip::Addr::Parse(ip);
  if (!addr) {
    reply("");
    co_return;
  }
  auto reader = component::mmdb::IPInstance();
  if (!reader || !reader->Available()) {
    log::Warnln("[APP] country database unavailable, %s has no country code", ip);
    component::mmdb::ReloadIP();
    reply("");
    co_return;
  }
  // Unmap turns an IPv4-mapped IPv6 address into its four IPv4 bytes, so both spellings look up
  // the same entry. When several codes match, the first is the answer; none gives the empty text.
  auto codes = reader->LookupCode(addr->Unmap().Bytes());
  reply(codes.empty() ? std::string() : codes.front());
}

constant::Task<void> getCountryCode(Action a, ReplyFn reply) {
  if (!a.data.is_string()) {
    reply("");
    co_return;
  }
  runtime::SpawnStrand(countryCodeTask(a.data.get<std::string>(), std::move(reply)),
                       "getCountryCode");
}

}  // namespace

// These strings are the names the app sends, matched with letter case; a request whose name is not
// registered gets its own default value back.
void RegisterProxyActions(Dispatcher& d) {
  d.Register("getProxies", getProxies);
  d.Register("changeProxy", changeProxy);
  d.Register("asyncTestDelay", asyncTestDelay);
  d.Register("getExternalProviders", getExternalProviders);
  d.Register("getExternalProvider", getExternalProvider);
  d.Register("updateExternalProvider", updateExternalProvider);
  d.Register("sideLoadExternalProvider", sideLoadExternalProvider);
  d.Register("updateGeoData", updateGeoData);
  d.Register("getCountryCode", getCountryCode);
}

}  // namespace veyra::bridge
