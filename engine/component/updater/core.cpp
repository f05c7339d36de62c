/*
 * Replaces the running executable with the newest published build. UpdateCore holds one
 * process-wide lock while updateCore fetches the version text, compares it with the configured
 * version and, if they differ, downloads the package into a work folder beside the executable,
 * unpacks it, checks its checksum and ELF header, keeps the old file in a backup folder and
 * renames the new one into place. Until that rename the file at the executable's path is left as
 * it was, so the checks, the mode change and the backup must all come before it. The release
 * address, version and rename function come from CoreSettings.
 */
#include "engine/component/updater/core.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "engine/common/crypto/kdf.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_mutex.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/file.h"
#include "engine/component/http/http.h"
#include "engine/component/updater/updater.h"
#include "engine/constant/types.h"
#include "engine/log/log.h"

namespace veyra::component::updater {

using constant::Task;
namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
// kArch goes into the package and file names and kMachine is compared with the ELF header, so both
// must name the same instruction set.
constexpr const char* kArch = "amd64";
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
constexpr int kMachine = EM_AARCH64;
#else
#error "no release package for this machine"
#endif

// Takes the code as an argument because a clean-up call such as close can overwrite errno; callers
// save it first where one comes between.
Error errnoError(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

net::AsyncMutex& updateLock() {
  static net::AsyncMutex m(runtime::DefaultExecutor());
  return m;
}
struct UpdateUnlock {
  ~UpdateUnlock() { updateLock().Unlock(); }
};

struct CancelOnExit {
  context::CancelFunc f;
  ~CancelOnExit() { f(); }
};

// A GET that must answer 200; the body is read up to `limit` bytes and one more, so that a
// longer body can be told apart.
Task<Result<std::string>> get(std::string url, std::chrono::seconds timeout, std::int64_t limit) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), timeout);
  CancelOnExit guard{cancel};
  auto resp = co_await http::HttpRequest(ctx, std::move(url), "GET", std::nullopt, std::nullopt);
  if (!resp) co_return Unexpected(Errorf("http request failed: %w", resp.error()));
  if ((*resp)->StatusCode() != 200)
    co_return Unexpected(Errorf("unexpected status %s", (*resp)->Status()));
  // A long body is not refused here: with a limit of 10 the caller gets 11 bytes and must compare
  // the size itself.
  auto body = co_await (*resp)->ReadBody(limit + 1);
  (*resp)->Close();
  if (!body) co_return Unexpected(Errorf("reading http body: %w", body.error()));
  co_return std::move(*body);
}

Result<> writeAll(const std::string& path, std::string_view data, mode_t mode, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return Unexpected(Errorf("open %s: %w", path, errnoError(errno)));
  // write may take fewer bytes than asked, so the loop goes on from off; a signal before any byte
  // was written just repeats the call.
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Unexpected(Errorf("write %s: %w", path, errnoError(e)));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return Unexpected(Errorf("write %s: %w", path, errnoError(errno)));
  return {};
}

// The one file of a gzip package, named by its header (last path element) or by the package.
Result<> gzFileUnpack(const std::string& pkg, const std::string& dir) {
  auto raw = utils::ReadFile(pkg);
  if (!raw) return Unexpected(Errorf("opening %s: %w", pkg, raw.error()));
  // zlib reads anything else through unchanged.
  if (raw->size() < 18 || static_cast<unsigned char>((*raw)[0]) != 0x1F ||
      static_cast<unsigned char>((*raw)[1]) != 0x8B)
    return Unexpected("gzip: invalid header");
  gzFile in = ::gzopen(pkg.c_str(), "rb");
  // gzopen can fail with errno at zero, for instance when memory runs out; EIO then keeps the
  // error from reading as success.
  if (!in) return Unexpected(Errorf("opening %s: %w", pkg, errnoError(errno ? errno : EIO)));
  // zlib does not hand out the header's name: read it from the header itself.
  std::string name;
  {
    const unsigned flg = static_cast<unsigned char>((*raw)[3]);
    // The fixed gzip header is 10 bytes. An extra field adds a two-byte little-endian length and
    // that many bytes, so a length of 4 moves the name to offset 16.
    std::size_t at = 10;
    if (flg & 0x04 && at + 2 <= raw->size())  // FEXTRA
      at += 2 + (static_cast<unsigned char>((*raw)[at]) | static_cast<unsigned char>((*raw)[at + 1])
                                                              << 8);
    if (flg & 0x08 && at < raw->size()) {  // FNAME
      auto end = raw->find('\0', at);
      if (end != std::string::npos) name = raw->substr(at, end - at);
    }
  }
  // Keeps the output directly inside dir: bin/core becomes core, and names that are empty, . or ..
  // cannot be files there.
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == "..") {
    name = fs::path(pkg).filename().string();
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
  }
  const std::string out = dir + "/" + name;
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) {
    int e = errno;
    ::gzclose(in);
    return Unexpected(Errorf("creating %s: %w", out, errnoError(e)));
  }
  Result<> r;
  // Counts unpacked bytes, as a small package can expand to far more; the check comes before the
  // write, so at most kMaxUnpackedSize bytes reach the file.
  std::uint64_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    int n = ::gzread(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      int code = 0;
      const char* why = ::gzerror(in, &code);
      r = Unexpected(Errorf("gzip: %s", why ? why : "read error"));
      break;
    }
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxUnpackedSize) {
      r = Unexpected(
          Errorf("copying: more than %d bytes", static_cast<long long>(kMaxUnpackedSize)));
      break;
    }
    if (::write(fd, buf, static_cast<std::size_t>(n)) != n) {
      r = Unexpected(Errorf("copying: %w", errnoError(errno)));
      break;
    }
  }
  // The close runs in any case, but its failure is reported only if nothing failed earlier.
  if (::close(fd) != 0 && r) r = Unexpected(Errorf("closing %s: %w", out, errnoError(errno)));
  // gzclose also reports a stream that ended midway, which gzread may have shown as a plain end of
  // data.
  if (int z = ::gzclose(in); z != Z_OK && r) r = Unexpected(Errorf("closing gzip: error %d", z));
  return r;
}

