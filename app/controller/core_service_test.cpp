/*
 * Runs the engine link end to end: a service listens on a local socket, an engine process connects
 * to it, and a scripted control channel shows what the engine received and decides what it
 * answers. A typical test starts the service, issues a call, takes the line the engine read,
 * replies, then awaits the result. Time-outs, back-off and grace periods move with the fixture's
 * clock, while processes and sockets need real waiting, so tests alternate clock.Advance with
 * SpinUntil. Log lines, notices and start counts gathered by the fixture show the effects that no
 * result carries.
 */
#include "app/controller/core_service.h"

#include <signal.h>
#include <sys/stat.h>

#include <QLocalSocket>
#include <regex>

#include "app/controller/link_test_fixture.h"

namespace veyra::app::controller {
namespace {

using model::ActionMethod;
using testing::Await;
using testing::AwaitVoid;
using testing::SpinUntil;

// Uses lstat so that a symbolic link would be judged itself, not its target. The mask drops the
// file type bits and keeps the permission, set-id and sticky bits. A failed lstat records a
// failure and yields 0, because st starts zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(LinkTest, PrivateSocketAndTheActionLine) {
  Start();
  ASSERT_EQ(helloEvent["argv"].size(), 1u);
  const std::string arg = helloEvent["argv"][0];
  EXPECT_EQ(arg, service->socketPath());
  std::smatch m;
  // The number runs from 0 to 9999 without leading zeros: veyraSocket_42.sock matches,
  // veyraSocket_042.sock does not. The first group takes everything before the last slash, which
  // must be the service's own folder.
  ASSERT_TRUE(std::regex_match(arg, m, std::regex(R"((.*)/veyraSocket_(0|[1-9][0-9]{0,3})\.sock)")))
      << arg;
  EXPECT_EQ(m[1].str(), service->socketFolder());
  // A Unix socket address on Linux holds 108 bytes of path, so staying below that leaves room for
  // the closing NUL.
  EXPECT_LT(arg.size(), 108u);
  EXPECT_EQ(ModeOf(service->socketFolder()), 0700u);
  EXPECT_EQ(ModeOf(arg), 0600u);
  EXPECT_EQ(helloEvent["pid"].get<qint64>(), service->enginePid());

  auto task = service->sendAction(ResultKind::Bool, ActionMethod::getIsInit);
  auto read = control.TakeRead();
  ASSERT_TRUE(read);
  const std::string line = (*read)["line"];
  const Json& action = (*read)["action"];
  ASSERT_TRUE(action.is_object()) << line;
  EXPECT_EQ(line, action.dump());  // compact, one line
  std::vector<std::string> keys;
  for (auto it = action.begin(); it != action.end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so it holds only while the JSON type keeps insertion order; a
  // sorting map would put "data" first.
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "data", "default-value", "id"}));
  EXPECT_EQ(action["method"], "getIsInit");
  EXPECT_TRUE(action["data"].is_null());
  EXPECT_EQ(action["default-value"], false);
  EXPECT_TRUE(
      std::regex_match(action["id"].get<std::string>(), std::regex(R"(getIsInit#[0-9]+[a-z]{8})")));
  control.Reply(*read, true);
  auto result = Await(std::move(task));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, true);
  EXPECT_EQ(service->pendingCalls(), 1u);  // removed 300 ms after its time-out
  // An answered call keeps its entry until the time-out plus the grace period, so a single step
  // over both must empty the table.
  clock.Advance(CoreService::kDefaultTimeout + CoreService::kRemovalGrace);
  EXPECT_EQ(service->pendingCalls(), 0u);
}

TEST_F(LinkTest, TextsWithBadUtf8AreSentReplaced) {
  Start();
  // The literal is split because a hex escape takes as many hex digits as follow: "\xffb" would be
  // read as one escape that swallows the b.
  auto task = service->sendAction(ResultKind::Text, ActionMethod::validateConfig,
                                  "a\xff"
                                  "b");
  auto read = control.TakeRead();
  ASSERT_TRUE(read);
  // The three bytes are U+FFFD, the replacement character, standing in for the single bad byte.
  // The neighbours a and b must survive.
  EXPECT_EQ((*read)["action"]["data"],
            "a\xef\xbf\xbd"
            "b");
  control.Reply(*read, "");
  EXPECT_EQ(Await(std::move(task)), Json(""));
}

