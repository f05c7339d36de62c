// POST /restart: answers, shuts the executor down and execs the own file with the same argv.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "engine/common/runtime/runtime.h"
#include "engine/component/updater/updater.h"
#include "engine/hub/executor.h"
#include "engine/hub/route/router.h"
#include "engine/log/log.h"

extern char** environ;

namespace veyra::hub::route {

namespace {

Result<std::string> executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Unexpected("cannot find executable path");
  return std::string(buf, static_cast<std::size_t>(n));
}

// The process's own argument list, read from /proc (NUL-separated).
std::vector<std::string> ownArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string a;
  while (std::getline(in, a, '\0')) out.push_back(a);
  return out;
}

std::string jsonQuoted(const std::string& s) {
  Json j = s;
  return j.dump();
}

constant::Task<void> restartExecutable(std::string path) {
  executor::Shutdown();
  auto args = ownArgs();
  std::string list = "[";
  for (std::size_t i = 1; i < args.size(); ++i) list += std::string(i > 1 ? " " : "") + jsonQuoted(args[i]);
  list += "]";
  log::Infoln("restarting: %s %s", jsonQuoted(path), list);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  MarkAllCloseOnExec();
  ::execve(path.c_str(), argv.data(), environ);
  log::Fatalln("restarting: %s", std::strerror(errno));
  co_return;
}

}  // namespace

// Not every descriptor can be opened with the flag (Asio's sockets and the streams of the
// standard library are not), so the new image would inherit listening sockets that still hold
// their ports: every descriptor past the standard three is marked just before the exec.
void MarkAllCloseOnExec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(d);
}

static Response okThenRestart(const std::string& path) {
  Json j = Json::object();
  j["status"] = "ok";
  Response r = JSONResponse(j);
  r.keepAlive = false;
  r.afterWrite = [p = path] { runtime::SpawnStrand(restartExecutable(p), "restart"); };
  return r;
}

constant::Task<Response> Restart(Request&) {
  auto path = executablePath();
  if (!path) co_return ErrorResponse(500, "getting path: " + path.error().Message());
  co_return okThenRestart(*path);
}

constant::Task<Response> UpgradeCore(Request&) {
  log::Infoln("start update");
  auto path = executablePath();
  if (!path) co_return ErrorResponse(500, "getting path: " + path.error().Message());
  auto r = co_await component::updater::UpdateCore(*path);
  if (!r) {
    log::Warnln("%s", r.error().Message());
    co_return ErrorResponse(500, r.error().Message());
  }
  co_return okThenRestart(*path);
}

constant::Task<Response> UpdateUI(Request&) {
  auto u = component::updater::DefaultUIUpdater();
  // Before the first apply: the default folder, and no address to download from.
  if (!u) u = component::updater::NewUiUpdater("", "", "");
  auto r = co_await u->DownloadUI();
  if (!r) {
    log::Warnln("%s", r.error().Message());
    co_return ErrorResponse(500, r.error().Message());
  }
  Json j = Json::object();
  j["status"] = "ok";
  co_return JSONResponse(j);
}

constant::Task<Response> UpdateGeoDatabases(Request&) {
  auto r = co_await component::updater::UpdateGeoDatabases();
  if (!r) {
    log::Errorln("[GEO] update GEO databases failed: %v", r.error().Message());
    co_return ErrorResponse(500, r.error().Message());
  }
  co_return NoContent();
}

}  // namespace veyra::hub::route
