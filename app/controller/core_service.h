// The app's end of the link to the engine process: a private local socket server, the engine
// process started with the socket's path as its one argument, the one connection the engine
// opens back, actions written as JSON lines and results matched to the calls waiting for them
// by id. Everything runs on the UI thread; a call never fails for want of an answer, it yields
// its default value at its time-out.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/controller/clock.h"
#include "app/controller/core_transport.h"
#include "app/controller/engine_socket.h"
#include "app/controller/line_splitter.h"
#include "app/controller/one_shot.h"
#include "app/model/bridge.h"
#include "app/model/enums.h"

class QLocalServer;
class QLocalSocket;
class QProcess;

namespace veyra::app::controller {

class MessageDispatcher;

// The action's name, "#", microseconds since the epoch and eight letters a to z.
std::string makeActionId(std::string_view method);

// The engine file beside the app's own executable (its path with links resolved).
std::string coreExecutablePath();

struct CoreServiceOptions {
  Clock* clock = nullptr;                   // the system clock when none
  MessageDispatcher* dispatcher = nullptr;  // the process's dispatcher when none
  std::function<std::string()> enginePath;  // coreExecutablePath when empty; asked at every start
  std::string socketBase;                   // where the private socket folder goes (tests)
  std::function<void(const std::string&)> showNotice;  // a transient notice to the user
  // After five failed starts in a row: stop the proxy and clear the system proxy.
  std::function<void()> onGaveUp;
};

class CoreService final : public QObject, public CoreTransport {
 public:

  static constexpr Millis kDefaultTimeout{30000};
  static constexpr Millis kRemovalGrace{300};
  static constexpr Millis kTermGrace{2000};  // SIGTERM, then SIGKILL
  static constexpr Millis kFirstBackoff{500};
  static constexpr Millis kMaxBackoff{30000};
  static constexpr Millis kStableLink{10000};  // a link this old counts as a good start
  static constexpr int kMaxFailedStarts = 5;
  // Lines this long are decoded on a worker thread, off the UI thread.
  static constexpr qsizetype kOffThreadLine = 64 * 1024;

  // The process's one link, made with the defaults on first use.
  static CoreService& instance();

  // Binds the server and begins an engine start, neither awaited.
  explicit CoreService(CoreServiceOptions options = {});
  ~CoreService() override;

  // True once the server is bound; false when binding failed.
  QCoro::Task<bool> waitForCoreServer() override;

  // Sends one action and yields its result, or at the time-out (30 s when none) `onTimeout`,
  // else the default value of `kind`. The time-out counts from this call.
  QCoro::Task<Json> sendAction(ResultKind kind, model::ActionMethod method, Json data = nullptr,
                               std::optional<Millis> timeout = std::nullopt,
                               std::optional<Json> onTimeout = std::nullopt) override;

  // (Re)starts the engine; an engine that runs is stopped and has exited first. A start while
  // another is under way does nothing.
  QCoro::Task<> startCoreProcess();
  // Closes the connection and ends the engine: SIGTERM, and SIGKILL when it has not exited
  // within 2 s. Yields true, also when no engine runs.
  QCoro::Task<bool> stopCoreProcess() override;
  // Closes the server and deletes the socket and its folder; at the app's full exit.
  QCoro::Task<bool> close() override;

  // restartCore of the app controller, run (with back-off) when the engine is lost; without one
  // only the engine is started again.
  void SetRestartHandler(std::function<QCoro::Task<>()> restart);
  // Replaces the options' onGaveUp (the process's link is made before the controller).
  void SetGaveUpHandler(std::function<void()> onGaveUp) { onGaveUp_ = std::move(onGaveUp); }

  const std::string& socketPath() const { return socket_.path; }
  const std::string& socketFolder() const { return socket_.directory; }
  qint64 enginePid() const;  // 0 without a launched engine
  std::size_t pendingCalls() const { return pending_.size(); }
  int failedStarts() const { return failedStarts_; }

 private:
  struct Pending;
  struct Slot;
  struct Engine;

  void Serve();
  void OnNewConnection();
  void Accept(QLocalSocket* socket);
  void OnReadyRead(QLocalSocket* socket, LineSplitter& splitter);
  void closeCoreConnection();
  // A line as read: its result, or the text to log instead.
  struct ReadLine {
    std::optional<model::ActionResult> result;
    std::string error;
  };
  static ReadLine ParseCoreLine(const QByteArray& raw);
  void readCoreLine(QByteArray raw);
  QCoro::Task<> ParseOffThread(std::shared_ptr<std::optional<ReadLine>> slot, QByteArray raw);
  void DrainLines();
  void completePending(const model::ActionResult& result);
  QCoro::Task<> writeCoreLine(std::shared_ptr<Slot> slot, std::string line);
  void Launch();
  // An engine lost without being asked to go: one per launch counts.
  void EngineLost(std::uint64_t generation, const std::string& why, bool socketError);
  void ScheduleRestart();
  QCoro::Task<> RunRestart();

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Clock* clock_;
  MessageDispatcher* dispatcher_;
  std::function<std::string()> enginePath_;
  std::function<void(const std::string&)> showNotice_;
  std::function<void()> onGaveUp_;
  std::function<QCoro::Task<>()> restart_;

  EngineSocket socket_;
  std::unique_ptr<QLocalServer> server_;
  OneShot<bool> bound_;
  std::shared_ptr<Slot> slot_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  // Lines behind one that is still being read on a worker wait here, so results and pushes keep
  // the order in which they arrived.
  std::deque<std::shared_ptr<std::optional<ReadLine>>> lineQueue_;

  std::shared_ptr<Engine> engine_;               // the engine the last start launched
  std::vector<std::weak_ptr<Engine>> launched_;  // every engine object still alive
  std::uint64_t generation_ = 0;
  bool isStarting_ = false;

  int failedStarts_ = 0;
  bool gaveUp_ = false;
  bool restarting_ = false;
  std::unique_ptr<Timer> restartTimer_;
  std::unique_ptr<Timer> stableTimer_;
};

}  // namespace veyra::app::controller
