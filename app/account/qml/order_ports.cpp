/*
 * Looks up each outside service of the order pages at the moment of the call: an entry set in the
 * shared ports wins, and otherwise the process-wide default answers. The lookups keep no result,
 * so a port replaced between two calls counts from the next call on. The polling differs in that
 * its success steps are installed on the object itself and stay there.
 */
#include "app/account/qml/order_ports.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>

#include "app/account/qml/celebration_overlay.h"
#include "app/screens/widgets/dialog_host.h"
#include "app/screens/widgets/toast_state.h"

namespace veyra::app::account {

OrderPagePorts& orderPagePorts() {
  static OrderPagePorts ports;
  return ports;
}

PanelClient& orderClient() {
  auto* c = orderPagePorts().client;
  return c ? *c : PanelClient::instance();
}

controller::Clock& orderClock() {
  auto* c = orderPagePorts().clock;
  return c ? *c : controller::SystemClock::instance();
}

std::int64_t orderWallMs() {
  const auto& wall = orderPagePorts().wallMs;
  return wall ? wall() : QDateTime::currentMSecsSinceEpoch();
}

void orderToast(const QString& text) {
  const auto& toast = orderPagePorts().toast;
  if (toast)
    toast(text);
  else if (auto* host = screens::ToastState::instance())
    host->showToast(text);
}

void orderCopy(const QString& text) {
  const auto& copy = orderPagePorts().clipboard;
  if (copy)
    copy(text);
  else if (auto* board = QGuiApplication::clipboard())
    board->setText(text);
}

UrlOpener& orderOpener() {
  auto* o = orderPagePorts().opener;
  static DesktopUrlOpener desktop;
  return o ? *o : desktop;
}

StatusPolling& orderPolling() {
  auto* p = orderPagePorts().polling;
  StatusPolling& polling = p ? *p : StatusPolling::instance();
  // The paid dialog doubles as the mark of a finished set-up: a polling that already has one keeps
  // all its steps, so a caller's own are not overwritten.
  if (!polling.hasPaidDialog()) {
    polling.setCelebration(&CelebrationOverlay::instance());
    polling.setCheckSubscription([]() -> QCoro::Task<> {
      // Reads the port when the check runs, so one set later still counts; the local copy keeps
      // the callable alive during the await even if the ports are reset.
      if (auto check = orderPagePorts().checkSubscription) co_await check();
    });
    polling.setPaidDialog([](std::string title, std::string message) {
      if (auto* host = screens::DialogHost::instance())
        host->showModernDialog(QString::fromStdString(message), 0xE15A,
                               QString::fromStdString(title),
                               {{"iconColor", QColor::fromRgba(0xFF4CAF50)}});
    });
  }
  return polling;
}

}  // namespace veyra::app::account
