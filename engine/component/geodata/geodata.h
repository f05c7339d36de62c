// The geo data a configuration needs: process-wide settings, initialisation that downloads a
// missing or broken file, and shared caches of loaded site lists and matchers. Initialisation
// and loads block their thread (downloads, file reads, matcher builds): call them from the
// configuration thread or the CPU worker, never from an I/O thread; rules at match time use the
// Cached* forms, which never load on the caller's thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/component/geodata/loader.h"
#include "engine/component/geodata/router/matcher.h"

namespace veyra::component::geodata {

// Settings, written on each configuration apply, read by loads when they run.
void SetGeodataMode(bool on);
bool GeodataMode();
// "memc" is stored as "memconservative".
void SetLoader(std::string name);
std::string LoaderName();
// "mph" or "hybrid" select "mph", anything else "succinct".
void SetSiteMatcher(std::string name);
std::string SiteMatcher();
void SetGeoIpUrl(std::string url);
void SetMmdbUrl(std::string url);
void SetASNUrl(std::string url);
void SetGeoSiteUrl(std::string url);
std::string GeoIpUrl();
std::string MmdbUrl();
std::string ASNUrl();
std::string GeoSiteUrl();

// Which data the running configuration uses; set by the Init* calls, never cleared.
extern std::atomic<bool> GeoSiteEnable;
extern std::atomic<bool> GeoIpEnable;
extern std::atomic<bool> ASNEnable;

// Make sure the file is there and valid, downloading it when missing and once more when it fails
// its test.
Result<> InitGeoSite();
Result<> InitGeoIP();
Result<> InitASN();
// Loads "CN" from the named list file (the current GeoSite or GeoIP file name); "not support
// name" for another name.
Result<> Verify(std::string_view name);

// The download behind the Init* calls: GET through the engine's download client within 90 s;
// a status outside 2xx fails with the status text; the body goes to a temporary file renamed to
// `path` (mode 0644), so a failed download leaves no file.
Result<> DownloadToPath(const std::string& url, const std::string& path);

// "!code" inverts; "list@attr1@attr2" keeps the records that carry every attribute.
Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code);
Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view code);
// The cached matcher, or null while it is not loaded (its load then starts on the CPU worker)
// or when its load failed. For the match path.
router::DomainMatcherPtr CachedGeoSiteMatcher(std::string_view code);
router::IPMatcherPtr CachedGeoIPMatcher(std::string_view code);

void ClearGeoSiteCache();
void ClearGeoIPCache();

// Attribute names (lower case) a site record must all carry.
class AttributeList {
 public:
  explicit AttributeList(std::vector<std::string> names) : matcher_(std::move(names)) {}
  bool Match(const router::Domain& d) const;
  bool IsEmpty() const { return matcher_.empty(); }
  std::string String() const;

 private:
  std::vector<std::string> matcher_;
};

}  // namespace veyra::component::geodata