// The first entry of a zip package.
Result<> zipFileUnpack(const std::string& pkg, const std::string& dir) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  struct Free {
    archive* a;
    ~Free() { archive_read_free(a); }
  } freeA{a};
  auto fail = [&](const char* step) {
    const char* s = archive_error_string(a);
    return Unexpected(Errorf("%s: %s", step, s ? s : "archive error"));
  };
  if (archive_read_open_filename(a, pkg.c_str(), 64 * 1024) != ARCHIVE_OK) return fail("opening");
  archive_entry* e = nullptr;
  int h = archive_read_next_header(a, &e);
  if (h == ARCHIVE_EOF) return Unexpected("no files in the zip archive");
  if (h < ARCHIVE_WARN) return fail("opening entry");
  const char* n = archive_entry_pathname(e);
  // A path ending in a slash, or none at all, gives an empty file name and is refused with the
  // directories.
  std::string name = fs::path(n ? n : "").filename().string();
  if (archive_entry_filetype(e) == AE_IFDIR || name.empty())
    return Unexpected("the target file is a directory");
  if (archive_entry_filetype(e) != AE_IFREG) return Unexpected("the target file is not a file");
  const std::string out = dir + "/" + name;
  // Only the read, write and execute bits are taken from the entry; set-user-ID and the like are
  // masked off.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  archive_entry_perm(e) & 0777);
  if (fd < 0) return Unexpected(Errorf("creating %s: %w", out, errnoError(errno)));
  Result<> r;
  std::uint64_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t got = archive_read_data(a, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      r = fail("copying");
      break;
    }
    total += static_cast<std::uint64_t>(got);
    if (total > kMaxUnpackedSize) {
      r = Unexpected(
          Errorf("copying: more than %d bytes", static_cast<long long>(kMaxUnpackedSize)));
      break;
    }
    if (::write(fd, buf, static_cast<std::size_t>(got)) != got) {
      r = Unexpected(Errorf("copying: %w", errnoError(errno)));
      break;
    }
  }
  if (::close(fd) != 0 && r) r = Unexpected(Errorf("closing %s: %w", out, errnoError(errno)));
  return r;
}

// An executable of this machine: a 64-bit little-endian ELF executable of its instruction set.
Result<> checkELF(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Unexpected(Errorf("open %s: %w", path, errnoError(errno)));
  Elf64_Ehdr h{};
  ssize_t n = ::read(fd, &h, sizeof h);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
    return Unexpected(Errorf("%s is not an ELF file", path));
  // ET_DYN is accepted because position-independent executables carry that type.
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB ||
      h.e_machine != kMachine || (h.e_type != ET_EXEC && h.e_type != ET_DYN))
    return Unexpected(Errorf("%s is not an executable for linux-%s", path, kArch));
  return {};
}

// High half first and in lower case, 0x3F giving 3f, to match what checksumFor returns.
std::string hexOf(const std::array<std::byte, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += digits[std::to_integer<unsigned>(b) >> 4];
    s += digits[std::to_integer<unsigned>(b) & 15];
  }
  return s;
}

// Copies `from` to `to` (mode kept) when a hard link cannot be made.
Result<> copyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Unexpected(Error::FromCode(ec));
  return {};
}

