/*
 * Downloads and checks the geo data files, and turns rule codes into domain and IP matchers that
 * callers share. A code is reduced to a lower-cased key; a singleflight group runs the loader and
 * the matcher build for that key and keeps the result, and negation is wrapped around it
 * afterwards. The Init calls hold their kind's mutex while they fetch and test a file; a list file
 * is tested by loading "CN" through these same caches. Match-time lookups ask a per-thread map
 * first, then the groups. Loader and matcher settings are read when a build runs, so cached
 * results keep the old choice until a Clear call.
 */
#include "engine/component/geodata/geodata.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/singleflight/singleflight.h"
#include "engine/component/http/http.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/component/resource/vehicle.h"
#include "engine/constant/path.h"
#include "engine/context/context.h"
#include "engine/log/log.h"

namespace veyra::component::geodata {

std::atomic<bool> GeoSiteEnable{false};
std::atomic<bool> GeoIpEnable{false};
std::atomic<bool> ASNEnable{false};

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Text settings: one mutex, each read and write whole.
struct Settings {
  std::mutex mu;
  std::string loader = "memconservative";
  std::string siteMatcher = "succinct";
  std::string geoIpUrl, mmdbUrl, asnUrl, geoSiteUrl;
};
Settings& S() {
  static Settings s;
  return s;
}
std::atomic<bool> geodataMode{false};

std::string Get(std::string Settings::*field) {
  std::lock_guard lock(S().mu);
  return S().*field;
}
void Put(std::string Settings::*field, std::string v) {
  std::lock_guard lock(S().mu);
  S().*field = std::move(v);
}

// Verification states, each under its kind's lock.
std::mutex geoSiteMu, geoIpMu, asnMu;
bool geoSiteVerified = false;
bool asnVerified = false;
// One variable serves both GeoIP forms, so after a switch of geodata mode the other file is
// tested: with 1 left from list mode, the database branch looks for 2 and checks again.
int geoIpState = 0;  // 1: the GeoIP list file verified; 2: the country database verified

// Keyed by list name alone, so "cn" and "cn@ads" filter the same loaded list.
singleflight::Group<SiteListPtr>& SiteLists() {
  static singleflight::Group<SiteListPtr> g(true);
  return g;
}
singleflight::Group<router::DomainMatcherPtr>& SiteMatchers() {
  static singleflight::Group<router::DomainMatcherPtr> g(true);
  return g;
}
singleflight::Group<router::IPMatcherPtr>& IPMatchers() {
  static singleflight::Group<router::IPMatcherPtr> g(true);
  return g;
}

std::string Lower(std::string_view in) {
  std::string s(in);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The result points into the caller's text and must not outlive it. The casts matter: std::isspace
// is undefined for a negative char, which bytes above 127 can be.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A site code taken apart: negation, the lower-cased text, list name, attributes, cache key.
struct SiteCode {
  bool negate = false;
  std::string text, list, key;
  std::vector<std::string> attrs;
};

// Example: "!CN@Ads@" gives negate, text "cn@ads@", list "cn", attrs {"ads"} and key "cn@ads". One
// leading '!' is taken off, and the empty piece after the last '@' is dropped.
Result<SiteCode> ParseSiteCode(std::string_view code) {
  if (code.empty()) return Unexpected("country code could not be empty");
  SiteCode c;
  if (code.front() == '!') {
    c.negate = true;
    code.remove_prefix(1);
  }
  c.text = Lower(code);
  std::string_view rest = c.text;
  std::size_t at = rest.find('@');
  c.list = std::string(Trim(rest.substr(0, at)));
  // A pass drops the text up to and including the '@' at `at`, then reads to the next one. For
  // "cn@a@b", rest becomes "a@b", then "b", where npos makes substr take the remainder and ends
  // the loop.
  while (at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
    at = rest.find('@');
    std::string_view a = Trim(rest.substr(0, at));
    if (!a.empty()) c.attrs.push_back(Lower(a));
  }
  // Catches "@ads", and also a lone "!", which passes the first test but leaves no text.
  if (c.list.empty()) return Unexpected(Errorf("empty listname in rule: %s", c.text));
  c.key = c.list;
  if (!c.attrs.empty()) {
    c.key += '@';
    c.key += AttributeList(c.attrs).String();
  }
  return c;
}

// Runs a load through a cache; a failure that no other caller shared leaves the cache, so the
// next call tries again.
template <class T, class F>
Result<T> Fetch(singleflight::Group<T>& g, const std::string& key, F&& fn) {
  auto r = g.Do(key, std::forward<F>(fn));
  if (!r.Err.IsNil()) {
    if (!r.Shared) g.Forget(key);
    return Unexpected(r.Err);
  }
  return r.Val;
}

// Runs inside a SiteMatchers load and takes the list through SiteLists. They are separate groups,
// so the inner key "cn" does not meet the outer "cn" that is still loading.
Result<router::DomainMatcherPtr> BuildSiteMatcher(const SiteCode& c) {
  log::Infoln("Load GeoSite rule: %s", c.key);
  auto list = Fetch(SiteLists(), c.list, [&]() -> Result<SiteListPtr> {
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return Unexpected(loader.error());
    return (*loader)->LoadGeoSite(c.list);
  });
  if (!list) return Unexpected(list.error());
  SiteListPtr records = *list;
  if (!c.attrs.empty()) {
    AttributeList attrs(c.attrs);
    // Filters into a new list: the loaded records belong to the SiteLists entry, and other codes
    // read them too.
    auto kept = std::make_shared<SiteList>();
    for (const auto& d : *records)
      if (attrs.Match(d)) kept->push_back(d);
    if (kept->empty()) log::Warnln("attribute match no rule: geosite: %s", c.text);
    records = std::move(kept);
  } else if (c.text.find('@') != std::string::npos) {
    // Reached for "cn@", which then uses the whole list. Its key is plain "cn", so a matcher
    // already cached for "cn" answers first and no warning appears.
    log::Warnln("empty attribute list: %s", c.text);
  }
  if (SiteMatcher() == "mph") return router::NewMphMatcherGroup(*records);
  return router::NewSuccinctMatcherGroup(*records);
}

Result<router::IPMatcherPtr> BuildIPMatcher(const std::string& code) {
  log::Infoln("Load GeoIP rule: %s", code);
  auto loader = GetGeoDataLoader(LoaderName());
  if (!loader) return Unexpected(loader.error());
  auto records = (*loader)->LoadGeoIP(code);
  if (!records) return Unexpected(records.error());
  return router::NewGeoIPMatcher(**records);
}

// The CPU worker's side of a cached lookup that found nothing loaded.
asio::awaitable<Result<router::DomainMatcherPtr>> BuildSiteMatcherTask(SiteCode c) {
  // The coroutine has its own copy of the code, as it may run after the lookup that asked for it
  // has returned.
  co_return BuildSiteMatcher(c);
}
asio::awaitable<Result<router::IPMatcherPtr>> BuildIPMatcherTask(std::string code) {
  co_return BuildIPMatcher(code);
}

constant::Task<Result<>> DownloadTask(std::string url, std::string path) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 90s);
  auto resp = co_await http::HttpRequestWithProxy(ctx, url, "GET", std::nullopt, std::nullopt, "");
  if (!resp) {
    cancel();
    co_return Unexpected(resp.error());
  }
  int status = (*resp)->StatusCode();
  if (status < 200 || status > 299) {
    cancel();
    co_return Unexpected((*resp)->Status());
  }
  auto body = co_await (*resp)->ReadBody();
  // Not before the body is in, as the read belongs to the request made under this context. The 90
  // seconds therefore span both.
  cancel();
  if (!body) co_return Unexpected(body.error());
  co_return resource::SafeWrite(path, *body, 0644);
}

