/*
 * Asks a look-up function for three directories once, in the constructor, and keeps the answers. A
 * missing home or temporary directory clears ok_ and calls the fatal handler, while a missing
 * downloads directory is just left unset.
 */
#include "app/controller/app_paths.h"

#include <QFileInfo>
#include <cstdio>
#include <cstdlib>

namespace veyra::app::controller {
namespace {

std::string PlatformLookup(QStandardPaths::StandardLocation kind) {
  return QStandardPaths::writableLocation(kind).toStdString();
}

void ExitWithMessage(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

AppPaths& AppPaths::instance() {
  // Never deleted, so references to the paths stay valid during static destruction.
  static AppPaths* paths = new AppPaths;
  return *paths;
}

AppPaths::AppPaths(Lookup lookup, Fatal fatal) {
  if (!lookup) lookup = PlatformLookup;
  if (!fatal) fatal = ExitWithMessage;
  home_ = lookup(QStandardPaths::AppDataLocation);
  temporary_ = lookup(QStandardPaths::TempLocation);
  std::string download = lookup(QStandardPaths::DownloadLocation);
  if (!download.empty() && QFileInfo(QString::fromStdString(download)).isDir())
    download_ = std::move(download);
  if (home_.empty()) {
    ok_ = false;
    fatal(
        "The system gives the app no application-data directory, so it cannot keep its "
        "settings and profiles. Set HOME (or XDG_DATA_HOME) and start it again.");
    // Returning here keeps it to one fatal call when both directories are missing.
    return;
  }
  if (temporary_.empty()) {
    ok_ = false;
    fatal("The system gives the app no temporary directory. Set TMPDIR and start it again.");
  }
}

}  // namespace veyra::app::controller
