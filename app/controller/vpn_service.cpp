/*
 * Brings the engine up inside the app's process and wires it to the platform's channel. runService
 * loads the library, reads the settings, installs the channel handler and opens the invoke port.
 * It then either quick-starts the engine and asks the platform to start its VPN, or, if a main
 * port is registered, relays actions and pushed messages between that port and the engine.
 * Questions from the engine arrive on the invoke port, and handleInvokeMessage takes them to the
 * platform and hands back the answers. The returned VpnService owns the ports and handlers, so it
 * must be held while they are in use.
 */
#include "app/controller/vpn_service.h"

#include <QCoreApplication>
#include <algorithm>

#include "app/controller/app_paths.h"
#include "app/controller/config_builder.h"
#include "app/controller/controller_secret.h"
#include "app/controller/native_ports.h"
#include "app/model/utils.h"

namespace veyra::app::controller {
namespace {

using Json = ServiceChannel::Json;

// The foreground notification: the profile's name and the current speeds.
std::string foregroundParams(NativeCoreService& native) {
  auto traffic = native.getTraffic();
  // Without a traffic reading the notification falls back to zero speeds.
  model::TrafficSample sample = traffic ? *traffic : model::TrafficSample(0, 0);
  Json params{{"title", native.getCurrentProfileName()}, {"content", ToString(sample)}};
  return RecordText(params);
}

QCoro::Task<> onStarted(NativeCoreService* native, std::int64_t fd) {
  model::appLog("vpn started fd: " + std::to_string(fd));
  auto time = native->startTun(static_cast<int>(fd));
  model::appLog("vpn start tun time: " + (time ? ToString(*time) : std::string("null")));
  co_return;
}

// The port and the action are taken by value, so they live in the coroutine's frame while the
// engine works and the port callback that began it has long returned.
QCoro::Task<> forwardAction(NativeCoreService* native, std::int64_t mainPort, std::string action) {
  std::string result = co_await native->invokeAction(std::move(action));
  NativePorts::instance().post(mainPort, std::move(result));
}

// A failed start: the platform stops its VPN, the error is logged and the process ends.
// Gives back the error text, not a Result: GCC 12 fails on a co_await of a task of this
// function's Result type (expected's operator== recursing through the handle check).
QCoro::Task<std::string> failStart(ServiceChannel& channel, const ServiceOptions& options,
                                   std::string error) {
  // The stop is awaited before the exit, since the default exit ends the process and nothing after
  // it would be sent.
  co_await channel.invokeMethod("stop");
  model::appLog(error);
  options.exit(1);
  co_return error;
}

}  // namespace

VpnService::~VpnService() {
  // The engine is detached before the ports close, so it does not go on posting to a closed one. A
  // port number of 0 means the port was never opened, as after a failed load, when native_ is null
  // too.
  if (messagePort_ != 0 && native_) native_->attachMessagePort(0);
  for (std::int64_t port : {invokePort_, actionPort_, messagePort_})
    if (port != 0) NativePorts::instance().close(port);
}

QCoro::Task<> handleInvokeMessage(std::string text, ServiceChannel& channel,
                                  std::function<void(const std::string&)> setFdMap,
                                  std::function<void(const model::ProcessMapItem&)> setProcessMap) {
  // With exceptions turned off, malformed text parses to a discarded value. That is no object, so
  // it takes the same logged path as other unreadable messages.
  Json json = Json::parse(text, nullptr, false);
  auto message = json.is_object() ? model::InvokeMessage::fromJson(json)
                                  : Result<model::InvokeMessage>(Unexpected("not a JSON object"));
  if (!message) {
    model::appLog("invoke message: " + message.error().Message());
    co_return;
  }
  const Json& data = message->data.Get();
  switch (message->type) {
    case model::InvokeMessageType::protect: {
      auto fd = model::Fd::fromJson(data);
      if (!fd) {
        model::appLog("invoke message: " + fd.error().Message());
        co_return;
      }
      // The arguments are built outside the co_await: GCC 12 cannot keep an initializer list
      // of string literals in a coroutine frame ("array used as initializer").
      Json args = Json::object();
      args["fd"] = fd->value;
      co_await channel.invokeMethod("setProtect", std::move(args));
      // The id is acknowledged once the platform's call has ended, so the acknowledgement cannot
      // overtake it.
      setFdMap(fd->id);
      break;
    }
    case model::InvokeMessageType::process: {
      auto process = model::ProcessData::fromJson(data);
      if (!process) {
        model::appLog("invoke message: " + process.error().Message());
        co_return;
      }
      Json args = Json::object();
      args["data"] = RecordText(process->toJson());
      Json reply = co_await channel.invokeMethod("resolverProcess", std::move(args));
      // A reply that is not a string, such as null, becomes "", so the id still gets an answer.
      setProcessMap(model::ProcessMapItem{process->id,
                                          reply.is_string() ? reply.get<std::string>() : ""});
      break;
    }
  }
}

QCoro::Task<Result<std::shared_ptr<VpnService>>> runService(std::vector<std::string> args,
                                                           ServiceOptions options) {
  GlobalState& state = options.state ? *options.state : GlobalState::instance();
  ServiceChannel& channel = *options.channel;
  state.isService = true;
  const bool quick = std::find(args.begin(), args.end(), "quick") != args.end();

  auto run = std::make_shared<VpnService>();
  auto loaded = NativeCoreService::load(options.libraryPath);
  if (!loaded) co_return Unexpected(loaded.error());
  run->native_ = std::move(*loaded);
  // The callbacks below capture this raw pointer, because capturing `run` in a handler that `run`
  // owns would keep it alive for good. native_ is declared first in VpnService and so is destroyed
  // after the handlers that use it.
  NativeCoreService* native = run->native_.get();

  const std::string home =
      options.home.empty() ? AppPaths::instance().homeDirectory() : options.home;
  model::PreferenceStore* store = options.store;
  if (!store) {
    run->ownStore_ =
        std::make_unique<PreferencesStore>(home + "/" + std::string(kPreferencesFileName));
    store = run->ownStore_.get();
  }
  // The settings must be in `state` before the quick start, which builds its parameters from
  // state.config().
  loadConfig(*store, state);

  try {
    run->core_ = std::make_unique<CoreHandler>(*native);
    run->handler_ = std::make_unique<ServiceChannelHandler>(channel, *run->core_);
    run->handler_->setForegroundParamsProvider([native] { return foregroundParams(*native); });
    run->handler_->addListener(VpnServiceListener{
        [native](std::int64_t fd) { return onStarted(native, fd); },
        [native](const std::string& servers) { native->updateDns(servers); }});

    ServiceChannel* ch = &channel;
    run->invokePort_ = NativePorts::instance().open([native, ch](const std::string& text) {
      handleInvokeMessage(
          text, *ch, [native](const std::string& id) { native->setFdMap(id); },
          [native](const model::ProcessMapItem& item) { native->setProcessMap(item); });
    });
    // Attached before the quick start, so that a question the engine asks while starting has a
    // port to go to.
    native->attachInvokePort(run->invokePort_);

    if (quick) {
      model::appLog("quick start");
      copyGeoFiles(home, options.assets ? options.assets : appAssetReader());
      const std::string version = options.appVersion.empty()
                                      ? QCoreApplication::applicationVersion().toStdString()
                                      : options.appVersion;
      // The service process has no credential store: an open controller gets this run's secret.
      static ControllerSecret secret;
      std::string error = co_await native->quickStart(
          home, buildUpdateConfigParams(state.config(), version, std::nullopt, secret.get()),
          model::buildCoreState(state.config()));
      // An empty string means success; other text is the engine's reason for refusing.
      if (!error.empty())
        co_return Unexpected(co_await failStart(channel, options, std::move(error)));
      auto vpn = native->getAndroidVpnOptions();
      if (!vpn) co_return Unexpected(co_await failStart(channel, options, vpn.error().Message()));
      Json started = Json::object();
      started["data"] = RecordText(vpn->toJson());
      co_await channel.invokeMethod("start", std::move(started));
      // The listener starts after the platform's "start" call has ended. This path returns without
      // looking up a main port, so actionPort_ and messagePort_ stay 0.
      native->startListener();
      co_return run;
    }

    auto main = NativePorts::instance().lookupPortByName(kMainPortName);
    // No registered main port is not an error: the run still serves the channel and the invoke
    // port.
    if (!main) co_return run;
    const std::int64_t mainPort = *main;
    run->actionPort_ = NativePorts::instance().open([native, mainPort](const std::string& action) {
      forwardAction(native, mainPort, action);
    });
    // The main port learns the action port's number as decimal text. It is posted before the
    // message port is attached, so relayed messages cannot come ahead of it.
    NativePorts::instance().post(mainPort, std::to_string(run->actionPort_));
    run->messagePort_ = NativePorts::instance().open(
        [mainPort](const std::string& message) { NativePorts::instance().post(mainPort, message); });
    native->attachMessagePort(run->messagePort_);
  } catch (const NativeLoadError& e) {
    co_return Unexpected(e.what());
  }
  co_return run;
}

}  // namespace veyra::app::controller
