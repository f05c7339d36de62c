// The tray: the menu built as a plain item list from the tray state, and the icon that shows it
// as a QMenu.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/model/app_state.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace veyra::app::controller {

struct TrayItem {
  enum class Kind { normal, tick, separator, submenu };
  Kind kind = Kind::normal;
  std::string label;
  bool checked = false;
  bool disabled = false;
  std::vector<TrayItem> submenu;
  std::function<void()> action;
};

struct TrayActions {
  std::function<void()> show;
  std::function<void()> toggleRunning;
  std::function<void(model::Mode)> changeMode;
  std::function<void(const std::string& group, const std::string& proxy)> selectProxy;
  std::function<void()> toggleTun;
  std::function<void()> toggleSystemProxy;
  std::function<void()> toggleAutoLaunch;
  std::function<void(const std::string& text)> copyText;
  std::function<void()> exit;
};

// "export all_proxy=http://127.0.0.1:" + the port.
std::string proxyEnvLine(std::int64_t port);

// Labels from the current catalogue.
std::vector<TrayItem> buildTrayItems(const model::TrayState& state, const TrayActions& actions);

inline constexpr const char* kTrayTooltip = "Quillan";

// "assets/images/tray_icon.png" beside the app's executable.
std::string trayIconPath();

class SystemTray final : public QObject {
 public:
  // `iconPath`: a PNG; a drawn icon when it cannot be read.
  explicit SystemTray(std::string iconPath);
  ~SystemTray() override;

  static bool available();
  // Sets icon and tooltip and replaces the context menu; the icon is shown.
  void setMenu(std::vector<TrayItem> items);
  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon& icon() { return *icon_; }

  std::function<void()> onPrimaryClick;
  // After each chosen item's action.
  std::function<void()> afterAction;

 private:
  void Fill(QMenu& menu, const std::vector<TrayItem>& items);

  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  std::vector<TrayItem> items_;
};

}  // namespace veyra::app::controller
