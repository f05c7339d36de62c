/*
 * Gives the engine file the network capabilities it needs, asking for rights through pkexec. A
 * file that already has them is left alone; otherwise its permissions and its folder's are checked
 * first, and setcap runs only if no objection is found.
 */
#include "app/controller/core_authorizer.h"

#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <filesystem>

#include "app/model/utils.h"

namespace veyra::app::controller {

// The sets must match exactly, so a file with one more or one fewer capability is not authorized.
// A file whose capabilities cannot be read counts the same.
bool isCoreHelperAuthorized(const std::string& enginePath) {
  cap_t have = cap_get_file(enginePath.c_str());
  if (!have) return false;
  cap_t want = cap_from_text("cap_net_admin,cap_net_bind_service,cap_net_raw=ep");
  const bool same = want && cap_compare(have, want) == 0;
  cap_free(have);
  if (want) cap_free(want);
  return same;
}

// Returns the objection as text for the log, or an empty string if there is none. It can change
// the file: one owned by the caller is set to 0700 first, so 0755 passes, while the same mode
// under another owner is refused as runnable by others.
std::string coreHelperUnsafeReason(const std::string& enginePath) {
  struct stat file {};
  if (::stat(enginePath.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
    return "the engine file " + enginePath + " is missing";
  if (file.st_uid == ::geteuid() && (file.st_mode & 07777) != 0700) {
    if (::chmod(enginePath.c_str(), 0700) != 0) return "cannot make " + enginePath + " 0700";
    // Keeps the mode read earlier in step with the chmod, as the checks below use it.
    file.st_mode = (file.st_mode & ~07777) | 0700;
  }
  if (file.st_mode & (S_IWGRP | S_IWOTH)) return enginePath + " is writable by others";
  if (file.st_mode & (S_IXGRP | S_IXOTH)) return enginePath + " is runnable by others";
  const std::string folder = std::filesystem::path(enginePath).parent_path().string();
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return "the folder " + folder + " is missing";
  // Whoever can write to the folder can replace the file in it, whatever the file's own mode.
  if (dir.st_mode & (S_IWGRP | S_IWOTH)) return "the folder " + folder + " is writable by others";
  return {};
}

QCoro::Task<model::AuthorizeCode> authorizeCoreHelper(CommandRunner& runner,
                                                      std::string enginePath) {
  if (isCoreHelperAuthorized(enginePath)) co_return model::AuthorizeCode::none;
  const std::string unsafe = coreHelperUnsafeReason(enginePath);
  if (!unsafe.empty()) {
    model::appLog("authorizeCoreHelper: " + unsafe);
    co_return model::AuthorizeCode::error;
  }
  // With folders given, Qt searches only those and not PATH.
  QString setcap = QStandardPaths::findExecutable("setcap", {"/usr/sbin", "/sbin"});
  if (setcap.isEmpty()) setcap = "/usr/sbin/setcap";
  // pkexec wants an absolute program path; the arguments go over as they are.
  std::vector<std::string> argv = {"pkexec", setcap.toStdString(), std::string(kCoreCapabilities),
                                   enginePath};
  const auto result = co_await runner.run(std::move(argv));
  if (!result.ok()) {
    model::appLog("authorizeCoreHelper: pkexec setcap exited " + std::to_string(result.exitCode));
    co_return model::AuthorizeCode::error;
  }
  co_return model::AuthorizeCode::success;
}

}  // namespace veyra::app::controller
