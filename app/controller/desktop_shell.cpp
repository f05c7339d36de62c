/*
 * Tray clicks, window events and platform calls are turned here into operations on the controller
 * and the global state. The constructor hooks callbacks that capture this object into the tray and
 * the window, so it must stay at its address for as long as they can fire. Tray, window, tray
 * state and links may be null and are checked before use, while the controller and the state are
 * required.
 */
#include "app/controller/desktop_shell.h"

#include <QClipboard>
#include <QGuiApplication>

namespace veyra::app::controller {

DesktopShell::DesktopShell(DesktopShellParts parts) : p_(std::move(parts)) {
  if (p_.tray) {
    p_.tray->onPrimaryClick = [this] {
      if (p_.window) p_.window->showWindow();
    };
    p_.tray->afterAction = [this] {
      // Resuming comes first so that the action's result can be drawn; scheduling then lets
      // rendering pause again.
      p_.state->renderPause().resumeRendering();
      p_.state->renderPause().scheduleRenderPause();
    };
  }
  if (p_.window) p_.window->onEvent = [this](std::string_view name) { onWindowEvent(name); };
}

TrayActions DesktopShell::trayActions() {
  // The controller pointer is copied into the actions, so those that use it alone do not depend on
  // this object.
  AppController* c = p_.controller;
  TrayActions a;
  a.show = [this] {
    if (p_.window) p_.window->showWindow();
  };
  a.toggleRunning = [c] { c->toggleRunning(); };
  a.changeMode = [c](model::Mode mode) { c->changeMode(mode); };
  a.selectProxy = [c](const std::string& group, const std::string& proxy) {
    c->updateCurrentSelectedMap(group, proxy);
    c->selectProxy(group, proxy);
  };
  a.toggleTun = [c] { c->toggleTun(); };
  a.toggleSystemProxy = [c] { c->toggleSystemProxy(); };
  a.toggleAutoLaunch = [c] { c->toggleAutoLaunch(); };
  a.copyText = [this](const std::string& text) {
    if (p_.copyText)
      p_.copyText(text);
    else if (auto* clipboard = QGuiApplication::clipboard())
      clipboard->setText(QString::fromStdString(text));
  };
  a.exit = [c] { c->fullExit(); };
  return a;
}

void DesktopShell::updateTray() {
  if (!p_.tray || !p_.trayState) return;
  // State and actions are read afresh on each call, so the menu reflects the moment of the call.
  p_.tray->setMenu(buildTrayItems(p_.trayState->Read(), trayActions()));
}

void DesktopShell::onWindowEvent(std::string_view name) {
  auto& pause = p_.state->renderPause();
  auto& windowSetting = p_.state->providers().windowSettingProvider;
  if (name == "close") {
    p_.controller->handleWindowClose();
  } else if (name == "focus") {
    pause.cancelPauseAndResume();
  } else if (name == "blur") {
    pause.scheduleRenderPause();
  } else if (name == "minimize") {
    p_.controller->savePreferencesDebounced();
  } else if (name == "resized" || name == "moved") {
    const auto bounds = p_.window ? p_.window->bounds() : std::nullopt;
    // Without bounds the stored size and position stay as they were.
    if (!bounds) return;
    model::WindowProps props = windowSetting.Read();
    // A resize changes only width and height and a move only top and left, so the other pair keeps
    // its stored values.
    if (name == "resized") {
      props.width = bounds->width;
      props.height = bounds->height;
    } else {
      props.top = bounds->top;
      props.left = bounds->left;
    }
    windowSetting.Set(std::move(props));
  }
}

void DesktopShell::onWindowExt(std::string_view method) {
  if (method == "taskbarCreated")
    updateTray();
  else if (method == "shouldTerminate")
    p_.controller->fullExit();
}

void DesktopShell::initLinkListener(std::function<void(std::string)> confirmProfileLink) {
  if (p_.links) p_.links->startAppLinksListener(std::move(confirmProfileLink));
}

}  // namespace veyra::app::controller
