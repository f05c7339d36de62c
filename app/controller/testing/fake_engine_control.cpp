/*
 * Collects the JSON lines that fake engine processes send over local sockets into one event list,
 * and writes JSON commands back on the same sockets. Socket data arrives only while the Qt event
 * loop runs, so the waiting calls spin a nested loop on the caller's thread. A flag beside each
 * event marks it as taken, so a match hands it out once and unmatched events stay for later calls.
 * Replies to the app travel as hex inside a write command, which the fake engine decodes onto its
 * link.
 */
#include "app/controller/testing/fake_engine_control.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "app/controller/line_splitter.h"

namespace veyra::app::controller::testing {

std::string FakeEnginePath() { return VEYRA_FAKE_ENGINE; }

struct FakeEngineControl::Link {
  QLocalSocket* socket = nullptr;
  LineSplitter splitter;
};

FakeEngineControl::FakeEngineControl()
    : dir_(std::make_unique<QTemporaryDir>()), server_(std::make_unique<QLocalServer>()) {
  QString path = dir_->path() + QStringLiteral("/control.sock");
  server_->listen(path);
  QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] { OnConnection(); });
  qputenv("VEYRA_FAKE_ENGINE_CONTROL", path.toUtf8());
}

FakeEngineControl::~FakeEngineControl() {
  qunsetenv("VEYRA_FAKE_ENGINE_CONTROL");
  // The server owns the sockets and outlives `links_`, while the read lambdas hold raw Link
  // pointers; disconnecting first keeps a late readyRead from reaching a freed Link.
  for (auto& l : links_) QObject::disconnect(l->socket, nullptr, this, nullptr);
  server_->close();
}

void FakeEngineControl::OnConnection() {
  while (QLocalSocket* s = server_->nextPendingConnection()) {
    auto link = std::make_unique<Link>();
    link->socket = s;
    // Links are never removed, so an engine's number stays its index plus one, which Send relies
    // on.
    const int number = static_cast<int>(links_.size()) + 1;
    Link* raw = link.get();
    links_.push_back(std::move(link));
    auto read = [this, raw, number] {
      raw->splitter.Feed(raw->socket->readAll(), [this, number](std::string line) {
        Json event = Json::parse(line, nullptr, false);
        if (event.is_discarded()) return;
        event["engine"] = number;
        // Text that is not JSON becomes a discarded value here instead of throwing.
        if (event.value("event", "") == "read")
          event["action"] = Json::parse(event.value("line", ""), nullptr, false);
        events_.push_back(std::move(event));
        taken_.push_back(false);
      });
    };
    QObject::connect(s, &QLocalSocket::readyRead, this, read);
    // Bytes may have arrived before readyRead was connected, so read once by hand.
    read();
  }
}

std::optional<FakeEngineControl::Json> FakeEngineControl::Take(
    const std::function<bool(const Json&)>& match, int limitMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  for (;;) {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (taken_[i] || !match(events_[i])) continue;
      taken_[i] = true;
      return events_[i];
    }
    qint64 left = limitMs - elapsed.elapsed();
    if (left <= 0) return std::nullopt;
    // Wait for anything to happen, bounded by what is left of the limit.
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    // An arriving event does not quit the loop, so the list is scanned again after each slice: a
    // limit of 50 gives waits of about 20, 20 and 10 ms.
    guard.start(static_cast<int>(std::min<qint64>(left, 20)));
    loop.exec();
  }
}

std::optional<FakeEngineControl::Json> FakeEngineControl::TakeEvent(const std::string& event,
                                                                    int limitMs) {
  return Take([&](const Json& e) { return e.value("event", "") == event; }, limitMs);
}

std::optional<FakeEngineControl::Json> FakeEngineControl::TakeRead(int limitMs) {
  return TakeEvent("read", limitMs);
}

bool FakeEngineControl::None(const std::function<bool(const Json&)>& match) {
  QCoreApplication::processEvents();
  for (std::size_t i = 0; i < events_.size(); ++i)
    if (!taken_[i] && match(events_[i])) return false;
  return true;
}

void FakeEngineControl::Send(Json command, int engine) {
  if (links_.empty()) return;
  // `engine` must lie between 0 and the number of links: with three links, 0 gives index 3 and so
  // `links_[2]`.
  int index = engine == 0 ? static_cast<int>(links_.size()) : engine;
  QLocalSocket* s = links_[index - 1]->socket;
  std::string line = command.dump() + "\n";
  s->write(line.data(), static_cast<qint64>(line.size()));
  s->flush();
}

void FakeEngineControl::Write(const std::string& raw, int engine) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(raw.size() * 2);
  // Unsigned, so that bytes from 0x80 up give valid digit indexes: 0xE9 becomes "e9".
  for (unsigned char c : raw) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  Send({{"op", "write"}, {"hex", hex}}, engine);
}

void FakeEngineControl::Reply(const Json& read, Json data, int engine) {
  Write(ReplyLine(read.at("action"), data), engine);
}

bool SpinUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  // The condition is tested before the limit, so one that already holds succeeds even with a limit
  // of 0.
  while (!done()) {
    qint64 left = limitMs - elapsed.elapsed();
    if (left <= 0) return false;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(static_cast<int>(std::min<qint64>(left, 5)));
    loop.exec();
  }
  return true;
}

std::string ReplyLine(const nlohmann::ordered_json& action, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json reply{
      {"id", action.value("id", "")}, {"method", action.value("method", "")}, {"data", data}};
  return reply.dump() + "\n";
}

std::vector<std::string> AnswerReads(FakeEngineControl& control, const std::function<bool()>& done,
                                     const std::map<std::string, FakeEngineControl::Json>& answers,
                                     std::map<std::string, FakeEngineControl::Json>* lastData) {
  std::vector<std::string> methods;
  auto serve = [&](int limit) {
    auto read = control.TakeRead(limit);
    if (!read) return false;
    const std::string method = (*read)["action"]["method"];
    methods.push_back(method);
    auto it = answers.find(method);
    control.Reply(*read, it != answers.end() ? it->second : (*read)["action"]["default-value"]);
    if (lastData) (*lastData)[method] = (*read)["action"]["data"];
    return true;
  };
  // Each round serves at most one read or waits about 50 ms, so with no reads this gives up after
  // some 20 s. The caller must check `done` itself, since the result looks the same either way.
  for (int i = 0; i < 400 && !done(); ++i) serve(50);
  while (serve(150)) {
  }
  return methods;
}

}  // namespace veyra::app::controller::testing
