// The desktop around the controller: the tray menu built from the tray state, the window's
// events and the window_ext calls turned into controller operations, and the link listener.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/controller/app_controller.h"
#include "app/controller/app_links.h"
#include "app/controller/derived_providers.h"
#include "app/controller/global_state.h"
#include "app/controller/tray_menu.h"
#include "app/controller/window_handler.h"

namespace veyra::app::controller {

struct DesktopShellParts {
  GlobalState* state = nullptr;
  AppController* controller = nullptr;
  Derived<model::TrayState>* trayState = nullptr;
  SystemTray* tray = nullptr;       // none: no tray
  WindowHandler* window = nullptr;  // none: no window
  LinkListener* links = nullptr;
  std::function<void(const std::string&)> copyText;  // the clipboard when empty
};

class DesktopShell {
 public:
  explicit DesktopShell(DesktopShellParts parts);

  TrayActions trayActions();
  // Builds the tray menu from the current tray state.
  void updateTray();
  void onWindowEvent(std::string_view name);
  void onWindowExt(std::string_view method);
  // Profile links go to `confirmProfileLink`.
  void initLinkListener(std::function<void(std::string url)> confirmProfileLink);

 private:
  DesktopShellParts p_;
};

}  // namespace veyra::app::controller