// Keeps the running file at `backup` while it stays in place.
Result<> backup(const std::string& exec, const std::string& backupDir, const std::string& to) {
  log::Infoln("updater: backing up current ExecFile:%s to %s", exec, to);
  ::mkdir(backupDir.c_str(), 0755);
  // link fails if its target exists, so an earlier backup goes first; ENOENT only means there was
  // none.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT)
    return Unexpected(Errorf("remove %s: %w", to, errnoError(errno)));
  // Both names then refer to one file, and a later rename over exec leaves the backup name on the
  // old contents.
  if (::link(exec.c_str(), to.c_str()) == 0) return {};
  // These codes mean that a hard link is not possible here, so the contents are copied instead.
  if (errno != EXDEV && errno != EPERM && errno != EMLINK)
    return Unexpected(Errorf("link %s: %w", to, errnoError(errno)));
  return copyFile(exec, to);
}

Task<Result<>> updateCore(std::string exec) {
  // A copy, so changes to CoreSettings during the awaits below do not reach an update already
  // under way.
  const CoreOptions opts = CoreSettings();
  // A version such as alpha-1a2b takes the Prerelease-Alpha release, v1.2.0 the latest one.
  const bool alpha = opts.version.size() > 4 && opts.version.starts_with("alpha");
  const std::string channel =
      opts.endpoint + (alpha ? "/releases/download/Prerelease-Alpha" : "/releases/latest/download");
  auto body = co_await get(channel + "/version.txt", std::chrono::seconds(5), kMaxVersionSize);
  if (!body) co_return Unexpected(Errorf("get Latest Version fail: %w", body.error()));
  if (static_cast<std::int64_t>(body->size()) > kMaxVersionSize)
    co_return Unexpected(Errorf("get Latest Version fail: version text longer than %d bytes",
                                static_cast<long long>(kMaxVersionSize)));
  // Trailing newlines would spoil both the comparison and the package URL.
  std::string latest = std::move(*body);
  while (!latest.empty() && latest.back() == '\n') latest.pop_back();
  log::Infoln("current version %s, latest version %s", opts.version, latest);
  // Versions are compared for equality only, so any other text leads to an update, and being up to
  // date is returned as an error.
  if (latest == opts.version)
    co_return Unexpected(Error::New("update error: already using latest version"));

  const std::string exeName = executableName();
  const std::string packageURL = channel + "/ravlin-linux-" + kArch + "-" + latest + ".gz";
  // Takes everything by value and captures nothing, because parameters are copied into the
  // coroutine's frame while captures would live in the lambda object.
  auto run = [](std::string exec, std::string exeName, std::string packageURL,
                CoreOptions opts) -> Task<Result<>> {
    // prepare
    if (packageURL.ends_with("/"))
      co_return Unexpected(Errorf("preparing: %w", Errorf("invalid PackageURL: %q", packageURL)));
    const std::string execDir = fs::path(exec).parent_path().string();
    // Beside the executable, so that the final rename normally stays on one file system; rename
    // cannot cross to another.
    const std::string updateDir = execDir + "/nimb-update";
    const std::string packageName = packageURL.substr(packageURL.rfind('/') + 1);
    const std::string packageFile = updateDir + "/" + packageName;
    // The package must unpack to this very name, or checkELF finds no file to open.
    const std::string unpacked = updateDir + "/" + exeName;
    const std::string backupDir = execDir + "/nimb-backup";
    const std::string backupFile = backupDir + "/" + fs::path(exec).filename().string();
    log::Infoln("updateExeName: %s ", exeName);
    log::Infoln("updater: updating using url: %s", packageURL);
    // Stops early if there is no file to replace; its mode is used again for the new file.
    struct stat st {};
    if (::stat(exec.c_str(), &st) != 0)
      co_return Unexpected(
          Errorf("preparing: %w", Errorf("checking %q: %w", exec, errnoError(errno))));

    // A folder left by an update that did not finish would block every later one.
    if (auto c = cleanup(updateDir); !c) co_return Unexpected(Errorf("preparing: %w", c.error()));
    // Calls cleanup again on every way out, success included, and ignores its result.
    struct Clean {
      std::string dir;
      ~Clean() { cleanup(dir); }
    } clean{updateDir};

    // download
    auto pkg = co_await get(packageURL, std::chrono::seconds(90), kMaxPackageSize);
    if (!pkg) co_return Unexpected(Errorf("downloading package file: %w", pkg.error()));
    log::Debugln("updater: reading http body");
    if (static_cast<std::int64_t>(pkg->size()) >= kMaxPackageSize)
      co_return Unexpected(Errorf(
          "downloading package file: reading http body: attempted to read more than %d bytes",
          static_cast<long long>(kMaxPackageSize)));
    log::Debugln("updateDir %s", updateDir);
    // An existing folder is an error here, which is why cleanup ran first.
    if (::mkdir(updateDir.c_str(), 0755) != 0)
      co_return Unexpected(
          Errorf("downloading package file: %w", Errorf("mkdir error: %w", errnoError(errno))));
    log::Debugln("updater: saving package to file %s", packageFile);
    if (auto w = writeAll(packageFile, *pkg, 0644, true); !w)
      co_return Unexpected(Errorf("downloading package file: %w", w.error()));

    // unpack
    log::Infoln("updater: unpacking package");
    const bool zip = packageName.ends_with(".zip");
    if (!zip && !packageName.ends_with(".gz"))
      co_return Unexpected(Errorf("unpacking: %w", Error::New("unknown package extension")));
    // The captured references stay valid because this coroutine is suspended, with its locals
    // alive, until the work is done.
    auto u = co_await runtime::OnCpu([zip, &packageFile, &updateDir] {
      return zip ? zipFileUnpack(packageFile, updateDir) : gzFileUnpack(packageFile, updateDir);
    });
    if (!u)
      co_return Unexpected(
          Errorf("unpacking: %w",
                 Errorf(zip ? ".zip unpack failed: %w" : ".gz unpack failed: %w", u.error())));

    // verify: the published checksum of the package, then the unpacked file itself
    auto sums = co_await get(packageURL + ".sha256", std::chrono::seconds(90), kMaxVersionSize);
    if (!sums) co_return Unexpected(Errorf("verifying: %w", sums.error()));
    auto want = checksumFor(*sums, packageName);
    if (!want)
      co_return Unexpected(Errorf(
          "verifying: %w", Errorf("no checksum for %s in %s.sha256", packageName, packageName)));
    // Hashes the bytes in memory, the same ones written to packageFile; both sides of the
    // comparison are lower-case hex.
    const std::string got = hexOf(crypto::SHA256(std::as_bytes(std::span(*pkg))));
    if (got != *want)
      co_return Unexpected(
          Errorf("verifying: %w", Errorf("checksum mismatch: %s, expected %s", got, *want)));
    // The chmod that follows gives the new file the old one's permissions plus read and execute
    // for the owner, so 0644 becomes 0744, before the file can appear at exec.
    if (auto e = checkELF(unpacked); !e) co_return Unexpected(Errorf("verifying: %w", e.error()));
    ::chmod(unpacked.c_str(), (st.st_mode & 0777) | 0500);

    // back up by a link; the running file stays where it is
    if (auto b = backup(exec, backupDir, backupFile); !b)
      co_return Unexpected(Errorf("backuping: %w", b.error()));

    // replace: one rename puts the new file over the old
    log::Infoln("replacing: %s to %s", unpacked, exec);
    // With the default rename, a failure leaves the old file at exec.
    if (opts.rename(unpacked.c_str(), exec.c_str()) != 0)
      co_return Unexpected(Errorf("replacing: %w", errnoError(errno)));
    log::Infoln("updater: renamed: %s to %s", unpacked, exec);
    co_return Result<>{};
  };
  // The outcome of run is logged in one place; failures before this point, such as being up to
  // date already, return without an error line.
  auto r = co_await run(std::move(exec), exeName, packageURL, opts);
  if (!r)
    log::Errorln("updater: failed: %v", r.error().Message());
  else
    log::Infoln("updater: finished");
  co_return r;
}

}  // namespace