TEST_F(LinkTest, TimeOutsYieldDefaultsAndLateRepliesAreDropped) {
  Start();
  // Unanswered: the default value (or the call's own time-out value) at the time-out.
  struct Case {
    ResultKind kind;
    ActionMethod method;
    Millis timeout;
    // Without a value here the result falls back to the default of the kind; the last case sets
    // "t/o" and must get that instead of the empty text.
    std::optional<Json> onTimeout;
    Json expected;
  } cases[] = {
      {ResultKind::Text, ActionMethod::getProxies, Millis(5000), std::nullopt, ""},
      {ResultKind::Bool, ActionMethod::getIsInit, CoreService::kDefaultTimeout, std::nullopt,
       false},
      {ResultKind::Untyped, ActionMethod::startLog, Millis(700), std::nullopt, nullptr},
      {ResultKind::Text, ActionMethod::asyncTestDelay, Millis(6000), Json("t/o"), "t/o"},
  };
  for (const auto& c : cases) {
    auto r = testing::Spawn(service->sendAction(c.kind, c.method, nullptr, c.timeout, c.onTimeout));
    ASSERT_TRUE(control.TakeRead());
    // Stops 1 ms short of the time-out, then steps over it, so that both an early and a late
    // completion fail. For startLog that is 699 ms, then 700 ms.
    clock.Advance(c.timeout - Millis(1));
    EXPECT_FALSE(SpinUntil([&] { return r->has_value(); }, 30)) << model::WireText(c.method);
    clock.Advance(Millis(1));
    ASSERT_TRUE(SpinUntil([&] { return r->has_value(); })) << model::WireText(c.method);
    EXPECT_EQ(**r, c.expected) << model::WireText(c.method);
  }

  // 100 ms late: the entry still exists, completes silently; 400 ms late: no entry.
  for (int lateMs : {100, 400}) {
    std::size_t before = logs.size();
    auto call = Call(ActionMethod::getIsInit, Millis(1000));
    auto read = control.TakeRead();
    ASSERT_TRUE(read);
    // The call times out at 1000 ms and its entry goes at 1300 ms. The reply therefore meets a
    // live entry at 1100 ms and none at 1400 ms, and neither may change the result or add a log
    // line.
    clock.Advance(Millis(1000 + lateMs));
    auto result = Await(std::move(call));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, false) << lateMs;
    control.Reply(*read, true);
    // A later call's answer shows the late line was read.
    auto probe = Call(ActionMethod::getIsInit);
    auto probeRead = control.TakeRead();
    ASSERT_TRUE(probeRead);
    control.Reply(*probeRead, true);
    EXPECT_EQ(Await(std::move(probe)), Json(true));
    EXPECT_EQ(logs.size(), before) << "late by " << lateMs << " ms is dropped silently";
  }
}

// Feeds the service lines it cannot use while one call is open. The clock never moves here, so the
// call cannot time out and must still be waiting when the good reply arrives.
TEST_F(LinkTest, BadLinesAreLoggedAndTheNextReplyStillCompletes) {
  Start();
  auto call = Call(ActionMethod::getIsInit, Millis(5000));
  auto read = control.TakeRead();
  ASSERT_TRUE(read);
  const std::string id = (*read)["action"]["id"];
  struct Case {
    const char* name;
    std::string line;
    // Text that exactly one new log line must contain. For the wrong kind it is the call's id,
    // since the line parses and names a known method but carries a text where a bool is due.
    std::string logged;
  } cases[] = {
      {"blank line", "\n", "not a JSON object"},
      {"white space only", " \t \r\n", "not a JSON object"},
      {"plain text", "x\n", "not a JSON object"},
      {"bad bytes", "\xff\xfe\n", "not a JSON object"},
      {"a list", "[1]\n", "not a JSON object"},
      {"unknown method",
       R"({"id":")" + id +
           R"(","method":"bogus","data":true})"
           "\n",
       "bogus"},
      {"no method",
       R"({"id":")" + id +
           R"(","data":true})"
           "\n",
       "engine line"},
      {"wrong kind for getIsInit",
       R"({"id":")" + id +
           R"(","method":"getIsInit","data":"yes"})"
           "\n",
       id},
  };
  for (const auto& c : cases) {
    std::size_t before = logs.size();
    control.Write(c.line);
    EXPECT_TRUE(SpinUntil([&] { return logs.size() > before; }, 5000)) << c.name;
    EXPECT_EQ(LogsWith(c.logged, before), 1) << c.name;
  }
  // White space around the JSON is removed; CRLF ends the line.
  std::string reply = testing::ReplyLine((*read)["action"], true);
  // Takes off the line end so that blanks and a CRLF can be put after the JSON.
  reply.pop_back();
  control.Write("  " + reply + " \r\n");
  auto result = Await(std::move(call));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, true);

  // A second result for a completed call logs the id alone.
  std::size_t before = logs.size();
  // No time has passed, so the completed call's entry is still there. Unlike a reply after the
  // time-out, this duplicate must leave a log line.
  control.Reply(*read, true);
  EXPECT_TRUE(SpinUntil([&] { return logs.size() > before; }, 5000));
  EXPECT_EQ(logs.back().find(id) != std::string::npos, true);
}