// The error_code form answers false on a file system error instead of throwing, so a path that
// cannot be examined counts as missing and leads to a download.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

Result<> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Unexpected(Error::New(std::strerror(errno)));
  return {};
}

// The shape both list files share: download when missing, verify once, replace a bad copy once.
struct ListFile {
  std::string path, fileName, url;
  std::string_view name;  // "GeoSite.dat"
};

// The caller holds the mutex of the kind, because both callbacks touch its state. A call makes at
// most two downloads: one for a missing file, one after a failed test. The second copy is accepted
// without another test, so a source that lacks "CN" causes no loop.
Result<> InitListFile(const ListFile& f, const std::function<bool()>& verified,
                      const std::function<void(bool)>& setVerified) {
  if (!Exists(f.path)) {
    log::Infoln("Can't find %s, start download", f.name);
    if (auto r = DownloadToPath(f.url, f.path); !r)
      return Unexpected(Errorf("can't download %s: %s", f.name, r.error().Message()));
    log::Infoln("Download %s finish", f.name);
    // A new file voids the earlier result, so a copy fetched after the old one was deleted goes
    // through Verify.
    setVerified(false);
  }
  if (!verified()) {
    if (auto r = Verify(f.fileName); !r) {
      log::Warnln("%s invalid, remove and download: %s", f.name, r.error().Message());
      if (auto rm = Remove(f.path); !rm)
        return Unexpected(Errorf("can't remove invalid %s: %s", f.name, rm.error().Message()));
      if (auto d = DownloadToPath(f.url, f.path); !d)
        return Unexpected(Errorf("can't download %s: %s", f.name, d.error().Message()));
    }
    setVerified(true);
  }
  return {};
}

}  // namespace

