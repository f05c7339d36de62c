// The test's side of the fake engine: a control server the fake engines connect to (its path
// goes to them through the environment), their events in order of arrival, and commands to them.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;
class QTemporaryDir;

namespace veyra::app::controller::testing {

// The fake engine binary built beside the tests.
std::string FakeEnginePath();

class FakeEngineControl final : public QObject {
 public:
  using Json = nlohmann::ordered_json;

  // Listens and sets VEYRA_FAKE_ENGINE_CONTROL for the engines started from now on.
  FakeEngineControl();
  ~FakeEngineControl() override;

  // The first event not yet taken that matches, waiting (with the event loop running) at most
  // `limitMs` of real time; none when it did not come. Every event carries "engine": the number
  // of the fake engine (1 for the first that connected).
  std::optional<Json> Take(const std::function<bool(const Json&)>& match, int limitMs = 20000);
  std::optional<Json> TakeEvent(const std::string& event, int limitMs = 20000);
  // The next "read" event; its "action" holds the line decoded.
  std::optional<Json> TakeRead(int limitMs = 20000);
  // True when no matching event is among those received so far (after one pass of events).
  bool None(const std::function<bool(const Json&)>& match);

  // Sends a command to fake engine `engine` (0: the last one that connected).
  void Send(Json command, int engine = 0);
  // Raw bytes to the app, any bytes.
  void Write(const std::string& raw, int engine = 0);
  // A reply line for the action `read` (a "read" event).
  void Reply(const Json& read, Json data, int engine = 0);

  int engines() const { return static_cast<int>(links_.size()); }

 private:
  void OnConnection();

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QLocalServer> server_;
  struct Link;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<Json> events_;
  std::vector<bool> taken_;
};

// Answers every action the engine reads (from `answers` by method, else its default value)
// until `done` holds, then those that still come within a short quiet spell; their methods in
// order. `lastData`, when given, gets each method's last data.
std::vector<std::string> AnswerReads(
    FakeEngineControl& control, const std::function<bool()>& done,
    const std::map<std::string, FakeEngineControl::Json>& answers = {},
    std::map<std::string, FakeEngineControl::Json>* lastData = nullptr);

// Runs the event loop until `done` holds or `limitMs` of real time passed; whether it held.
bool SpinUntil(const std::function<bool()>& done, int limitMs = 20000);

// Starts `task`; its value lands in the slot when it ends.
template <class T>
std::shared_ptr<std::optional<T>> Spawn(QCoro::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  auto run = [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<> {
    *o = co_await t;
  };
  run(std::move(task), out);
  return out;
}

// Runs `task` on the event loop; its value, or none when it did not end within `limitMs`.
template <class T>
std::optional<T> Await(QCoro::Task<T> task, int limitMs = 20000) {
  auto out = Spawn(std::move(task));
  SpinUntil([&] { return out->has_value(); }, limitMs);
  return *out;
}
// Starts `task`; the flag turns true when it ends.
inline std::shared_ptr<bool> SpawnVoid(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  auto run = [](QCoro::Task<> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
    co_await t;
    *d = true;
  };
  run(std::move(task), done);
  return done;
}
inline bool AwaitVoid(QCoro::Task<> task, int limitMs = 20000) {
  auto done = SpawnVoid(std::move(task));
  return SpinUntil([&] { return *done; }, limitMs);
}

// Replies "data" to an action line: {"id", "method", "data"} and a line feed.
std::string ReplyLine(const nlohmann::ordered_json& action, const nlohmann::ordered_json& data);

}  // namespace veyra::app::controller::testing
