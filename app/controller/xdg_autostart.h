// Launch at login through the XDG autostart folder, and the quillan: link scheme's handler
// entry. Enabled = $XDG_CONFIG_HOME/autostart/quillan.desktop is present and not Hidden.
#pragma once

#include <qcoro/qcorotask.h>

#include <string>

#include "app/controller/command_runner.h"
#include "app/controller/desktop_services.h"

namespace veyra::app::controller {

inline constexpr const char* kDesktopFileName = "quillan.desktop";
inline constexpr const char* kLinkScheme = "quillan";

// One Exec argument as the Desktop Entry rules want it: double-quoted when it holds a reserved
// character (with ", `, $ and \ escaped inside), "%" doubled; then escaped as a string value.
std::string desktopExecArgument(const std::string& argument);

// $XDG_CONFIG_HOME, else ~/.config; $XDG_DATA_HOME, else ~/.local/share.
std::string xdgConfigHome();
std::string xdgDataHome();

class XdgLaunchAtLogin final : public LaunchAtLogin {
 public:
  // `executable`: the app's own executable; `configHome`: xdgConfigHome() when empty.
  explicit XdgLaunchAtLogin(std::string executable, std::string configHome = {});

  std::string path() const;
  bool isEnabled() const;
  bool enable();
  bool disable();
  // Makes the entry's state equal to `enable`; nothing is written when it already is.
  QCoro::Task<> setLaunchAtLogin(bool enable) override;

 private:
  std::string executable_;
  std::string configHome_;
};

// Writes the scheme handler's entry into `dataHome`/applications (xdgDataHome() when empty) and
// makes it the default for x-scheme-handler/quillan; false (and a log line) when either fails.
QCoro::Task<bool> registerLinkScheme(CommandRunner& runner, std::string executable,
                                     std::string dataHome = {});

}  // namespace veyra::app::controller