void SetGeodataMode(bool on) { geodataMode.store(on, std::memory_order_relaxed); }
bool GeodataMode() { return geodataMode.load(std::memory_order_relaxed); }
// The name is not checked here; an unknown one shows up as an error from the next load that needs
// a loader.
void SetLoader(std::string name) {
  Put(&Settings::loader, name == "memc" ? "memconservative" : std::move(name));
}
std::string LoaderName() { return Get(&Settings::loader); }
void SetSiteMatcher(std::string name) {
  Put(&Settings::siteMatcher, name == "mph" || name == "hybrid" ? "mph" : "succinct");
}
std::string SiteMatcher() { return Get(&Settings::siteMatcher); }
void SetGeoIpUrl(std::string url) { Put(&Settings::geoIpUrl, std::move(url)); }
void SetMmdbUrl(std::string url) { Put(&Settings::mmdbUrl, std::move(url)); }
void SetASNUrl(std::string url) { Put(&Settings::asnUrl, std::move(url)); }
void SetGeoSiteUrl(std::string url) { Put(&Settings::geoSiteUrl, std::move(url)); }
std::string GeoIpUrl() { return Get(&Settings::geoIpUrl); }
std::string MmdbUrl() { return Get(&Settings::mmdbUrl); }
std::string ASNUrl() { return Get(&Settings::asnUrl); }
std::string GeoSiteUrl() { return Get(&Settings::geoSiteUrl); }

Result<> DownloadToPath(const std::string& url, const std::string& path) {
  return runtime::RunSync(DownloadTask(url, path));
}

// The flag is raised before the outcome is known and stays up after a failure. The lock is held
// through the download, so a second caller waits and then works from the state the first one left.
Result<> InitGeoSite() {
  GeoSiteEnable.store(true);
  std::lock_guard lock(geoSiteMu);
  ListFile f{constant::GeoSite(), constant::GeoSiteFileName(), GeoSiteUrl(), "GeoSite.dat"};
  return InitListFile(
      f, [] { return geoSiteVerified; }, [](bool v) { geoSiteVerified = v; });
}

