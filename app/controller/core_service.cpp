/*
 * Runs the engine as a child process and exchanges JSON lines with it over a local socket. A call
 * is registered in pending_ under its id, its line waits for the slot's connection, and the answer
 * comes back through the line splitter and the parser to completePending, which wakes the caller.
 * Starting an engine closes the old link and stops the old process before Launch; Accept then
 * fills the slot. The loss of an engine leads through EngineLost to a delayed restart. Coroutines
 * copy alive_ before they suspend and check it before they touch members again.
 */
#include "app/controller/core_service.h"

#include <fmt/format.h>
#include <qcoro/qcorofuture.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QtConcurrent/QtConcurrent>
#include <algorithm>
#include <chrono>
#include <random>

#include "app/controller/global_state.h"
#include "app/controller/message_dispatcher.h"
#include "app/model/bridge.h"
#include "app/model/utils.h"

namespace veyra::app::controller {
namespace {

using model::ActionMethod;
using Json = nlohmann::ordered_json;

// Bad lines are logged with at most this much of their text.
constexpr std::size_t kLoggedLine = 200;

// The limit counts bytes: 200 bytes pass whole, 201 become the first 200 and three dots.
std::string Clip(std::string_view text) {
  if (text.size() <= kLoggedLine) return std::string(text);
  return std::string(text.substr(0, kLoggedLine)) + "...";
}

// The result is a view into the argument, whose text must outlive it. Text of nothing but spaces
// becomes empty.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Seeded once, at first use. The generator is shared without a lock, so its callers have to stay
// on one thread.
std::mt19937_64& Random() {
  static std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

// Tells completePending which JSON type an answer must have, judged by the method named in the
// answer. A method without a case here becomes Untyped, and its data then passes with whatever
// type it has.
ResultKind ResultKindOf(ActionMethod method) {
  switch (method) {
    case ActionMethod::message:
      return ResultKind::Message;
    case ActionMethod::initVorne:
    case ActionMethod::getIsInit:
    case ActionMethod::shutdown:
    case ActionMethod::resetTraffic:
    case ActionMethod::closeConnections:
    case ActionMethod::closeConnection:
    case ActionMethod::startListener:
    case ActionMethod::stopListener:
    case ActionMethod::setState:
      return ResultKind::Bool;
    case ActionMethod::validateConfig:
    case ActionMethod::updateConfig:
    case ActionMethod::getProxies:
    case ActionMethod::changeProxy:
    case ActionMethod::getTraffic:
    case ActionMethod::getTotalTraffic:
    case ActionMethod::asyncTestDelay:
    case ActionMethod::getConnections:
    case ActionMethod::getExternalProviders:
    case ActionMethod::getExternalProvider:
    case ActionMethod::updateGeoData:
    case ActionMethod::updateExternalProvider:
    case ActionMethod::sideLoadExternalProvider:
    case ActionMethod::getCountryCode:
    case ActionMethod::getMemory:
      return ResultKind::Text;
    default:
      return ResultKind::Untyped;
  }
}

// Indent -1 keeps the record on one line, and JSON escapes line breaks inside strings, so the
// newline added later is the sole end mark. The strict handler, the library's default, would throw
// on invalid UTF-8.
std::string RecordText(const Json& record) {
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Null fits neither Text nor Bool, so such an answer does not complete its call.
bool ResultFits(ResultKind kind, const Json& data) {
  switch (kind) {
    case ResultKind::Message:
    case ResultKind::Text:
      return data.is_string();
    case ResultKind::Bool:
      return data.is_boolean();
    default:
      return true;
  }
}

// Message and Untyped both fall to null.
Json DefaultValueOf(ResultKind kind) {
  switch (kind) {
    case ResultKind::Text:
      return "";
    case ResultKind::Bool:
      return false;
    default:
      return nullptr;
  }
}

// The letters keep two calls within the same microsecond apart. Both ends of the range count: 0
// gives 'a' and 25 gives 'z'.
std::string makeActionId(std::string_view method) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string id = fmt::format("{}#{}", method, micros);
  std::uniform_int_distribution<int> letter(0, 25);
  for (int i = 0; i < 8; ++i) id.push_back(static_cast<char>('a' + letter(Random())));
  return id;
}

// When the app is started through a link in another folder, the engine is still looked for beside
// the real file.
std::string coreExecutablePath() {
  QString exe = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
  return (QFileInfo(exe).absolutePath() + QStringLiteral("/veyraCore")).toStdString();
}

// One waiting call, shared by the map and by the sendAction coroutine. The entry outlives its
// answer until `removal` fires, so a second answer with the same id is recognised and logged.
struct CoreService::Pending {
  OneShot<Json> outcome;  // what the caller gets: the result, or the time-out value
  // Set by an accepted engine answer and not by the time-out.
  bool completed = false;
  std::unique_ptr<Timer> timeout;
  std::unique_ptr<Timer> removal;
};

// Stands for one connection. Writers wait on an empty slot until Accept fills it; a filled slot is
// replaced when its connection is closed. The QPointer turns null if the socket is deleted first.
struct CoreService::Slot {
  OneShot<QPointer<QLocalSocket>> connection;
};

struct CoreService::Engine {
  std::unique_ptr<QProcess> process;
  qint64 pid = 0;
  // Ties a signal to the launch it came from, so a late one is not counted against the next
  // engine.
  std::uint64_t generation = 0;
  bool stopping = false;  // asked to go: its end is not a loss
  bool lost = false;      // its loss was counted
  OneShot<bool> exited;
  OneShot<bool> stopWait;  // true: exited; false: the SIGTERM grace ran out
  std::unique_ptr<Timer> graceTimer;
};

CoreService& CoreService::instance() {
  // Lives as long as the process; its notices go to the app's notice sink.
  static CoreService* service = new CoreService(CoreServiceOptions{
      .showNotice = [](const std::string& text) { GlobalState::instance().showNotice(text); }});
  return *service;
}

CoreService::CoreService(CoreServiceOptions options)
    : clock_(options.clock ? options.clock : &SystemClock::instance()),
      dispatcher_(options.dispatcher ? options.dispatcher : &MessageDispatcher::instance()),
      enginePath_(options.enginePath ? std::move(options.enginePath)
                                     : std::function<std::string()>(coreExecutablePath)),
      showNotice_(std::move(options.showNotice)),
      onGaveUp_(std::move(options.onGaveUp)),
      slot_(std::make_shared<Slot>()) {
  // Each outcome of binding and listening has to set bound_, because startCoreProcess and close
  // wait on it. False ends a start without a launch.
  auto bound = BindEngineSocket(options.socketBase);
  if (bound) {
    socket_ = *bound;
    Serve();
  } else {
    model::appLog("engine socket: " + bound.error().Message());
    if (showNotice_) showNotice_(bound.error().Message());
    bound_.Set(false);
  }
  // The start waits for the bound server, so the engine is launched only once the socket exists.
  startCoreProcess();
}

CoreService::~CoreService() {
  *alive_ = false;
  restartTimer_.reset();
  stableTimer_.reset();
  if (slot_->connection.IsSet()) {
    if (QLocalSocket* s = *slot_->connection.Peek()) QObject::disconnect(s, nullptr, this, nullptr);
  }
  // engine_ alone is not enough here: a stopCoreProcess still waiting out the grace has already
  // moved its engine out of that member, and launched_ still finds it.
  for (auto& weak : launched_) {
    if (auto e = weak.lock()) {
      // Without this, killing the process below would call back into an object that is being torn
      // down.
      QObject::disconnect(e->process.get(), nullptr, this, nullptr);
      e->graceTimer.reset();
      e->exited.Abandon();
      e->stopWait.Abandon();
      // The orderly way out is stopCoreProcess; here the engine is ended and reaped at once.
      if (e->process->state() != QProcess::NotRunning) {
        e->process->kill();
        e->process->waitForFinished(2000);
      }
    }
  }
  engine_.reset();
  pending_.clear();
  if (server_) server_->close();
  server_.reset();
  RemoveEngineSocket(socket_);
}

void CoreService::Serve() {
  server_ = std::make_unique<QLocalServer>();
  if (!server_->listen(static_cast<qintptr>(socket_.fd))) {
    std::string why = server_->errorString().toStdString();
    model::appLog("engine socket: " + why);
    if (showNotice_) showNotice_(why);
    bound_.Set(false);
    return;
  }
  // Connected before bound_ is set, so a server reported as bound already has its accept handler.
  QObject::connect(server_.get(), &QLocalServer::newConnection, this,
                   [this] { OnNewConnection(); });
  bound_.Set(true);
}

QCoro::Task<bool> CoreService::waitForCoreServer() {
  auto bound = co_await bound_.Wait();
  // A wait that ends without a value counts as not bound.
  co_return bound&&* bound;
}

qint64 CoreService::enginePid() const { return engine_ ? engine_->pid : 0; }

void CoreService::OnNewConnection() {
  while (QLocalSocket* s = server_->nextPendingConnection()) Accept(s);
}

// Admits just the process that was launched: the peer must have the app's effective user id and
// the engine's pid. With an engine of pid 4100, a connection from pid 4200 is refused. While no
// engine runs or it is being stopped, `expected` is 0 and nobody is admitted.
void CoreService::Accept(QLocalSocket* socket) {
  auto peer = PeerCredentialsOf(static_cast<int>(socket->socketDescriptor()));
  const qint64 expected = engine_ && !engine_->stopping ? engine_->pid : 0;
  if (!peer || peer->uid != ::geteuid() || expected == 0 || peer->pid != expected) {
    model::appLog(peer ? fmt::format("engine socket: refused a connection from pid {} uid {} (the "
                                     "engine is pid {})",
                                     peer->pid, peer->uid, expected)
                       : "engine socket: refused a connection: " + peer.error().Message());
    socket->abort();
    socket->deleteLater();
    return;
  }
  // Replaces a slot that is already filled. An empty one stays, so the writes waiting on it go out
  // through this socket.
  closeCoreConnection();
  slot_->connection.Set(QPointer<QLocalSocket>(socket));

  const std::uint64_t generation = engine_->generation;
  // One splitter per connection, so what remains of an old link's bytes is not joined to a new
  // link's.
  auto splitter = std::make_shared<LineSplitter>();
  QObject::connect(socket, &QLocalSocket::readyRead, this,
                   [this, socket, splitter] { OnReadyRead(socket, *splitter); });
  QObject::connect(socket, &QLocalSocket::disconnected, this, [this, generation] {
    EngineLost(generation, "the engine closed its connection", false);
  });
  QObject::connect(socket, &QLocalSocket::errorOccurred, this,
                   [this, socket, generation](QLocalSocket::LocalSocketError error) {
                     if (error == QLocalSocket::PeerClosedError) return;  // seen as disconnected
                     EngineLost(generation, socket->errorString().toStdString(), true);
                   });
  // Connecting alone does not clear the count: an engine that connects and dies after 2 s still
  // adds to the failed starts, one whose link lasts 10 s resets them to 0.
  stableTimer_ = clock_->Start(kStableLink, [this] {
    failedStarts_ = 0;
    gaveUp_ = false;
  });
  // Bytes that came before readyRead was connected may get no signal of their own.
  if (socket->bytesAvailable() > 0) OnReadyRead(socket, *splitter);
}

void CoreService::closeCoreConnection() {
  if (!slot_->connection.IsSet()) return;
  if (QLocalSocket* s = *slot_->connection.Peek()) {
    // Disconnected first, because abort() emits `disconnected`, which would be taken for the loss
    // of the engine.
    QObject::disconnect(s, nullptr, this, nullptr);
    s->abort();
    s->deleteLater();
  }
  slot_ = std::make_shared<Slot>();
}

void CoreService::OnReadyRead(QLocalSocket* socket, LineSplitter& splitter) {
  QByteArray bytes = socket->readAll();
  splitter.FeedRaw(bytes, [this](QByteArray line) { readCoreLine(std::move(line)); });
}

// Uses no members, so it can run on a worker thread. Parsing without exceptions gives a discarded
// value for bad JSON; valid JSON that is no object, such as a list, is refused too.
CoreService::ReadLine CoreService::ParseCoreLine(const QByteArray& raw) {
  const std::string line = DecodeUtf8Lossy(raw);
  std::string_view text = TrimSpace(line);
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return {std::nullopt, "engine line is not a JSON object: " + Clip(text)};
  auto result = model::ActionResult::fromJson(json);
  if (!result) return {std::nullopt, "engine line: " + result.error().Message()};
  return {std::move(*result), {}};
}

// A short line with nothing queued is handled at once. Otherwise the line takes a place in
// lineQueue_. Example: a line of 70000 bytes is over the 65536 limit and goes to a worker; a short
// one after it is parsed here but waits, and DrainLines completes both in order once the worker is
// done.
void CoreService::readCoreLine(QByteArray raw) {
  if (raw.size() < kOffThreadLine && lineQueue_.empty()) {
    ReadLine read = ParseCoreLine(raw);
    if (read.result)
      completePending(*read.result);
    else
      model::appLog(read.error);
    return;
  }
  auto slot = std::make_shared<std::optional<ReadLine>>();
  lineQueue_.push_back(slot);
  if (raw.size() < kOffThreadLine)
    *slot = ParseCoreLine(raw);
  else
    ParseOffThread(slot, std::move(raw));
}

QCoro::Task<> CoreService::ParseOffThread(std::shared_ptr<std::optional<ReadLine>> slot,
                                          QByteArray raw) {
  // Copied before the first suspension, while the service surely exists. The slot is shared too,
  // so storing the result needs no member.
  auto alive = alive_;
  *slot = co_await QtConcurrent::run(&CoreService::ParseCoreLine, std::move(raw));
  if (!*alive) co_return;
  DrainLines();
}

void CoreService::DrainLines() {
  // Stops at the first line still being parsed, even when later ones are ready.
  while (!lineQueue_.empty() && lineQueue_.front()->has_value()) {
    ReadLine read = std::move(**lineQueue_.front());
    lineQueue_.pop_front();
    if (read.result)
      completePending(*read.result);
    else
      model::appLog(read.error);
  }
}

// Matches an answer to its call by id. Messages are passed to the dispatcher whether or not a call
// waits, since the engine sends them unasked. An answer of the right kind without a waiting call
// is dropped silently.
void CoreService::completePending(const model::ActionResult& result) {
  std::shared_ptr<Pending> call;
  if (result.id) {
    if (auto it = pending_.find(*result.id); it != pending_.end()) call = it->second;
  }
  const std::string id = result.id.value_or("");
  const Json& data = result.data.Get();
  const ResultKind kind = ResultKindOf(result.method);
  const bool ok = ResultFits(kind, data);
  Json value = data;
  if (kind == ResultKind::Message && ok) {
    dispatcher_->Queue(data.get<std::string>());
    value = true;
  }
  if (!call) {
    if (!ok) model::appLog("engine result of the wrong kind: " + id);
    return;
  }
  // An answer of the wrong kind leaves the call open: a number for getMemory, which needs text, is
  // logged, and the caller gets its fallback at the time-out unless a fitting answer comes first.
  if (!ok || call->completed) {
    model::appLog(id);
    return;
  }
  call->completed = true;
  call->outcome.Set(std::move(value));  // after the time-out the caller has its value already
}

QCoro::Task<Json> CoreService::sendAction(ResultKind kind, ActionMethod method, Json data,
                                          std::optional<Millis> timeout,
                                          std::optional<Json> onTimeout) {
  std::string id = makeActionId(model::WireText(method));
  auto call = std::make_shared<Pending>();
  // Registered before the line is written, so an answer finds its call.
  pending_[id] = call;
  Json defaultValue = DefaultValueOf(kind);
  model::Action action{method, model::JsonValue(std::move(data)), model::JsonValue(defaultValue),
                       id};
  // Texts are sent as UTF-8 with bad sequences replaced; the engine would end on a line it
  // cannot read.
  std::string line = RecordText(action.toJson());
  // Not awaited, and not tied to the time-out: a line still waiting for a connection is written
  // when the engine connects, even if the caller already has its fallback.
  writeCoreLine(slot_, std::move(line));

  const Millis t = timeout.value_or(kDefaultTimeout);
  // The engine is told the default of the kind in either case; `onTimeout` affects just what the
  // caller gets.
  Json fallback = onTimeout ? std::move(*onTimeout) : defaultValue;
  Pending* raw = call.get();
  call->timeout = clock_->Start(t, [raw, fallback] { raw->outcome.Set(fallback); });
  // With the default of 30000 ms the entry goes at 30300 ms, so an answer slightly late still
  // finds its call.
  call->removal = clock_->Start(t + kRemovalGrace, [this, id] { pending_.erase(id); });
  auto outcome = co_await call->outcome.Wait();
  if (!outcome) co_return fallback;
  co_return std::move(*outcome);
}

QCoro::Task<> CoreService::writeCoreLine(std::shared_ptr<Slot> slot, std::string line) {
  // Only the state of the slot's one-shot is kept, so a slot that is dropped releases this.
  auto wait = slot->connection.Wait();
  slot.reset();
  auto connection = co_await wait;
  // The line is dropped without a report; the caller learns of it through its time-out.
  if (!connection || !*connection) co_return;
  QLocalSocket* socket = *connection;
  if (socket->state() != QLocalSocket::ConnectedState) co_return;
  if (line.empty()) co_return;  // an empty line ends the engine
  line.push_back('\n');
  socket->write(line.data(), static_cast<qint64>(line.size()));
}

QCoro::Task<> CoreService::startCoreProcess() {
  if (isStarting_) co_return;
  auto alive = alive_;
  isStarting_ = true;
  // Sends from now on wait for the new engine; an empty slot keeps its waiters for it.
  closeCoreConnection();
  // Awaited, so the old engine has exited before a new one is launched.
  if (engine_) {
    co_await stopCoreProcess();
    if (!*alive) co_return;
  }
  bool bound = co_await waitForCoreServer();
  if (!*alive) co_return;
  if (bound) Launch();
  // Also reached when binding failed, so a later start is not blocked.
  isStarting_ = false;
}

void CoreService::Launch() {
  auto engine = std::make_shared<Engine>();
  engine->generation = ++generation_;
  engine->process = std::make_unique<QProcess>();
  QProcess* p = engine->process.get();
  const std::string path = enginePath_();
  p->setProgram(QString::fromStdString(path));
  p->setArguments({QString::fromStdString(socket_.path)});
  p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p->setStandardOutputFile(QProcess::nullDevice());  // its log lines, never read
  p->setStandardInputFile(QProcess::nullDevice());
  // Its own process group: a terminal's Ctrl-C reaches the App, whose exit stops the engine, and
  // not the engine too (which the App would take for a crash and restart). The engine still ends
  // when the App's socket closes.
  p->setChildProcessModifier([] { ::setpgid(0, 0); });
  // The handlers take a plain pointer: the Engine owns the process that emits the signals, and a
  // shared pointer held in them would keep both alive forever.
  Engine* e = engine.get();
  QObject::connect(p, &QProcess::finished, this, [this, e](int code, QProcess::ExitStatus status) {
    e->exited.Set(true);
    e->stopWait.Set(true);
    if (!e->stopping)
      EngineLost(e->generation,
                 status == QProcess::CrashExit
                     ? "the engine crashed"
                     : fmt::format("the engine exited with status {}", code),
                 false);
  });
  QObject::connect(p, &QProcess::errorOccurred, this, [this, e, path](QProcess::ProcessError err) {
    // A process that fails to start emits no `finished`, so it is counted here. A crash emits both
    // signals and is left to the handler above.
    if (err != QProcess::FailedToStart) return;
    e->exited.Set(true);
    e->stopWait.Set(true);
    EngineLost(e->generation, fmt::format("the engine {} cannot be started", path), false);
  });
  std::erase_if(launched_, [](const auto& w) { return w.expired(); });
  launched_.push_back(engine);
  // Set before start(), so a failure reported from within it meets the current generation and is
  // counted.
  engine_ = engine;
  p->start();
  // Accept needs this pid. Connections are delivered by the event loop, so they are seen after it
  // is stored.
  e->pid = p->processId();
}

QCoro::Task<bool> CoreService::stopCoreProcess() {
  auto alive = alive_;
  closeCoreConnection();
  // Taken out of engine_ before the wait, so Accept refuses newcomers and EngineLost finds no
  // engine to count. The local pointer keeps the process object alive meanwhile.
  auto engine = std::exchange(engine_, nullptr);
  // Otherwise the timer could clear the failure count for a link that is already closed.
  stableTimer_.reset();
  if (!engine || engine->exited.IsSet() || engine->process->state() == QProcess::NotRunning)
    co_return true;
  engine->stopping = true;
  Engine* e = engine.get();
  // Whichever comes first decides stopWait: an exit after 300 ms gives true, 2000 ms without one
  // gives false and leads to the kill.
  engine->graceTimer = clock_->Start(kTermGrace, [e] { e->stopWait.Set(false); });
  engine->process->terminate();
  auto exited = co_await engine->stopWait.Wait();
  if (!*alive || !exited) co_return true;
  if (!*exited) {
    model::appLog(fmt::format("the engine (pid {}) ignored SIGTERM for 2 s: SIGKILL", e->pid));
    engine->process->kill();
    co_await engine->exited.Wait();
  }
  co_return true;
}

// Waits for the bind to settle before undoing it. The engine is not ended here; that is
// stopCoreProcess's work.
QCoro::Task<bool> CoreService::close() {
  auto alive = alive_;
  co_await waitForCoreServer();
  if (!*alive) co_return true;
  if (server_) server_->close();
  RemoveEngineSocket(socket_);
  co_return true;
}

void CoreService::SetRestartHandler(std::function<QCoro::Task<>()> restart) {
  restart_ = std::move(restart);
}

void CoreService::EngineLost(std::uint64_t generation, const std::string& why, bool socketError) {
  model::appLog(why);
  if (socketError && showNotice_) showNotice_(why);
  // One death can arrive as a socket error, a disconnect and a process exit. Each is logged, but
  // the first sets `lost` and the others return here.
  if (!engine_ || engine_->generation != generation || engine_->lost || engine_->stopping) return;
  engine_->lost = true;
  stableTimer_.reset();
  ++failedStarts_;
  // Losses one to four schedule a restart; the fifth gives up. The count and gaveUp_ stay until a
  // link has been stable, so a further loss before that neither restarts nor repeats the notice.
  if (failedStarts_ >= kMaxFailedStarts) {
    if (!gaveUp_) {
      gaveUp_ = true;
      const std::string notice = fmt::format(
          "The engine stopped {} times in a row and is not started again; the proxy is off.",
          failedStarts_);
      model::appLog(notice);
      if (showNotice_) showNotice_(notice);
      if (onGaveUp_) onGaveUp_();
    }
    return;
  }
  ScheduleRestart();
}

void CoreService::ScheduleRestart() {
  if (restartTimer_ || restarting_) return;
  Millis delay = kFirstBackoff;
  // Doubles from the second failure on: 500, 1000, 2000, 4000 ms. The cap would first matter at a
  // seventh failure, where 32000 becomes 30000.
  for (int i = 1; i < failedStarts_ && delay < kMaxBackoff; ++i) delay *= 2;
  delay = std::min(delay, kMaxBackoff);
  restartTimer_ = clock_->Start(delay, [this] {
    // Cleared before the run, because ScheduleRestart does nothing while a timer is held.
    restartTimer_.reset();
    RunRestart();
  });
}

QCoro::Task<> CoreService::RunRestart() {
  auto alive = alive_;
  // While this is set, EngineLost still counts a loss but ScheduleRestart refuses it, which is why
  // the check at the end is needed.
  restarting_ = true;
  if (restart_)
    co_await restart_();
  else
    co_await startCoreProcess();
  if (!*alive) co_return;
  restarting_ = false;
  // An engine lost while the restart ran gets its own turn.
  if (engine_ && engine_->lost && !gaveUp_) ScheduleRestart();
}

}  // namespace veyra::app::controller