TEST_F(LinkTest, CallBeforeTheEngineConnectsIsWrittenOnceItDoes) {
  Start(/*waitHello=*/false);
  // Start has not waited for the engine's hello, so the call may be issued before there is a
  // connection to write to. It has to be held and then sent.
  auto call = Call(ActionMethod::getIsInit, Millis(5000));
  auto read = control.TakeRead();
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["action"]["method"], "getIsInit");
  control.Reply(*read, true);
  EXPECT_EQ(Await(std::move(call)), Json(true));
}

TEST_F(LinkTest, SecondEngineConnectionReplacesTheFirst) {
  Start();
  // Its line is read on connection 1 and left unanswered, so the later reconnect strands it. It is
  // not sent again: the read taken after the reconnect belongs to the second call.
  auto lost = Call(ActionMethod::getIsInit, Millis(1000));
  ASSERT_TRUE(control.TakeRead());
  control.Send({{"op", "reconnect"}});
  ASSERT_TRUE(control.TakeEvent("conn"));
  auto eof = control.TakeEvent("eof");  // the app closed the first
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["conn"], 1);

  auto call = Call(ActionMethod::getIsInit, Millis(5000));
  auto read = control.TakeRead();
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["conn"], 2);
  control.Reply(*read, true);
  EXPECT_EQ(Await(std::move(call)), Json(true));
  // The call whose line went to the first connection ends at its time-out.
  clock.Advance(Millis(1000));
  EXPECT_EQ(Await(std::move(lost)), Json(false));
  EXPECT_EQ(starts, 1);  // a replaced connection is no lost engine
  EXPECT_EQ(service->failedStarts(), 0);
}

TEST_F(LinkTest, ConnectionFromAnotherProcessIsRefusedAndReplacesNothing) {
  Start();
  QLocalSocket intruder;
  // This socket belongs to the test process, which knows the right path and runs as the socket's
  // owner. Neither may be enough: the service accepts its own engine process.
  intruder.connectToServer(QString::fromStdString(service->socketPath()));
  ASSERT_TRUE(SpinUntil([&] { return LogsWith("refused") == 1; }, 5000));
  EXPECT_TRUE(SpinUntil([&] { return intruder.state() == QLocalSocket::UnconnectedState; }, 5000));

  auto call = Call(ActionMethod::getIsInit, Millis(5000));
  auto read = control.TakeRead();
  ASSERT_TRUE(read);
  // Connection 1 still carries the call, so the refused one did not take its place.
  EXPECT_EQ((*read)["conn"], 1);
  control.Reply(*read, true);
  EXPECT_EQ(Await(std::move(call)), Json(true));
}

TEST_F(LinkTest, LostEngineIsRelaunchedOnTheSamePathAfterBackOff) {
  struct Case {
    const char* name;
    Json command;
  } cases[] = {
      {"exits", {{"op", "exit"}, {"code", 0}}},
      {"drops the link", {{"op", "close"}}},
  };
  Start();
  const std::string path = service->socketPath();
  // Number of the engine expected to be running; it must match both the start count and the number
  // reported with each read.
  int engine = 1;
  for (const auto& c : cases) {
    control.Send(c.command);
    // An exit with code 0 counts as a failure just like a dropped link, because nobody asked the
    // engine to stop.
    ASSERT_TRUE(SpinUntil([&] { return service->failedStarts() == 1; }, 10000)) << c.name;
    clock.Advance(Millis(499));
    // The condition is never true, so this just lets events run for a moment; a restart that came
    // too early would then show in the count.
    SpinUntil([] { return false; }, 20);
    EXPECT_EQ(starts, engine) << c.name << ": no restart before the back-off";
    clock.Advance(Millis(1));
    auto hello = control.TakeEvent("hello");
    ASSERT_TRUE(hello) << c.name;
    ++engine;
    EXPECT_EQ(starts, engine);
    EXPECT_EQ((*hello)["argv"][0], path) << c.name;
    auto call = Call(ActionMethod::getIsInit, Millis(5000));
    auto read = control.TakeRead();
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["engine"], engine);
    control.Reply(*read, true);
    EXPECT_EQ(Await(std::move(call)), Json(true));
    // A link that stays up counts as a good start: the streak starts again.
    clock.Advance(CoreService::kStableLink);
    // The reset lets the second case expect one failure and a 500 ms wait again; without it the
    // streak would reach 2 and the wait would double.
    EXPECT_EQ(service->failedStarts(), 0);
  }
  EXPECT_TRUE(notices.empty());
}