Result<> InitGeoIP() {
  GeoIpEnable.store(true);
  std::lock_guard lock(geoIpMu);
  if (GeodataMode()) {
    ListFile f{constant::GeoIP(), constant::GeoIPFileName(), GeoIpUrl(), "GeoIP.dat"};
    return InitListFile(
        f, [] { return geoIpState == 1; }, [](bool v) { geoIpState = v ? 1 : 0; });
  }
  std::string path = constant::MMDB();
  if (!Exists(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (auto r = DownloadToPath(MmdbUrl(), path); !r)
      return Unexpected(Errorf("can't download MMDB: %s", r.error().Message()));
  }
  if (geoIpState != 2) {
    if (!mmdb::Verify(path)) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto rm = Remove(path); !rm)
        return Unexpected(Errorf("can't remove invalid MMDB: %s", rm.error().Message()));
      if (auto d = DownloadToPath(MmdbUrl(), path); !d)
        return Unexpected(Errorf("can't download MMDB: %s", d.error().Message()));
    }
    geoIpState = 2;
  }
  // A reader that could not be opened earlier gets another chance with the file now there.
  mmdb::ReloadIPIfUnavailable();
  return {};
}

// Takes the steps of InitListFile, but tests the file by path with mmdb::Verify instead of loading
// a list.
Result<> InitASN() {
  ASNEnable.store(true);
  std::lock_guard lock(asnMu);
  std::string path = constant::ASN();
  if (!Exists(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (auto r = DownloadToPath(ASNUrl(), path); !r)
      return Unexpected(Errorf("can't download ASN.mmdb: %s", r.error().Message()));
    log::Infoln("Download ASN.mmdb finish");
    asnVerified = false;
  }
  if (!asnVerified) {
    if (!mmdb::Verify(path)) {
      log::Warnln("ASN invalid, remove and download");
      if (auto rm = Remove(path); !rm)
        return Unexpected(Errorf("can't remove invalid ASN: %s", rm.error().Message()));
      if (auto d = DownloadToPath(ASNUrl(), path); !d)
        return Unexpected(Errorf("can't download ASN: %s", d.error().Message()));
    }
    asnVerified = true;
  }
  mmdb::ReloadASNIfUnavailable();
  return {};
}

// A plain load is the test, so a good file leaves its "cn" matcher cached for later rules.
// InitListFile comes here with its kind's mutex held, so nothing on the load path may call an Init
// function, which would lock that mutex again.
Result<> Verify(std::string_view name) {
  if (name == constant::GeoSiteFileName()) {
    if (auto r = LoadGeoSiteMatcher("CN"); !r) return Unexpected(r.error());
    return {};
  }
  if (name == constant::GeoIPFileName()) {
    if (auto r = LoadGeoIPMatcher("CN"); !r) return Unexpected(r.error());
    return {};
  }
  return Unexpected("not support name");
}

Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code) {
  auto c = ParseSiteCode(code);
  if (!c) return Unexpected(c.error());
  auto m = Fetch(SiteMatchers(), c->key, [&] { return BuildSiteMatcher(*c); });
  if (!m) return Unexpected(m.error());
  return c->negate ? router::NewNotDomainMatcherGroup(*m) : *m;
}

// IP codes are neither trimmed nor split at '@': "!CN" becomes negate and key "cn".
Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return Unexpected("country code could not be empty");
  bool negate = code.front() == '!';
  std::string key = Lower(negate ? code.substr(1) : code);
  // Does by hand what Fetch does, to add a warning for a failure that no other caller shared.
  auto r = IPMatchers().Do(key, [&] { return BuildIPMatcher(key); });
  if (!r.Err.IsNil()) {
    if (!r.Shared) {
      IPMatchers().Forget(key);
      log::Warnln("Load GeoIP rule: %s", key);
    }
    return Unexpected(r.Err);
  }
  return negate ? router::NewNotIpMatcherGroup(r.Val) : r.Val;
}

