// Replacing the engine's files with fresh downloads: the four geo data files, the web UI folder
// and the engine's own executable. Every download is checked before it takes the place of the
// file in force, and the file in force is only ever replaced by a rename, so a bad or broken
// download leaves the working file as it was.
#pragma once

#include <memory>
#include <string>

#include "engine/common/errors/error.h"
#include "engine/constant/conn.h"

namespace veyra::component::updater {

// ---- geo data ----

// Recorded and reported back with the general settings; no timer acts on them.
void SetGeoAutoUpdate(bool on);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int hours);
int GeoUpdateInterval();

// GET through the engine within 90 s: the whole body, whatever the status.
constant::Task<Result<std::string>> downloadForBytes(std::string url);

// One file from its configured address to `path` (already resolved against the home folder).
// The download is checked first and then put in place by a rename (mode 0644); a missing
// folder is not created. The country and ASN databases are reloaded afterwards.
constant::Task<Result<>> UpdateMMDBWithPath(std::string path);
constant::Task<Result<>> UpdateASNWithPath(std::string path);
constant::Task<Result<>> UpdateGeoIpWithPath(std::string path);
constant::Task<Result<>> UpdateGeoSiteWithPath(std::string path);

// One file into its home-folder path, revalidated by its entity tag.
constant::Task<Result<>> UpdateMMDB();
constant::Task<Result<>> UpdateASN();
constant::Task<Result<>> UpdateGeoIp();
constant::Task<Result<>> UpdateGeoSite();

// Every kind the running configuration has used, in parallel; "GEO database is updating, skip"
// while another run is busy.
constant::Task<Result<>> UpdateGeoDatabases();

// ---- web UI ----

class UIUpdater {
 public:
  UIUpdater(std::string path, std::string url, bool autoDownload)
      : externalUIPath_(std::move(path)),
        externalUIURL_(std::move(url)),
        autoDownloadUI_(autoDownload) {}

  const std::string& Path() const { return externalUIPath_; }
  const std::string& URL() const { return externalUIURL_; }
  bool AutoDownload() const { return autoDownloadUI_; }

  // Downloads when automatic download is on and the folder is missing or empty; errors are
  // logged.
  constant::Task<void> AutoDownloadUI();
  // Downloads now.
  constant::Task<Result<>> DownloadUI();

 private:
  constant::Task<Result<>> download();

  std::string externalUIPath_;
  std::string externalUIURL_;
  bool autoDownloadUI_;
};

// From "external-ui", "external-ui-url" and "external-ui-name".
std::shared_ptr<UIUpdater> NewUiUpdater(const std::string& externalUI, std::string url,
                                        const std::string& name);
// The updater of the applied configuration (null before the first apply).
void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> u);
std::shared_ptr<UIUpdater> DefaultUIUpdater();

// Unpacks the archive at `archive` (".zip", ".tgz" or ".tar.gz") below `dest`: into dest/<root>
// when every entry lies under one top-level folder, else into a fresh dest/<archive base name>.
// Returns that folder. Nothing leaves it: an entry outside fails with "invalid file path: …";
// links and devices are never made; at most kMaxEntries entries and kMaxBytes bytes.
inline constexpr std::size_t kMaxEntries = 100000;
inline constexpr std::uint64_t kMaxBytes = 1ULL << 30;
Result<std::string> extract(const std::string& archive, const std::string& dest);
// Removes the folder and everything in it; a missing folder is no error.
Result<> cleanup(const std::string& path);

// ---- the engine itself ----

// Replaces the executable at `execPath` with the latest release; does not restart.
constant::Task<Result<>> UpdateCore(std::string execPath);

}  // namespace veyra::component::updater
