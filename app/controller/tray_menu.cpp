/*
 * Builds the tray menu in two stages. buildTrayItems turns the tray state and a set of callbacks
 * into a plain TrayItem list, and SystemTray::setMenu turns that list into a QMenu under the icon.
 * A triggered entry restores its tick, runs the item's own action and then afterAction. A built
 * menu is not edited in place, so a state change shows only after a new list goes through setMenu,
 * which is also what first makes the icon visible.
 */
#include "app/controller/tray_menu.h"

#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/l10n/app_localizations.h"

namespace veyra::app::controller {

namespace {

TrayItem Normal(std::string_view label, std::function<void()> action) {
  return {TrayItem::Kind::normal, std::string(label), false, false, {}, std::move(action)};
}
TrayItem Tick(std::string_view label, bool checked, std::function<void()> action) {
  return {TrayItem::Kind::tick, std::string(label), checked, false, {}, std::move(action)};
}
TrayItem Separator() { return {TrayItem::Kind::separator, "", false, true, {}, {}}; }

// Copies the callback and its arguments into the closure, so an item stays usable after the
// TrayActions and the state it was built from are gone. An empty callback gives an action that
// does nothing.
template <class F, class... A>
std::function<void()> Bind(const F& f, A... args) {
  return [f, args...] {
    if (f) f(args...);
  };
}

QIcon DrawnIcon() {
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x33, 0x66, 0xcc));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(2, 2, 18, 18);
  return QIcon(pixmap);
}

}  // namespace

std::string trayIconPath() {
  return QCoreApplication::applicationDirPath().toStdString() + "/assets/images/tray_icon.png";
}

std::string proxyEnvLine(std::int64_t port) {
  return "export all_proxy=http://127.0.0.1:" + std::to_string(port);
}

std::vector<TrayItem> buildTrayItems(const model::TrayState& state, const TrayActions& a) {
  l10n::AppLocalizations t;
  std::vector<TrayItem> items;
  items.push_back(Normal(t.show(), Bind(a.show)));
  // The label names what a click will do, not the current state, so the item is a tick that is
  // never marked.
  items.push_back(Tick(state.isStart ? t.stop() : t.start(), false, Bind(a.toggleRunning)));
  items.push_back(Separator());
  const std::pair<model::Mode, std::string_view> modes[] = {{model::Mode::rule, t.rule()},
                                                            {model::Mode::global, t.global()},
                                                            {model::Mode::direct, t.direct()}};
  for (const auto& [mode, label] : modes)
    items.push_back(Tick(label, state.mode == mode, Bind(a.changeMode, mode)));
  items.push_back(Separator());
  for (const auto& group : state.groups) {
    TrayItem sub{TrayItem::Kind::submenu, group.name, false, false, {}, {}};
    // Null when the group has no recorded choice; then no member is ticked, as when the chosen
    // name is not among the members.
    const std::string* chosen = state.selectedMap.Find(group.name);
    for (const auto& member : group.all)
      sub.submenu.push_back(Tick(member.name, chosen && *chosen == member.name,
                                 Bind(a.selectProxy, group.name, member.name)));
    items.push_back(std::move(sub));
  }
  // Without groups this would put a second separator right after the one that closes the modes.
  if (!state.groups.empty()) items.push_back(Separator());
  if (state.isStart) {
    items.push_back(Tick(t.tun(), state.tunEnable, Bind(a.toggleTun)));
    items.push_back(Tick(t.systemProxy(), state.systemProxy, Bind(a.toggleSystemProxy)));
    items.push_back(Separator());
  }
  items.push_back(Tick(t.autoLaunch(), state.autoLaunch, Bind(a.toggleAutoLaunch)));
  // The port is fixed into the text here, so a changed port needs a rebuilt menu.
  items.push_back(Normal(t.copyEnvVar(), Bind(a.copyText, proxyEnvLine(state.port))));
  items.push_back(Separator());
  items.push_back(Normal(t.exit(), Bind(a.exit)));
  return items;
}

SystemTray::SystemTray(std::string iconPath) : icon_(std::make_unique<QSystemTrayIcon>()) {
  QPixmap pixmap;
  // A file that is missing or does not decode as PNG leads to the drawn icon.
  if (QFile::exists(QString::fromStdString(iconPath)) &&
      pixmap.load(QString::fromStdString(iconPath), "PNG"))
    icon_->setIcon(QIcon(pixmap));
  else
    icon_->setIcon(DrawnIcon());
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // The secondary button opens the context menu by itself.
            if (reason == QSystemTrayIcon::Trigger && onPrimaryClick) onPrimaryClick();
          });
}

// Defined here because the header only forward-declares the Qt classes its unique_ptr members must
// delete.
SystemTray::~SystemTray() = default;

bool SystemTray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void SystemTray::setMenu(std::vector<TrayItem> items) {
  icon_->setToolTip(kTrayTooltip);
  auto menu = std::make_unique<QMenu>();
  Fill(*menu, items);
  // The icon does not own its menu, so the new one is attached before the old one is let go.
  icon_->setContextMenu(menu.get());
  // The old menu may be the one whose item is running now.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
  items_ = std::move(items);
  icon_->show();
}

void SystemTray::Fill(QMenu& menu, const std::vector<TrayItem>& items) {
  for (const auto& item : items) {
    if (item.kind == TrayItem::Kind::separator) {
      menu.addSeparator();
      continue;
    }
    if (item.kind == TrayItem::Kind::submenu) {
      // The parent menu owns the submenu, so freeing the top menu frees the whole tree.
      QMenu* sub = menu.addMenu(QString::fromStdString(item.label));
      Fill(*sub, item.submenu);
      continue;
    }
    QAction* action = menu.addAction(QString::fromStdString(item.label));
    action->setEnabled(!item.disabled);
    if (item.kind == TrayItem::Kind::tick) {
      action->setCheckable(true);
      action->setChecked(item.checked);
    }
    const bool checked = item.checked;
    // The closure holds copies because the item list may be gone by the time of a click. The guard
    // turns null if the action has been destroyed.
    connect(action, &QAction::triggered, this,
            [this, run = item.action, guard = QPointer<QAction>(action), checked] {
              // The tick shows the state; a new state comes back as a new menu.
              if (guard && guard->isCheckable()) guard->setChecked(checked);
              // The action may call setMenu and replace this very menu; the deferred deletion
              // there keeps the closure alive until it returns.
              if (run) run();
              if (afterAction) afterAction();
            });
  }
}

}  // namespace veyra::app::controller
