// Desktop services the controller layer drives, filled by the desktop integration: the modern
// information dialog, the save-file dialog, the system proxy and launch at login.
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veyra::app::controller {

class ModernDialog {
 public:
  virtual ~ModernDialog() = default;
  // An information dialog; `icon` is the code point of the app's icon font.
  virtual QCoro::Task<> showModernDialog(char32_t icon, std::string title, std::string message) = 0;
};

class SaveFileDialog {
 public:
  virtual ~SaveFileDialog() = default;
  // The path the user picked, none when cancelled.
  virtual QCoro::Task<std::optional<std::string>> saveFile(std::string suggestedName) = 0;
};

class SystemProxyService {
 public:
  virtual ~SystemProxyService() = default;
  // False (and a log line) when a setting could not be read or written.
  virtual QCoro::Task<bool> setSystemProxy(std::int64_t port, std::vector<std::string> bypass) = 0;
  virtual QCoro::Task<bool> removeSystemProxy() = 0;
};

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual QCoro::Task<> setLaunchAtLogin(bool enable) = 0;
};

}  // namespace veyra::app::controller