namespace {

// Bumped after each cache reset, so the threads drop the matchers they kept.
std::atomic<std::uint64_t> siteGeneration{0}, ipGeneration{0};

// Together with std::equal_to<>, this lets find take a string_view without building a std::string.
// Stored strings convert to string_view here, so both forms hash alike.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Each thread keeps the matchers it found by code, so a match takes no lock and no shared
// reference count; `miss` asks the shared cache.
template <class Ptr, class Miss>
Ptr ThreadCached(const std::atomic<std::uint64_t>& generation, std::string_view code, Miss miss) {
  // Keyed by the code as written: "CN", "cn" and "!cn" are three entries on a thread, the last
  // holding the inverted matcher.
  struct Kept {
    std::uint64_t generation = 0;
    std::unordered_map<std::string, Ptr, TextHash, std::equal_to<>> matchers;
  };
  thread_local Kept kept;
  // Read before `miss` runs. If a reset lands in between, the matcher is kept under the older
  // number and dropped at the next lookup.
  std::uint64_t g = generation.load(std::memory_order_acquire);
  if (kept.generation != g) {
    kept.matchers.clear();
    kept.generation = g;
  }
  if (auto it = kept.matchers.find(code); it != kept.matchers.end()) return it->second;
  Ptr p = miss();
  // Null is not kept, since it can mean that the load is still running; the next call asks the
  // shared cache again.
  if (p) kept.matchers.emplace(std::string(code), p);
  return p;
}

// Uses the group and key of LoadGeoSiteMatcher, so a matcher loaded by the configuration is found
// here. A code that does not parse yields null, with no error reported.
router::DomainMatcherPtr SharedSiteMatcher(std::string_view code) {
  auto c = ParseSiteCode(code);
  if (!c) return nullptr;
  auto q = SiteMatchers().DoChan(runtime::CpuExecutor(), c->key,
                                 [c = *c] { return BuildSiteMatcherTask(c); });
  // Receive is reached when a result is already there, so the matching thread does not wait;
  // otherwise a later call picks the result up.
  if (!q->Ready()) return nullptr;
  auto r = q->Receive();
  if (!r.Err.IsNil() || !r.Val) return nullptr;
  return c->negate ? router::NewNotDomainMatcherGroup(r.Val) : r.Val;
}

router::IPMatcherPtr SharedIPMatcher(std::string_view code) {
  if (code.empty()) return nullptr;
  bool negate = code.front() == '!';
  std::string key = Lower(negate ? code.substr(1) : code);
  auto q =
      IPMatchers().DoChan(runtime::CpuExecutor(), key, [key] { return BuildIPMatcherTask(key); });
  if (!q->Ready()) return nullptr;
  auto r = q->Receive();
  if (!r.Err.IsNil() || !r.Val) return nullptr;
  return negate ? router::NewNotIpMatcherGroup(r.Val) : r.Val;
}

}  // namespace

router::DomainMatcherPtr CachedGeoSiteMatcher(std::string_view code) {
  return ThreadCached<router::DomainMatcherPtr>(siteGeneration, code,
                                                [&] { return SharedSiteMatcher(code); });
}

router::IPMatcherPtr CachedGeoIPMatcher(std::string_view code) {
  return ThreadCached<router::IPMatcherPtr>(ipGeneration, code,
                                            [&] { return SharedIPMatcher(code); });
}

// The order matters. With matchers reset first, a build in between could cache a matcher made from
// an old list. With the generation raised first, a thread could empty its map and refill it with
// an old matcher under the new number.
void ClearGeoSiteCache() {
  SiteLists().Reset();
  SiteMatchers().Reset();
  siteGeneration.fetch_add(1, std::memory_order_acq_rel);
}
void ClearGeoIPCache() {
  IPMatchers().Reset();
  ipGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Relies on names that are lower case already and lowers the record's key, so a record with "ADS"
// matches "ads". Attribute values are not looked at, and an empty list accepts every record.
bool AttributeList::Match(const router::Domain& d) const {
  for (const auto& name : matcher_) {
    bool has = false;
    for (const auto& a : d.attribute())
      if (Lower(a.key()) == name) {
        has = true;
        break;
      }
    if (!has) return false;
  }
  return true;
}

// {"ads", "x"} becomes "ads,x". The order stays as written, so "cn@a@b" and "cn@b@a" get different
// cache keys and are built separately.
std::string AttributeList::String() const {
  std::string s;
  for (std::size_t i = 0; i < matcher_.size(); ++i) s += (i ? "," : "") + matcher_[i];
  return s;
}

}  // namespace veyra::component::geodata