TEST_F(LinkTest, StartsThatFailBackOffDoublingAndGiveUpAfterFive) {
  // Set before Start because the child process gets its environment when it is launched.
  qputenv("VEYRA_FAKE_ENGINE_EXIT", "1");
  Start(/*waitHello=*/false);
  // The waits are 500, 1000, 2000 and 4000 ms. The first start plus these four restarts make the
  // five attempts.
  Millis delay(500);
  for (int failed = 1; failed <= 4; ++failed) {
    ASSERT_TRUE(SpinUntil([&] { return service->failedStarts() == failed; }, 10000)) << failed;
    clock.Advance(delay - Millis(1));
    SpinUntil([] { return false; }, 20);
    EXPECT_EQ(starts, failed) << "restart " << failed << " came early";
    clock.Advance(Millis(1));
    EXPECT_TRUE(SpinUntil([&] { return starts == failed + 1; }, 5000)) << failed;
    delay *= 2;
  }
  ASSERT_TRUE(SpinUntil([&] { return gaveUp == 1; }, 10000));
  EXPECT_EQ(service->failedStarts(), 5);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("5 times"), std::string::npos);
  // Far beyond the 8000 ms that another doubling would give, so a sixth start would have shown.
  clock.Advance(Millis(120000));
  SpinUntil([] { return false; }, 20);
  EXPECT_EQ(starts, 5);
}

// A launch that never yields a process follows the same path as an engine that dies: one failure,
// then a new attempt after 500 ms. The attempt itself is counted in starts.
TEST_F(LinkTest, EngineFileThatCannotStartCountsAsAFailedStart) {
  enginePath = "/nonexistent/veyraCore";
  Start(/*waitHello=*/false);
  ASSERT_TRUE(SpinUntil([&] { return service->failedStarts() == 1; }, 10000));
  EXPECT_EQ(LogsWith("cannot be started"), 1);
  clock.Advance(Millis(500));
  EXPECT_TRUE(SpinUntil([&] { return starts == 2; }, 5000));
}

TEST_F(LinkTest, NewEngineStartsOnlyOnceTheOldHasExited) {
  qputenv("VEYRA_FAKE_ENGINE_STUBBORN", "1");
  Start();
  const qint64 oldPid = service->enginePid();
  // The task is kept and awaited later, since it cannot finish while the old engine is alive and
  // time stands still.
  auto restart = service->startCoreProcess();
  SpinUntil([] { return false; }, 50);
  EXPECT_EQ(starts, 1) << "the old engine still runs";
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(oldPid), 0), 0);
  clock.Advance(CoreService::kTermGrace);  // SIGKILL
  auto hello = control.TakeEvent("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(starts, 2);
  EXPECT_NE((*hello)["pid"], oldPid);
  // An exited child that has not been waited for still answers signal 0, so failure here proves it
  // was reaped and not merely killed.
  EXPECT_NE(::kill(static_cast<pid_t>(oldPid), 0), 0) << "the old engine was reaped first";
  EXPECT_TRUE(AwaitVoid(std::move(restart)));
  EXPECT_EQ(service->failedStarts(), 0);  // an engine stopped on purpose is no failure
  EXPECT_EQ(LogsWith("SIGKILL"), 1);
}

TEST_F(LinkTest, StopAndCloseCleanUp) {
  Start();
  const qint64 pid = service->enginePid();
  EXPECT_EQ(Await(service->stopCoreProcess()), true);
  EXPECT_EQ(service->enginePid(), 0);
  EXPECT_TRUE(SpinUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 5000));
  EXPECT_EQ(Await(service->stopCoreProcess()), true);  // nothing to stop
  // Both paths are read before close, so the checks below do not depend on what the getters return
  // afterwards.
  const std::string path = service->socketPath();
  const std::string folder = service->socketFolder();
  EXPECT_EQ(Await(service->close()), true);
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  EXPECT_NE(::stat(folder.c_str(), &st), 0);
  // Stopping on purpose must not set off the relaunch that follows a lost engine.
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace veyra::app::controller
