/*
 * Routes the platform's calls by method name to the core, the listeners or the parameter provider.
 * The constructor hands the channel a callback that captures this, so the handler must outlive the
 * channel's last call.
 */
#include "app/controller/service_channel_handler.h"

namespace veyra::app::controller {

ServiceChannelHandler::ServiceChannelHandler(ServiceChannel& channel, CoreHandler& core)
    : core_(core) {
  channel.setMethodCallHandler(
      [this](std::string method, Json argument) { return handle(std::move(method), argument); });
}

QCoro::Task<ServiceChannelHandler::Json> ServiceChannelHandler::handle(std::string method,
                                                                       Json argument) {
  if (method == "gc") {
    co_await core_.forceGc();
  } else if (method == "getStartForegroundParams") {
    co_return Json(foregroundParams_ ? foregroundParams_() : std::string());
  } else if (method == "started") {
    if (!argument.is_number_integer()) co_return Json();
    const auto fd = argument.get<std::int64_t>();
    // Loops over a copy, because onStarted may suspend and an addListener in the meantime could
    // move the elements of listeners_.
    for (const auto& l : std::vector(listeners_))
      if (l.onStarted) co_await l.onStarted(fd);
  } else if (method == "dnsChanged") {
    const std::string servers = argument.is_string() ? argument.get<std::string>() : std::string();
    for (const auto& l : listeners_)
      if (l.onDnsChanged) l.onDnsChanged(servers);
  }
  co_return Json();
}

}  // namespace veyra::app::controller
