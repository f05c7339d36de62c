/*
 * Turns platform network signals into connection-kind lists and forwards the ones that differ from
 * the list before. A stream takes an event callback and returns a cancel function, which the
 * watcher keeps and runs in its destructor, so a stream can be swapped for a scripted one.
 */
#include "app/screens/connectivity_watcher.h"

#include <QNetworkInformation>
#include <QObject>
#include <memory>

namespace veyra::app::screens {
namespace {

// Reachability is tested first, so a disconnected device gives "none" whatever medium is still
// reported.
ConnectivityWatcher::Kinds KindsOf(const QNetworkInformation& info) {
  if (info.reachability() == QNetworkInformation::Reachability::Disconnected) return {"none"};
  switch (info.transportMedium()) {
    case QNetworkInformation::TransportMedium::Ethernet:
      return {"ethernet"};
    case QNetworkInformation::TransportMedium::WiFi:
      return {"wifi"};
    case QNetworkInformation::TransportMedium::Cellular:
      return {"mobile"};
    case QNetworkInformation::TransportMedium::Bluetooth:
      return {"bluetooth"};
    case QNetworkInformation::TransportMedium::Unknown:
      break;
  }
  return {"other"};
}

}  // namespace

ConnectivityWatcher::Stream ConnectivityWatcher::platformStream() {
  return [](std::function<void(Kinds)> onEvent) -> std::function<void()> {
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) return {};
    auto* info = QNetworkInformation::instance();
    // The context object ties both connections together: destroying it in the cancel function
    // disconnects them. Nothing is emitted on subscribing, only on a later change.
    auto context = std::make_shared<QObject>();
    auto emitKinds = [info, onEvent] { onEvent(KindsOf(*info)); };
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, context.get(), emitKinds);
    QObject::connect(info, &QNetworkInformation::transportMediumChanged, context.get(), emitKinds);
    return [context]() mutable { context.reset(); };
  };
}

ConnectivityWatcher::ConnectivityWatcher(std::function<void()> onChange, Stream stream)
    : onChange_(std::move(onChange)) {
  if (!stream) return;
  cancel_ = stream([this](Kinds kinds) {
    // seen_ lets the first event through even when its list is empty and so equals the initial
    // last_.
    if (seen_ && kinds == last_) return;
    seen_ = true;
    last_ = std::move(kinds);
    if (onChange_) onChange_();
  });
}

ConnectivityWatcher::~ConnectivityWatcher() {
  if (cancel_) cancel_();
}

}  // namespace veyra::app::screens
