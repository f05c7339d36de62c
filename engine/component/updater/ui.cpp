/*
 * Installs the web UI: downloads an archive, tells its format from the leading bytes, unpacks it
 * in a temporary folder and swaps the result in by rename. Unpacking reads the archive twice,
 * first to learn whether a single top-level folder holds it, then to write the entries under
 * limits on their number and total size. Both public download calls hold one process-wide lock
 * around the shared download step, which takes none itself. The default updater is a shared
 * pointer behind its own mutex.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_mutex.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/resource/vehicle.h"
#include "engine/component/updater/updater.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

namespace veyra::component::updater {

using constant::Task;
namespace fs = std::filesystem;

namespace {

Error errnoError(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

// One download at a time across every updater: two applies' updaters share the home folder.
net::AsyncMutex& uiLock() {
  static net::AsyncMutex m(runtime::DefaultExecutor());
  return m;
}
// Create it only after uiLock().Lock() has been awaited; it releases on every way out.
struct UIUnlock {
  ~UIUnlock() { uiLock().Unlock(); }
};

// Guards the pointer below, not the updater it points to.
std::mutex defaultMu;
std::shared_ptr<UIUpdater> defaultUpdater;

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Lexical cleaning: repeated slashes, "." and ".." resolved; "" becomes ".".
std::string cleanPath(const std::string& p) {
  // Works on the text alone, so symbolic links are not followed: "a//b/../c/" ends up as "a/c".
  std::string s = fs::path(p).lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

bool inside(const std::string& target, const std::string& folder) {
  // The added "/" keeps "/w/ui2" from counting as inside "/w/ui". Both arguments must already be
  // cleaned, or a ".." could hide in the target.
  return target == folder || target.starts_with(folder + "/");
}

// "dest" + "/" + name, cleaned; an absolute entry name stays below dest.
std::string joinClean(const std::string& dest, const std::string& name) {
  // "/etc/x" below "/w/u" gives "/w/u/etc/x", but "../x" gives "/w/x": the caller has to test the
  // result with inside().
  return cleanPath(dest + "/" + name);
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Owns one libarchive read handle and walks the archive forwards only, so a second pass needs a
// second Reader. Call Open once, before anything else. An entry from Next belongs to the handle
// and holds only until the following Next.
class Reader {
 public:
  ~Reader() {
    if (a_) archive_read_free(a_);
  }
  Result<> Open(const std::string& path, bool zip) {
    a_ = archive_read_new();
    if (zip) {
      archive_read_support_format_zip(a_);
    } else {
      archive_read_support_filter_gzip(a_);
      archive_read_support_format_tar(a_);
    }
    if (archive_read_open_filename(a_, path.c_str(), 64 * 1024) != ARCHIVE_OK)
      return Unexpected(err());
    return {};
  }
  // The next entry, null at the end.
  Result<archive_entry*> Next() {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a_, &e);
    if (r == ARCHIVE_EOF) return nullptr;
    // libarchive's codes fall as the trouble grows. An entry that came with a mere warning is
    // still used; codes below ARCHIVE_WARN end the reading.
    if (r < ARCHIVE_WARN) return Unexpected(err());
    return e;
  }
  Error err() const {
    // The library may have no text for the error, hence the fallback.
    const char* s = archive_error_string(a_);
    return Error::New(s ? s : "archive read error");
  }
  archive* get() { return a_; }

 private:
  archive* a_ = nullptr;
};

// A zip entry's name keeps its trailing "/" for a folder; a tar entry's is cleaned first.
std::string entryName(archive_entry* e, bool zip);

// Leading "./", then one leading "../", then cleaned, then one leading "/".
std::string cleanTarPath(std::string p) {
  // Only one "../" is dropped: "../../x" becomes "../x", which extractArchive then rejects. A bare
  // "./" ends up as ".".
  if (p.starts_with("./")) p.erase(0, 2);
  if (p.starts_with("../")) p.erase(0, 3);
  p = cleanPath(p);
  if (p.starts_with("/")) p.erase(0, 1);
  return p;
}

std::string entryName(archive_entry* e, bool zip) {
  const char* n = archive_entry_pathname(e);
  // libarchive gives null for a name it cannot supply; that becomes an empty name.
  std::string name = n ? n : "";
  return zip ? name : cleanTarPath(name);
}

// The single top-level folder that holds every entry, or "" when there are several roots.
Result<std::string> singleRoot(const std::string& path, bool zip) {
  Reader r;
  if (auto o = r.Open(path, zip); !o) return Unexpected(o.error());
  std::string root;
  int folders = 0;
  std::size_t entries = 0;
  for (;;) {
    auto e = r.Next();
    if (!e) return Unexpected(e.error());
    if (!*e) break;
    if (++entries > kMaxEntries)
      return Unexpected(Errorf("more than %d entries", static_cast<int>(kMaxEntries)));
    std::string name = entryName(*e, zip);
    std::string trimmed = trimSlashes(name);
    // Only top-level entries decide, and a folder seen merely as a prefix is not counted.
    // "ui/index.html" alone gives "", while "ui/" with "docs/a" gives "ui", and extractArchive
    // then fails on docs/a.
    if (trimmed.find('/') != std::string::npos) continue;
    bool dir = archive_entry_filetype(*e) == AE_IFDIR || name.ends_with("/");
    // One file at the top level settles it: there is no single root.
    if (!dir) return std::string();
    if (folders++ == 0) root = trimmed;
  }
  // An empty archive has no folders and also gives "". A root of "." or ".." would not name a
  // folder of its own below the destination.
  if (folders == 1 && !root.empty() && root != "." && root != "..") return root;
  return std::string();
}

// Writes one entry's file: `linkText` when it is not empty, else the data of the entry `a` stands
// at. `budget` is what the whole archive may still unpack to and shrinks with each chunk. On an
// error the partial file stays for the caller to clear away.
Result<> writeFile(const std::string& target, archive* a, const std::string& linkText, mode_t mode,
                   std::uint64_t& budget) {
  std::error_code ec;
  // An archive may list a file without listing its folder first.
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec)
    return Unexpected(
        Errorf("mkdir %s: %w", fs::path(target).parent_path().string(), Error::FromCode(ec)));
  // O_NOFOLLOW makes the open fail if the last path part is a symbolic link. A name that occurs
  // twice is truncated and written anew.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Unexpected(Errorf("open %s: %w", target, errnoError(errno)));
  ::fchmod(fd, mode);  // not narrowed by the creation mask
  auto put = [&](const char* p, std::size_t n) -> Result<> {
    // Tested before the subtraction, so the unsigned budget cannot wrap. With 1000 bytes left, a
    // 65536-byte chunk fails and none of it is written.
    if (n > budget)
      return Unexpected(Errorf("more than %d bytes", static_cast<long long>(kMaxBytes)));
    budget -= n;
    for (std::size_t off = 0; off < n;) {
      ssize_t w = ::write(fd, p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Unexpected(Errorf("write %s: %w", target, errnoError(errno)));
      off += static_cast<std::size_t>(w);
    }
    return {};
  };
  Result<> out;
  if (!linkText.empty()) {
    out = put(linkText.data(), linkText.size());
  } else {
    char buf[64 * 1024];
    for (;;) {
      // Counts bytes as they are unpacked, so the limit does not depend on the size the archive
      // states.
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        const char* s = archive_error_string(a);
        out = Unexpected(Error::New(s ? s : "archive read error"));
        break;
      }
      if (out = put(buf, static_cast<std::size_t>(n)); !out) break;
    }
  }
  // A delayed write error may show only at close. An earlier error is kept in preference to this
  // one.
  if (::close(fd) != 0 && out) out = Unexpected(Errorf("close %s: %w", target, errnoError(errno)));
  return out;
}

Result<std::string> extractArchive(const std::string& path, const std::string& destIn, bool zip) {
  const std::string dest = cleanPath(destIn);
  auto root = singleRoot(path, zip);
  if (!root) return Unexpected(root.error());
  std::string extracted;
  if (!root->empty()) {
    log::Debugln("Match the singleRoot");
    extracted = dest + "/" + *root;
  } else {
    log::Debugln("Match the multiRoot");
    std::string base = fs::path(path).filename().string();
    // "download.tgz" gives "download"; "x.tar.gz" first gives "x.tar", and the next line takes off
    // ".tar". A leading dot is not treated as an extension.
    if (auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.erase(dot);
    if (!zip && base.ends_with(".tar")) base.erase(base.size() - 4);
    extracted = dest + "/" + base;
    std::error_code ec;
    // If "ui" is taken, "ui_1", "ui_2" and so on are tried, so files of an earlier unpacking are
    // not mixed in.
    for (int i = 1; fs::exists(extracted, ec); ++i)
      extracted = dest + "/" + base + "_" + std::to_string(i);
  }
  log::Debugln("extractedFolder: %s", extracted);

  Reader r;
  if (auto o = r.Open(path, zip); !o) return Unexpected(o.error());
  std::uint64_t budget = kMaxBytes;
  std::size_t entries = 0;
  for (;;) {
    auto e = r.Next();
    if (!e) return Unexpected(e.error());
    if (!*e) break;
    if (++entries > kMaxEntries)
      return Unexpected(Errorf("more than %d entries", static_cast<int>(kMaxEntries)));
    std::string name = entryName(*e, zip);
    // With a single root the names already start with it, so they join to dest: "ui/a.js" goes to
    // dest/ui/a.js. Otherwise "a.js" goes to dest/download/a.js for download.zip.
    std::string target = joinClean(root->empty() ? extracted : dest, name);
    // Tested on the cleaned path, before this entry touches the disk. Entries written earlier stay
    // there when it fails.
    if (!inside(target, extracted)) return Unexpected(Errorf("invalid file path: %s", target));
    const auto type = archive_entry_filetype(*e);
    // Keeps the plain permission bits and drops set-user-ID, set-group-ID and sticky.
    const mode_t mode = archive_entry_perm(*e) & 0777;
    if (type == AE_IFDIR || (zip && name.ends_with("/"))) {
      std::error_code ec;
      fs::create_directories(target, ec);
      // For a zip the failure is passed over here; a file that needs the folder will fail in
      // writeFile.
      if (ec && !zip) return Unexpected(Errorf("mkdir %s: %w", target, Error::FromCode(ec)));
      // The owner keeps full access, so later entries can be written into the folder: 0555 becomes
      // 0755.
      if (!ec) ::chmod(target.c_str(), mode | 0700);
      continue;
    }
    std::string linkText;
    if (type == AE_IFLNK) {
      if (!zip) continue;  // tar links are skipped
      // A zip link entry becomes a file that holds its target.
      const char* t = archive_entry_symlink(*e);
      linkText = t ? t : "";
      // An empty text would make writeFile read entry data instead, so such a link is skipped.
      if (linkText.empty()) continue;
    } else if (type != AE_IFREG) {
      continue;  // hard links, devices, fifos
    } else if (!zip && archive_entry_hardlink(*e)) {
      // A tar hard link can carry the regular-file type, so the type test alone does not catch it.
      continue;
    }
    if (auto w = writeFile(target, r.get(), linkText, mode, budget); !w)
      return Unexpected(w.error());
  }
  return extracted;
}

}  // namespace

Result<std::string> extract(const std::string& archive, const std::string& dest) {
  // Lowered for the suffix test only; the file is opened under its name as given.
  std::string l = lower(archive);
  if (l.ends_with(".tar.gz") || l.ends_with(".tgz")) return extractArchive(archive, dest, false);
  if (l.ends_with(".zip")) return extractArchive(archive, dest, true);
  return Unexpected(Errorf("unsupported file format: %s", archive));
}

Result<> cleanup(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Unexpected(Error::FromCode(ec));
  return {};
}

std::shared_ptr<UIUpdater> NewUiUpdater(const std::string& externalUI, std::string url,
                                        const std::string& name) {
  // With neither setting the folder is <home>/ui and automatic download is off. Setting either
  // turns it on; a name alone gives <home>/ui/<name>.
  std::string path = (fs::path(constant::HomeDir()) / "ui").string();
  bool autoDownload = false;
  if (!externalUI.empty()) {
    path = constant::Resolve(externalUI);
    autoDownload = true;
  }
  if (!name.empty()) {
    path = (fs::path(path) / name).string();
    autoDownload = true;
  }
  return std::make_shared<UIUpdater>(std::move(path), std::move(url), autoDownload);
}

void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> u) {
  std::lock_guard lock(defaultMu);
  defaultUpdater = std::move(u);
}

std::shared_ptr<UIUpdater> DefaultUIUpdater() {
  std::lock_guard lock(defaultMu);
  // The caller gets its own reference, so the updater lives on even if another is set meanwhile.
  return defaultUpdater;
}

Task<void> UIUpdater::AutoDownloadUI() {
  if (!autoDownloadUI_) co_return;
  co_await uiLock().Lock();
  UIUnlock unlock;
  std::error_code ec;
  // Tested under the lock, so a call that waited for another's download finds the folder filled.
  // is_empty returns false on an error; the `ec` test keeps an unreadable folder from passing as
  // filled.
  if (fs::is_directory(externalUIPath_, ec) && !fs::is_empty(externalUIPath_, ec) && !ec) {
    log::Infoln("UI already exists, skip downloading");
    co_return;
  }
  log::Infoln("External UI downloading ...");
  auto r = co_await download();
  if (!r) log::Errorln("Error downloading UI: %s", r.error().Message());
}

Task<Result<>> UIUpdater::DownloadUI() {
  co_await uiLock().Lock();
  UIUnlock unlock;
  // Awaited here rather than handed back as a task, so that the lock is held until the download
  // ends.
  co_return co_await download();
}

// The new UI is unpacked whole into a fresh folder beside the old one and then swapped in, so
// the old UI stays until the new one is complete.
Task<Result<>> UIUpdater::download() {
  std::error_code ec;
  if (!fs::exists(externalUIPath_, ec)) {
    log::Infoln("dir %s does not exist, creating", externalUIPath_);
    // This also makes the parent, where the work folder is created below. A failure is only logged
    // here.
    fs::create_directories(externalUIPath_, ec);
    if (ec) log::Warnln("create dir %s error: %s", externalUIPath_, Error::FromCode(ec).Message());
  }
  auto data = co_await downloadForBytes(externalUIURL_);
  if (!data) co_return Unexpected(Errorf("can't download file: %w", data.error()));
  const std::string& bytes = *data;
  std::string ext;
  // The format is told from the content, not from the URL: "PK" 3 4 opens a zip, 1F 8B a gzip
  // stream. An HTML error page matches neither and is refused.
  if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 3 && bytes[3] == 4)
    ext = ".zip";
  else if (bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
           static_cast<unsigned char>(bytes[1]) == 0x8B)
    ext = ".tgz";
  else
    co_return Unexpected("unknown or unsupported file type");
  log::Debugln("compression Type: %s", ext);

  // Beside the UI folder (below home for a folder there): the swap is a rename on one file
  // system.
  fs::path parent = fs::path(externalUIPath_).parent_path();
  // A bare name such as "ui" has no parent part.
  if (parent.empty()) parent = constant::HomeDir();
  std::string work = (parent / ".ui-update-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so `work` holds the real folder name only after this
  // call.
  if (!::mkdtemp(work.data()))
    co_return Unexpected(Errorf("can't save compressed file: %w", errnoError(errno)));
  struct RemoveWork {
    std::string dir;
    ~RemoveWork() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } removeWork{work};
  // The extension is what extract() picks the format by.
  const std::string archive = work + "/download" + ext;
  if (auto w = resource::SafeWrite(archive, bytes, 0644, false); !w)
    co_return Unexpected(Errorf("can't save compressed file: %w", w.error()));
  const std::string unpackDir = work + "/unpacked";
  fs::create_directory(unpackDir, ec);
  auto extracted =
      co_await runtime::OnCpu([&archive, &unpackDir] { return extract(archive, unpackDir); });
  if (!extracted)
    co_return Unexpected(Errorf("can't extract compressed file: %w", extracted.error()));
  // extract() returns a folder name even if no entry was written, as with an empty archive; the
  // folder then does not exist.
  if (!fs::is_directory(*extracted, ec))
    co_return Unexpected(Errorf("can't extract compressed file: %s holds no files", archive));

  // Swap: the old folder moves into the work folder (removed with it), the new one takes its
  // place; a failed second rename puts the old one back.
  const std::string old = work + "/old";
  bool hadOld = fs::exists(externalUIPath_, ec);
  // The old folder has to move first, since rename cannot replace a folder that is not empty.
  // Between the two renames the UI path is briefly missing.
  if (hadOld && ::rename(externalUIPath_.c_str(), old.c_str()) != 0)
    co_return Unexpected(Errorf("rename UI folder failed: %w", errnoError(errno)));
  if (::rename(extracted->c_str(), externalUIPath_.c_str()) != 0) {
    // Saved before the put-back rename, which may overwrite errno.
    int e = errno;
    if (hadOld) ::rename(old.c_str(), externalUIPath_.c_str());
    co_return Unexpected(Errorf("rename UI folder failed: %w", errnoError(e)));
  }
  co_return Result<>{};
}

}  // namespace veyra::component::updater
