/*
 * Loads provider content from a local file or over HTTP and stores it by whole-file replacement.
 * Both Read coroutines return the bytes with a hash computed from them; the HTTP one combines the
 * caller's previous hash with the shared entity-tag store to ask the server whether anything
 * changed. Write on either vehicle goes through SafeWrite, which depends on the order write,
 * flush, close, rename.
 */
#include "engine/component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/common/errors/gofmt.h"
#include "engine/common/utils/file.h"
#include "engine/component/resource/etag.h"

namespace veyra::component::resource {

using constant::Task;
using constant::provider::VehicleContent;

namespace {

Error Errno(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

// Every missing folder of `dir`, mode 0755.
Result<void> MkdirAll(const std::filesystem::path& dir) {
  std::filesystem::path at;
  // For a/b/c this tries a, a/b and a/b/c in turn, since mkdir creates one level only. A level
  // that already exists, or that another process has just made, gives EEXIST and counts as done.
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Unexpected(Errorf("mkdir %s: %w", at.string(), Errno(errno)));
  }
  return {};
}

}  // namespace

Result<void> SafeWrite(const std::string& path, std::string_view data, unsigned mode,
                       bool makeDirs) {
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (makeDirs && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto m = MkdirAll(dir); !m) return m;
  }
  // A rename is atomic only within one file system, so the temporary file sits next to its target.
  // mkostemp fills in the X characters in place, and tmp then holds the real name.
  std::string tmp = (dir / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Unexpected(Errorf("open %s: %w", path, Errno(errno)));
  // Takes the error number as an argument, so close and unlink can change errno without spoiling
  // the report.
  auto fail = [&](std::string_view op, int e) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Unexpected(Errorf("%s %s: %w", op, path, Errno(e)));
  };
  if (mode != 0600 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  for (std::size_t off = 0; off < data.size();) {
    // write may take fewer bytes than asked: if 4 of 10 are taken, the next turn sends the other 6
    // from offset 4.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // fail is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Errorf("close %s: %w", path, Errno(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Errorf("rename %s: %w", path, Errno(e)));
  }
  // The rename itself reaches the disk with the folder.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

Task<Result<VehicleContent>> FileVehicle::Read(const context::Context&, const utils::HashType&) {
  auto bytes = utils::ReadFile(path_);
  if (!bytes) co_return Unexpected(bytes.error());
  auto hash = utils::MakeHash(*bytes);
  co_return VehicleContent{std::move(*bytes), hash};
}

HTTPVehicle::HTTPVehicle(std::string url, std::string path, std::string proxy,
                         std::optional<http::Header> header, std::chrono::nanoseconds timeout,
                         std::int64_t sizeLimit)
    : url_(std::move(url)),
      path_(std::move(path)),
      proxy_(std::move(proxy)),
      header_(std::move(header)),
      timeout_(timeout),
      sizeLimit_(sizeLimit) {}

Task<Result<VehicleContent>> HTTPVehicle::Read(const context::Context& parent,
                                               const utils::HashType& previous) {
  // Copied because the caller's object may be gone once the coroutine resumes after the request.
  const utils::HashType prev = previous;
  // A time-out of zero or less sets none.
  auto [ctx, cancel] =
      timeout_.count() > 0 ? context::WithTimeout(parent, timeout_) : context::WithCancel(parent);
  struct CancelOnExit {
    context::CancelFunc f;
    ~CancelOnExit() { f(); }
  } guard{cancel};

  std::optional<http::Header> header = header_;
  bool conditional = false;
  auto store = GetETagStore();
  // The stored tag is sent only if it belongs to the content the caller holds. With hash A at the
  // caller and a tag for hash B in the store, a 304 would confirm B while the caller keeps A.
  if (ETag() && prev.IsValid() && store) {
    auto v = store->GetETagWithHash(url_);
    if (v.Hash == prev && !v.ETag.empty()) {
      // Works on a copy, so header_ itself does not carry the tag into a later read.
      http::Header h = header_ ? *header_ : http::Header{};
      h["If-None-Match"] = {v.ETag};
      header = std::move(h);
      conditional = true;
    }
  }
  auto r = co_await http::HttpRequestWithProxy(ctx, url_, "GET", std::move(header), {}, proxy_);
  if (!r) co_return Unexpected(r.error());
  auto& resp = **r;
  if (inRead_) inRead_(resp);
  int code = resp.StatusCode();
  if (code >= 200 && code <= 299) {
    auto body = co_await resp.ReadBody(sizeLimit_);
    if (!body) co_return Unexpected(body.error());
    auto hash = utils::MakeHash(*body);
    // Saves the tag with the hash of its own body, which the check above relies on. An empty tag
    // makes the next read unconditional.
    if (ETag() && store)
      store->SetETagWithHash(url_, {hash, resp.Get("ETag"), std::chrono::system_clock::now()});
    co_return VehicleContent{std::move(*body), hash};
  }
  // The absent content tells the caller to keep what it has. A 304 to a request without the tag
  // falls through to the error.
  if (code == 304 && conditional) co_return VehicleContent{std::nullopt, prev};
  co_return Unexpected(Error::New(resp.Status()));
}

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path) {
  return std::make_shared<FileVehicle>(std::move(path));
}

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            std::optional<http::Header> header,
                                            std::chrono::nanoseconds timeout,
                                            std::int64_t sizeLimit) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path), std::move(proxy),
                                       std::move(header), timeout, sizeLimit);
}

}  // namespace veyra::component::resource