CoreOptions& CoreSettings() {
  static CoreOptions o{"https://github.com/veyra-core/ravlin", std::string(constant::EngineVersion),
                       [](const char* from, const char* to) { return ::rename(from, to); }};
  return o;
}

std::string executableName() { return std::string("ravlin-linux-") + kArch; }

// Expects lines in the form sha256sum prints: 64 hex digits, a space, a space or asterisk, then
// the name. Other lines are skipped, and the first one for fileName gives its digest in lower
// case.
std::optional<std::string> checksumFor(std::string_view text, std::string_view fileName) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // 64 digits and two separators; with anything shorter, line[65] would run past the end.
    if (line.size() < 66) continue;
    std::string_view hex = line.substr(0, 64);
    bool ok = true;
    std::string lowerHex;
    for (char c : hex) {
      char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ok = ok && ((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'));
      lowerHex += l;
    }
    if (!ok || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) continue;
    std::string_view name = line.substr(66);
    // Only the last path element counts, so a line for dist/a.gz answers a.gz.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    if (name == fileName) return lowerHex;
  }
  return std::nullopt;
}

Task<Result<>> UpdateCore(std::string execPath) {
  co_await updateLock().Lock();
  // Must be declared only once the lock is held, since its destructor unlocks unconditionally. It
  // lives until the awaited update ends, so a second caller waits and then fetches the version
  // afresh.
  UpdateUnlock unlock;
  co_return co_await updateCore(std::move(execPath));
}

}  // namespace veyra::component::updater
