/*
 * Fetches the four geo data files over HTTP and puts each one in place only after its bytes have
 * passed a trial load. One route writes to a path the caller gives, the other to the file's
 * home-folder path, where the old file's hash lets unchanged content end the update early. Both
 * download and check without a lock, then take the lock of that file kind for the write and the
 * reload that follows. The combined update runs the home route for the enabled kinds as one batch,
 * with a process-wide flag turning away a second run.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "engine/common/batch/batch.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_mutex.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/file.h"
#include "engine/common/utils/hash.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/geodata/loader.h"
#include "engine/component/http/http.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/component/resource/vehicle.h"
#include "engine/component/updater/updater.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

namespace veyra::component::updater {

using constant::Task;

namespace {

// One limit for the request and the body together; ui.cpp gets it too, through downloadForBytes.
constexpr auto kDownloadTimeout = std::chrono::seconds(90);

std::atomic<bool> geoAutoUpdate{false};
std::atomic<int> geoUpdateInterval{24};
// True while UpdateGeoDatabases runs. The single-file updates do not look at it, so they may run
// beside a batch; the kind locks then order the writes.
std::atomic<bool> updatingGeo{false};

// The values index the lock array in kindLock, so a new kind needs a lock there as well as a case
// in each switch below.
enum class Kind { MMDB, ASN, GeoIp, GeoSite };

// One lock per file kind: the check, write and reload of two updates never interleave.
net::AsyncMutex& kindLock(Kind k) {
  // Built on the first call, so the default executor is not asked for during static
  // initialisation.
  static net::AsyncMutex locks[] = {
      net::AsyncMutex(runtime::DefaultExecutor()), net::AsyncMutex(runtime::DefaultExecutor()),
      net::AsyncMutex(runtime::DefaultExecutor()), net::AsyncMutex(runtime::DefaultExecutor())};
  return locks[static_cast<int>(k)];
}

// Only releases: create it after the awaited Lock() has returned. From then on every way out of
// the coroutine unlocks.
struct KindUnlock {
  Kind k;
  ~KindUnlock() { kindLock(k).Unlock(); }
};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::MMDB:
      return "MMDB";
    case Kind::ASN:
      return "ASN";
    case Kind::GeoIp:
      return "GeoIP";
    case Kind::GeoSite:
      return "GeoSite";
  }
  return "";
}

std::string kindURL(Kind k) {
  switch (k) {
    case Kind::MMDB:
      return geodata::MmdbUrl();
    case Kind::ASN:
      return geodata::ASNUrl();
    case Kind::GeoIp:
      return geodata::GeoIpUrl();
    case Kind::GeoSite:
      return geodata::GeoSiteUrl();
  }
  return "";
}

std::string kindPath(Kind k) {
  switch (k) {
    case Kind::MMDB:
      return constant::MMDB();
    case Kind::ASN:
      return constant::ASN();
    case Kind::GeoIp:
      return constant::GeoIP();
    case Kind::GeoSite:
      return constant::GeoSite();
  }
  return "";
}

// What makes the engine see the new file: the databases reopen on next use, the list caches
// load again.
void reload(Kind k) {
  switch (k) {
    case Kind::MMDB:
      mmdb::ReloadIP();
      break;
    case Kind::ASN:
      mmdb::ReloadASN();
      break;
    case Kind::GeoIp:
      geodata::ClearGeoIPCache();
      break;
    case Kind::GeoSite:
      geodata::ClearGeoSiteCache();
      break;
  }
}

Error errnoError(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

// The reader opens only paths: the bytes go to an anonymous memory file named by its
// descriptor.
Result<> checkDatabase(std::string_view bytes) {
  int fd = ::memfd_create("geo-check", MFD_CLOEXEC);
  if (fd < 0) return Unexpected(Errorf("memfd: %w", errnoError(errno)));
  for (std::size_t off = 0; off < bytes.size();) {
    // A write may take only part of the bytes, so the loop goes on from `off` until all are in.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Unexpected(Errorf("memfd: %w", errnoError(e)));
    }
    off += static_cast<std::size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto db = mmdb::Open(path);
  ::close(fd);  // the reader keeps its own mapping
  if (!db) {
    std::string why = db.error().Message();
    // The caller should not see the made-up path: "/proc/self/fd/7: bad data" becomes "bad data",
    // the 2 being the length of ": ".
    if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
    return Unexpected(why);
  }
  return {};
}

// Databases are opened as a whole. For the two list kinds the test is that the entry "cn" can be
// loaded from the bytes; the loaded result is dropped, so nothing in force changes here.
Result<> check(Kind k, std::string_view bytes) {
  if (k == Kind::MMDB || k == Kind::ASN) return checkDatabase(bytes);
  auto loader = geodata::GetGeoDataLoader("standard");
  if (!loader) return Unexpected(loader.error());
  if (k == Kind::GeoIp) {
    auto r = (*loader)->LoadIPByBytes(bytes, "cn");
    if (!r) return Unexpected(r.error());
  } else {
    auto r = (*loader)->LoadSiteByBytes(bytes, "cn");
    if (!r) return Unexpected(r.error());
  }
  return {};
}

// The path is taken by value so that it lives in the coroutine's frame across the awaits. For the
// two databases every outcome ends in a reopen, failures included; for the two lists no outcome
// clears a cache.
Task<Result<>> updateWithPath(Kind k, std::string path) {
  const char* name = kindName(k);
  // The databases reopen; matchers built from an old list file stay until the next geo load.
  auto reopen = [](Kind kind) {
    if (kind == Kind::MMDB || kind == Kind::ASN) reload(kind);
  };
  // The HTTP status is not looked at on this route, so an error page arrives as ordinary bytes and
  // it is the check below that turns it down.
  auto bytes = co_await downloadForBytes(kindURL(k));
  if (!bytes) {
    reopen(k);
    co_return Unexpected(Errorf("can't download %s database file: %w", name, bytes.error()));
  }
  // Loading a list or opening a database computes for a while: off the I/O threads.
  auto c = co_await runtime::OnCpu([k, &bytes] { return check(k, *bytes); });
  if (!c) {
    reopen(k);
    co_return Unexpected(Errorf("invalid %s database file: %s", name, c.error().Message()));
  }
  // Taken after the download and the check, so a slow transfer does not hold up another update of
  // the same kind.
  co_await kindLock(k).Lock();
  KindUnlock unlock{k};
  // A rename replaces the file: readers of the old one keep their mapping of it.
  auto w = resource::SafeWrite(path, *bytes, 0644, false);
  // Comes before the test of the write result, so the database is reopened even when saving
  // failed.
  reopen(k);
  if (!w) co_return Unexpected(Errorf("can't save %s database file: %w", name, w.error()));
  co_return Result<>{};
}

Task<Result<>> updateInHome(Kind k) {
  const char* name = kindName(k);
  const std::string path = kindPath(k);
  utils::HashType previous;
  // With no readable file, `previous` keeps its default value and the download goes on.
  if (auto old = utils::ReadFile(path)) previous = utils::MakeHash(*old);
  auto vehicle = resource::NewHTTPVehicle(kindURL(k), path, "", std::nullopt, kDownloadTimeout, 0);
  auto got = co_await vehicle->Read(context::Context::Background(), previous);
  if (!got) co_return Unexpected(Errorf("can't download %s database file: %w", name, got.error()));
  // Same content as on disk: success, with no check, write or reload.
  if (got->Hash == previous) co_return Result<>{};
  if (!got->Content || got->Content->empty())
    co_return Unexpected(Errorf("can't download %s database file: no data", name));
  // Capturing `got` by reference works because this frame stays suspended, and so alive, until the
  // work is done.
  auto c = co_await runtime::OnCpu([k, &got] { return check(k, *got->Content); });
  if (!c) co_return Unexpected(Errorf("invalid %s database file: %s", name, c.error().Message()));
  co_await kindLock(k).Lock();
  KindUnlock unlock{k};
  auto w = resource::SafeWrite(path, *got->Content, 0644);
  // Unlike the route with a given path, this one also clears the list caches.
  reload(k);
  if (!w) co_return Unexpected(Errorf("can't save %s database file: %w", name, w.error()));
  co_return Result<>{};
}

}  // namespace

void SetGeoAutoUpdate(bool on) { geoAutoUpdate.store(on); }
bool GeoAutoUpdate() { return geoAutoUpdate.load(); }
void SetGeoUpdateInterval(int hours) { geoUpdateInterval.store(hours); }
int GeoUpdateInterval() { return geoUpdateInterval.load(); }

Task<Result<std::string>> downloadForBytes(std::string url) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDownloadTimeout);
  // Runs the cancel function on each way out, the early error returns included.
  struct CancelOnExit {
    context::CancelFunc f;
    ~CancelOnExit() { f(); }
  } guard{cancel};
  auto resp = co_await http::HttpRequest(ctx, std::move(url), "GET", std::nullopt, std::nullopt);
  if (!resp) co_return Unexpected(resp.error());
  auto body = co_await (*resp)->ReadBody();
  (*resp)->Close();
  // Looked at only after the response is closed, so a failed read closes it too.
  if (!body) co_return Unexpected(body.error());
  co_return std::move(*body);
}

Task<Result<>> UpdateMMDBWithPath(std::string path) { return updateWithPath(Kind::MMDB, path); }
Task<Result<>> UpdateASNWithPath(std::string path) { return updateWithPath(Kind::ASN, path); }
Task<Result<>> UpdateGeoIpWithPath(std::string path) { return updateWithPath(Kind::GeoIp, path); }
Task<Result<>> UpdateGeoSiteWithPath(std::string path) {
  return updateWithPath(Kind::GeoSite, path);
}

Task<Result<>> UpdateMMDB() { return updateInHome(Kind::MMDB); }
Task<Result<>> UpdateASN() { return updateInHome(Kind::ASN); }
Task<Result<>> UpdateGeoIp() { return updateInHome(Kind::GeoIp); }
Task<Result<>> UpdateGeoSite() { return updateInHome(Kind::GeoSite); }

Task<Result<>> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  // The exchange tests and sets in one step, so of two calls at once just one goes on. The loser
  // returns before `lower` exists and cannot clear the winner's flag.
  if (updatingGeo.exchange(true)) co_return Unexpected("GEO database is updating, skip");
  struct Lower {
    ~Lower() { updatingGeo.store(false); }
  } lower;
  log::Infoln("[GEO] Updating GEO database");
  auto [b, ctx] = batch::New<bool>(context::Context::Background());
  // The inner lambda is a coroutine: its `k` lives in the lambda object, not in the frame, so that
  // object must last until the body has started and passed `k` on. The bool result carries no
  // information.
  auto task = [](Kind k) {
    return [k]() -> Task<Result<bool>> {
      auto r = co_await updateInHome(k);
      if (!r) co_return Unexpected(r.error());
      co_return true;
    };
  };
  // The country data comes from one of two files, never both in one run: the GeoIP list in geodata
  // mode, the MMDB database otherwise.
  if (geodata::GeoIpEnable.load()) {
    if (geodata::GeodataMode())
      b.Go("UpdateGeoIp", task(Kind::GeoIp));
    else
      b.Go("UpdateMMDB", task(Kind::MMDB));
  }
  if (geodata::ASNEnable.load()) b.Go("UpdateASN", task(Kind::ASN));
  if (geodata::GeoSiteEnable.load()) b.Go("UpdateGeoSite", task(Kind::GeoSite));
  // Nothing is rolled back on an error: files that other tasks have already replaced stay
  // replaced.
  auto failed = co_await b.Wait();
  if (failed) {
    log::Errorln("[GEO] update GEO database error: %s", failed->Err.Message());
    co_return Unexpected(failed->Err);
  }
  co_return Result<>{};
}

}  // namespace veyra::component::updater
