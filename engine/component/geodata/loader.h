// Loaders of one named list out of a geo list file (GeoSite.dat, GeoIP.dat): "standard" decodes
// the whole file; "memconservative" scans it for the entry, skipping the rest with seeks, decodes
// only that entry and gives its temporary memory back after each load. A loader object is used
// by one task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/component/geodata/router/matcher.h"

namespace veyra::component::geodata {

using SiteList = std::vector<router::Domain>;
using IPList = std::vector<router::CIDR>;
// Lists are handed out shared and immutable: a loader's cache and its callers hold one copy.
using SiteListPtr = std::shared_ptr<const SiteList>;
using IPListPtr = std::shared_ptr<const IPList>;

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  // `file` is relative to the home directory (an absolute path stays as it is).
  virtual Result<SiteListPtr> LoadSiteByPath(const std::string& file, std::string_view code) = 0;
  virtual Result<SiteListPtr> LoadSiteByBytes(std::string_view content, std::string_view code) = 0;
  virtual Result<IPListPtr> LoadIPByPath(const std::string& file, std::string_view code) = 0;
  virtual Result<IPListPtr> LoadIPByBytes(std::string_view content, std::string_view code) = 0;
};

class Loader final : public LoaderImplementation {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}
  Result<SiteListPtr> LoadSiteByPath(const std::string& file, std::string_view code) override {
    return impl_->LoadSiteByPath(file, code);
  }
  Result<SiteListPtr> LoadSiteByBytes(std::string_view content, std::string_view code) override {
    return impl_->LoadSiteByBytes(content, code);
  }
  Result<IPListPtr> LoadIPByPath(const std::string& file, std::string_view code) override {
    return impl_->LoadIPByPath(file, code);
  }
  Result<IPListPtr> LoadIPByBytes(std::string_view content, std::string_view code) override {
    return impl_->LoadIPByBytes(content, code);
  }
  // The same from the current GeoSite / GeoIP file name.
  Result<SiteListPtr> LoadGeoSite(std::string_view code);
  Result<IPListPtr> LoadGeoIP(std::string_view code);

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

using LoaderCreator = std::function<std::unique_ptr<LoaderImplementation>()>;
// "standard" and "memconservative" are there from the start.
void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderCreator creator);
// A new loader each call; "unable to locate GeoData loader %s" for an unknown name.
Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name);

// The entry of `code` (any case) in a serialised GeoSiteList / GeoIPList, by scanning only the
// entries' codes. Errors: "code not found", "invalid geodata file", "invalid geodata varint
// length", "failed to read bytes", "failed to read expected length of bytes" (also for a length
// beyond the rest of the file). Exposed for the fuzz target.
Result<std::string> ScanEntry(std::FILE* f, std::string_view code);

}  // namespace veyra::component::geodata
