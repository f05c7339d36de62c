// The actions on the engine's own state: initialisation, the app's state record, memory, and
// the statistics manager's traffic figures and connections.
#include <malloc.h>

#include <atomic>
#include <mutex>

#include "engine/bridge/bridge.h"
#include "engine/bridge/decode.h"
#include "engine/bridge/profile.h"
#include "engine/common/runtime/runtime.h"
#include "engine/hub/executor.h"
#include "engine/listener/manager/manager.h"
#include "engine/log/log.h"
#include "engine/tunnel/statistic/manager.h"

namespace veyra::bridge {
namespace {

namespace statistic = tunnel::statistic;

// The state record; "getTraffic" reads the one key the engine uses without the mutex.
struct StateRecord {
  std::mutex mu;
  AppState state;
  // Copy of state.OnlyStatisticsProxy, false until a setState stores another value.
  std::atomic<bool> onlyProxy{false};
};

StateRecord& record() {
  static StateRecord r;
  return r;
}

// Asks glibc to hand free heap memory back to the system; the 0 keeps no spare room at the top of
// the heap.
void releaseMemory() { ::malloc_trim(0); }

std::string trafficJSON(std::pair<std::int64_t, std::int64_t> upDown) {
  Json j = Json::object();
  j["up"] = upDown.first;
  j["down"] = upDown.second;
  return Dump(j);
}

constant::Task<void> getIsInit(Action, ReplyFn reply) {
  reply(IsInit());
  co_return;
}

constant::Task<void> setState(Action a, ReplyFn reply) {
  if (!a.data.is_string()) {
    reply(false);
    co_return;
  }
  auto& r = record();
  {
    // Held over both the decoding and the store, so two setState calls at once cannot leave the
    // flag of one beside the record of the other.
    std::lock_guard lock(r.mu);
    // A decoding error is ignored: the record stays as it was.
    (void)DecodeStateOver(r.state, a.data.get_ref<const std::string&>());
    r.onlyProxy.store(r.state.OnlyStatisticsProxy);
  }
  // Also sent after a decoding error; false is only for data that is not a string.
  reply(true);
}

constant::Task<void> forceGcTask() {
  log::Infoln("[APP] request force GC");
  releaseMemory();
  co_return;
}

constant::Task<void> forceGc(Action, ReplyFn reply) {
  runtime::SpawnStrand(forceGcTask(), "forceGc");
  // Confirms that the request was taken, not that memory has been released: the task may still be
  // waiting to run.
  reply(true);
  co_return;
}

constant::Task<void> shutdown(Action, ReplyFn reply) {
  listener::StopListener();
  hub::executor::Shutdown();
  // Comes after the two shutdown steps, since only memory already freed can be returned to the
  // system.
  releaseMemory();
  SetInit(false);
  reply(true);
  co_return;
}

constant::Task<void> getTraffic(Action, ReplyFn reply) {
  // Reads the atomic flag, so frequent traffic requests never wait for a setState that is
  // decoding.
  reply(trafficJSON(statistic::DefaultManager().Current(record().onlyProxy.load())));
  co_return;
}

constant::Task<void> getTotalTraffic(Action, ReplyFn reply) {
  reply(trafficJSON(statistic::DefaultManager().Total(record().onlyProxy.load())));
  co_return;
}

constant::Task<void> resetTraffic(Action, ReplyFn reply) {
  statistic::DefaultManager().ResetStatistic();
  reply(true);
  co_return;
}

constant::Task<void> getConnections(Action, ReplyFn reply) {
  co_await LockBridge();
  BridgeUnlock unlock;
  reply(statistic::DefaultManager().GetSnapshot().MarshalJSON());
}

// Every tracked connection is closed (Close reports no error that could stop the walk).
constant::Task<void> closeConnections(Action, ReplyFn reply) {
  co_await LockBridge();
  BridgeUnlock unlock;
  // Gathered first and closed after Range has returned, so a Close that changes the manager's set
  // cannot disturb the walk.
  std::vector<statistic::TrackerPtr> all;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (const auto& t : all) t->Close();
  reply(true);
}

constant::Task<void> closeConnection(Action a, ReplyFn reply) {
  if (!a.data.is_string()) {
    reply(false);
    co_return;
  }
  co_await LockBridge();
  BridgeUnlock unlock;
  auto t = statistic::DefaultManager().Get(a.data.get<std::string>());
  if (t) t->Close();
  // False means that no connection with this id was tracked, for example because it had already
  // ended.
  reply(t != nullptr);
}

constant::Task<void> getMemoryTask(ReplyFn reply) {
  // Sent as decimal text, not as a JSON number.
  reply(std::to_string(statistic::DefaultManager().Memory()));
  co_return;
}

constant::Task<void> getMemory(Action, ReplyFn reply) {
  runtime::SpawnStrand(getMemoryTask(std::move(reply)), "getMemory");
  co_return;
}

}  // namespace

AppState CurrentState() {
  std::lock_guard lock(record().mu);
  // The copy is made before the guard unlocks, so the caller gets a consistent record that it can
  // read without the mutex.
  return record().state;
}

// Only the handlers that walk or close connections take the bridge lock; the others registered
// here run without it.
void RegisterStateActions(Dispatcher& d) {
  d.Register("getIsInit", getIsInit);
  d.Register("setState", setState);
  d.Register("forceGc", forceGc);
  d.Register("shutdown", shutdown);
  d.Register("getTraffic", getTraffic);
  d.Register("getTotalTraffic", getTotalTraffic);
  d.Register("resetTraffic", resetTraffic);
  d.Register("getConnections", getConnections);
  d.Register("closeConnections", closeConnections);
  d.Register("closeConnection", closeConnection);
  d.Register("getMemory", getMemory);
}

}  // namespace veyra::bridge
