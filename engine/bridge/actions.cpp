/*
 * Connects the engine to its host application: handlers answer named actions, and hooks and a log
 * forwarder send messages unasked. Outgoing messages go to the callback sink if one is set, else
 * to the line writer, else they are dropped. Both targets and the current log subscription sit in
 * one mutex-guarded record, and are copied out so that no send happens under the lock. The
 * dispatcher is built on first use with the handlers of this and two other groups.
 */
#include <atomic>
#include <mutex>

#include "engine/adapter/adapter.h"
#include "engine/bridge/bridge.h"
#include "engine/bridge/profile.h"
#include "engine/common/observable/async.h"
#include "engine/common/runtime/runtime.h"
#include "engine/config/raw_config.h"
#include "engine/constant/path.h"
#include "engine/hub/executor.h"
#include "engine/listener/manager/manager.h"
#include "engine/log/json.h"
#include "engine/log/log.h"
#include "engine/tunnel/statistic/manager.h"

namespace veyra::bridge {
namespace {

// mu guards writer, sink and logSub; init is atomic and is read without it.
struct State {
  std::mutex mu;
  std::shared_ptr<LineWriter> writer;
  std::shared_ptr<const MessageSink> sink;
  log::Subscription logSub;
  std::atomic<bool> init{false};
};

State& state() {
  static State s;
  return s;
}

// Returns a shared copy, so a sink replaced in the meantime stays alive until the caller has
// finished with it.
std::shared_ptr<const MessageSink> Sink() {
  std::lock_guard lock(state().mu);
  return state().sink;
}

// Runs until the subscription yields nothing more or Next throws; either one ends the task
// quietly.
constant::Task<void> forwardLog(log::Subscription sub) {
  for (;;) {
    std::optional<log::Event> e;
    try {
      e = co_await observable::Next(*sub);
    } catch (const std::exception&) {
      co_return;
    }
    if (!e) co_return;
    // The level is read anew for each event, so a change applies to a forwarder already running.
    if (e->LogLevel < log::Level()) continue;
    // The target is also looked up per event, so a sink or writer set later takes effect without
    // restarting the log.
    if (auto sink = Sink()) {
      (*sink)(MessageText("log", Dump(log::MarshalJSON(*e))));
      continue;
    }
    auto w = Writer();
    if (!w) continue;
    std::string line = MessageLine("log", Dump(log::MarshalJSON(*e)));
    // Awaits the writer before taking the next event, unlike sendMessage, which pushes its line
    // and returns.
    co_await w->Send(std::move(line));
  }
}

// The handlers answer at once unless their row says otherwise.
constant::Task<void> initVorne(Action a, ReplyFn reply) {
  // The home directory is set only before initialization. A later call leaves it alone and still
  // answers true.
  if (a.data.is_string() && !IsInit()) {
    constant::SetHomeDir(a.data.get<std::string>());
    SetInit(true);
  }
  reply(IsInit());
  // Nothing is awaited here, so it is this co_return that makes the function a coroutine.
  co_return;
}

constant::Task<void> validateConfig(Action a, ReplyFn reply) {
  if (!a.data.is_string()) {
    reply(kNotJSONString);
    co_return;
  }
  auto raw = config::UnmarshalRawConfig(a.data.get_ref<const std::string&>());
  // An empty string means the configuration parsed; otherwise the answer is the error text.
  reply(raw ? std::string() : raw.error().Message());
}

constant::Task<void> updateConfig(Action a, ReplyFn reply) {
  auto run = handleUpdateConfig(a.data);
  std::string answer = co_await std::move(run);
  reply(std::move(answer));
}

// Takes id by value because the spawned task can outlive the handler that started it; the copy
// lives in the coroutine's frame.
constant::Task<void> getProfileTask(std::string id, ReplyFn reply) {
  ProfileRead p = getRawConfigWithId(id);
  auto j = config::MarshalRawConfigJSON(p.Raw);
  reply(j ? Dump(*j) : std::string());
  co_return;
}

constant::Task<void> getProfile(Action a, ReplyFn reply) {
  if (!a.data.is_string()) {
    reply("");
    co_return;
  }
  // The reply moves into the task, so this handler may finish before the answer is given and must
  // not use reply afterwards.
  runtime::SpawnStrand(getProfileTask(a.data.get<std::string>(), std::move(reply)), "getProfile");
}

constant::Task<void> startListener(Action, ReplyFn reply) {
  co_await LockBridge();
  {
    // The inner scope destroys this guard before reply is called, so the answer is not sent from
    // within the guarded section.
    BridgeUnlock unlock;
    SetListenersEnabled(true);
    updateListeners(true);
  }
  reply(true);
}

constant::Task<void> stopListener(Action, ReplyFn reply) {
  co_await LockBridge();
  {
    BridgeUnlock unlock;
    // The flag changes in the same guarded section as the listeners themselves, mirroring
    // startListener.
    SetListenersEnabled(false);
    listener::StopListener();
  }
  reply(true);
}

constant::Task<void> startLog(Action, ReplyFn reply) {
  StartLog();
  reply(true);
  co_return;
}

constant::Task<void> stopLog(Action, ReplyFn reply) {
  StopLog();
  reply(true);
  co_return;
}

}  // namespace

void SetWriter(std::shared_ptr<LineWriter> writer) {
  std::lock_guard lock(state().mu);
  state().writer = std::move(writer);
}

std::shared_ptr<LineWriter> Writer() {
  std::lock_guard lock(state().mu);
  return state().writer;
}

void sendMessage(std::string_view type, std::string_view payloadJSON) {
  if (auto sink = Sink()) {
    (*sink)(MessageText(type, payloadJSON));
    return;
  }
  if (auto w = Writer()) w->Push(MessageLine(type, payloadJSON));
}

void SetMessageSink(MessageSink sink) {
  // An empty function becomes a null pointer, which makes senders fall back to the writer. The
  // allocation is done before the lock is taken.
  auto held = sink ? std::make_shared<const MessageSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(state().mu);
  state().sink = std::move(held);
}

void InstallHooks() {
  adapter::SetDelayHook([](const std::string& url, const std::string& name, std::uint16_t delay) {
    Json d = Json::object();
    d["url"] = url;
    d["name"] = name;
    // A delay of 0 is reported as -1; other values pass unchanged, so 120 stays 120.
    d["value"] = delay == 0 ? -1 : static_cast<int>(delay);
    sendMessage("delay", Dump(d));
  });
  tunnel::statistic::DefaultManager().SetRequestHook(
      [](const tunnel::statistic::TrackerPtr& t) { sendMessage("request", t->Info().MarshalJSON()); });
  hub::executor::SetLoadedHook(
      [](const std::string& name) { sendMessage("loaded", Dump(Json(name))); });
}

void StartLog() {
  log::Subscription sub = log::Subscribe();
  log::Subscription old;
  {
    std::lock_guard lock(state().mu);
    // Swapping under the lock gives each old subscription to exactly one caller, which then
    // unsubscribes it outside the lock. Repeated starts thus leave one current subscription.
    old = std::exchange(state().logSub, sub);
  }
  if (old) log::UnSubscribe(old);
  runtime::SpawnStrand(forwardLog(std::move(sub)), "log forwarder");
}

void StopLog() {
  log::Subscription old;
  {
    std::lock_guard lock(state().mu);
    // Leaves null behind, so a second stop finds nothing to unsubscribe.
    old = std::exchange(state().logSub, nullptr);
  }
  if (old) log::UnSubscribe(old);
}

bool IsInit() { return state().init.load(); }
void SetInit(bool on) { state().init.store(on); }

void RegisterBaseActions(Dispatcher& d) {
  d.Register("initVorne", initVorne);
  d.Register("validateConfig", validateConfig);
  d.Register("updateConfig", updateConfig);
  d.Register("getProfile", getProfile);
  d.Register("startListener", startListener);
  d.Register("stopListener", stopListener);
  d.Register("startLog", startLog);
  d.Register("stopLog", stopLog);
}

Dispatcher& DefaultDispatcher() {
  // Initialized once, even with concurrent first calls, and never deleted, so the reference stays
  // valid during program exit.
  static Dispatcher* d = [] {
    auto* table = new Dispatcher;
    RegisterBaseActions(*table);
    RegisterStateActions(*table);
    RegisterProxyActions(*table);
    return table;
  }();
  return *d;
}

}  // namespace veyra::bridge
