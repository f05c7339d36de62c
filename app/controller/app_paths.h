// Where the app's files live: the home directory (the platform's application-data directory;
// every app file and the engine's own home lie in it), the temporary directory and the downloads
// directory, asked of the platform once.
#pragma once

#include <QStandardPaths>
#include <functional>
#include <optional>
#include <string>

namespace veyra::app::controller {

class AppPaths {
 public:
  // The platform's answer for one kind; empty when it has none.
  using Lookup = std::function<std::string(QStandardPaths::StandardLocation)>;
  // Called with a message when the home or the temporary directory is missing; the default
  // writes it to standard error and ends the process with status 1, since nothing in the app
  // can work without them.
  using Fatal = std::function<void(const std::string&)>;

  // The process's paths, asked of QStandardPaths on first use.
  static AppPaths& instance();
  explicit AppPaths(Lookup lookup = {}, Fatal fatal = {});

  // Valid only when the look-up succeeded (otherwise `fatal` ran).
  const std::string& homeDirectory() const { return home_; }
  const std::string& temporaryDirectory() const { return temporary_; }
  // None when the platform has no downloads directory or it does not exist.
  const std::optional<std::string>& downloadDirectory() const { return download_; }
  bool ok() const { return ok_; }

 private:
  std::string home_;
  std::string temporary_;
  std::optional<std::string> download_;
  bool ok_ = true;
};

}  // namespace veyra::app::controller
