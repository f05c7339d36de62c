/*
 * Takes the app bridge from the text of a single line up to running tasks: decoding requests,
 * encoding replies and pushes, dispatching by method, queueing in the line writer and forwarding
 * log events. Handlers run through RunSync, while a writer's Run is spawned with a future so that
 * a test can wait for it to end. Where an answer or a log line comes from another task, the test
 * blocks on its arrival instead of sleeping. The writer, the log level and the GeoSite URL are set
 * through global functions, so a test that changes them can affect the ones after it.
 */
#include "engine/bridge/protocol.h"

#include <gtest/gtest.h>

#include "app/model/bridge.h"
#include "engine/bridge/dispatcher.h"
#include "engine/bridge/writer.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/geodata/geodata.h"
#include "engine/bridge/bridge.h"
#include "engine/log/log.h"

#include <condition_variable>
#include <future>

namespace veyra::bridge {
namespace {

TEST(Protocol, DecodeAction) {
  auto a = DecodeAction(R"({"id":"a","method":"nope","data":"","default-value":false,"x":1})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "a");
  EXPECT_EQ(a->method, "nope");
  EXPECT_EQ(a->data, Json(""));
  EXPECT_EQ(a->defaultValue, Json(false));
  auto empty = DecodeAction("{}\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.is_null());
  // Not an action: the engine ends on these.
  for (std::string_view line : {"", "\n", "hello", "[1]", "\"x\"", R"({"id":5})",
                                R"({"method":["m"]})", "{\"id\":\"a\""})
    EXPECT_FALSE(DecodeAction(line)) << line;
  // The 600 brackets are balanced, so this is well-formed JSON and it is the nesting depth that
  // gets it refused.
  std::string deep(600, '[');
  EXPECT_FALSE(DecodeAction(R"({"default-value":)" + deep + std::string(600, ']') + "}"));
}

TEST(Protocol, LinesDecodeWithTheAppRecords) {
  std::string reply = ResultLine("a", "nope", Json(false));
  EXPECT_EQ(reply, "{\"id\":\"a\",\"method\":\"nope\",\"data\":false}\n");
  std::string push = MessageLine("log", R"({"LogLevel":"info","Payload":"p \"q\""})");
  ASSERT_EQ(push.back(), '\n');
  // A push is encoded twice: the envelope's data is a string that holds JSON text, so the message
  // takes a second parse.
  auto envelope = app::model::ActionResult::fromJson(Json::parse(push));
  ASSERT_TRUE(envelope);
  // The "?" fallback would show up if the id were absent; a push carries an id, but an empty one.
  EXPECT_EQ(envelope->id.value_or("?"), "");
  EXPECT_EQ(envelope->method, app::model::ActionMethod::message);
  ASSERT_TRUE(envelope->data.Get().is_string());
  auto message = app::model::AppMessage::fromJson(Json::parse(envelope->data.Get().get<std::string>()));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, app::model::AppMessageType::log);
  EXPECT_EQ(message->data.Get(), Json::parse(R"({"LogLevel":"info","Payload":"p \"q\""})"));
  // Bytes that are not UTF-8 are replaced, not thrown.
  EXPECT_NO_THROW(ResultLine("\xff", "m", Json("\xfe")));
}

TEST(Dispatcher, UnknownMethodsAnswerTheirDefault) {
  Dispatcher d;
  d.Register("known", [](Action, ReplyFn reply) -> constant::Task<void> {
    reply(Json("done"));
    co_return;
  });
  auto run = [&](const std::string& method, Json def) {
    // A handler that never replies leaves "unset" behind, which matches none of the expected
    // values.
    Json got = "unset";
    Action a{"i", method, Json(""), std::move(def)};
    runtime::RunSync(d.Handle(std::move(a), [&](Json data) { got = std::move(data); }));
    return got;
  };
  EXPECT_EQ(run("known", false), Json("done"));
  EXPECT_EQ(run("Known", false), Json(false));  // letter case counts
  EXPECT_EQ(run("nope", ""), Json(""));
  // Compared as text, so the default must come back with its keys still in the order b, a.
  EXPECT_EQ(run("nope", Json::parse(R"({"b":1,"a":[2]})")).dump(), R"({"b":1,"a":[2]})");
}

// The geo update answers from its own task: the updater's error text, or "" for another type.
TEST(Dispatcher, UpdateGeoDataRunsTheUpdater) {
  Dispatcher d;
  RegisterProxyActions(d);
  // The test counts on nothing listening here, so the download fails and its error text becomes
  // the reply.
  component::geodata::SetGeoSiteUrl("http://127.0.0.1:1/GeoSite.dat");
  auto run = [&](const std::string& type) {
    // Handle returns once the update task is spawned, so the reply may come later from another
    // strand; the future blocks until it does.
    std::promise<Json> got;
    Json params = {{"geo-type", type}, {"geo-name", "GeoSite.dat"}};
    Action a{"i", "updateGeoData", Json(params.dump()), Json("")};
    runtime::RunSync(d.Handle(std::move(a), [&](Json data) { got.set_value(std::move(data)); }));
    return got.get_future().get();
  };
  EXPECT_TRUE(run("GeoSite").get<std::string>().starts_with("can't download GeoSite database file: "));
  // Types match by exact case, so this one is answered before any path check or download.
  EXPECT_EQ(run("geosite"), Json(""));
  component::geodata::SetGeoSiteUrl("");
}

TEST(Writer, WholeLinesAndABoundedPushQueue) {
  std::string out;
  std::mutex mu;
  auto ex = runtime::DefaultExecutor();
  LineWriter w(ex, [&](const std::string& bytes) -> constant::Task<bool> {
    std::lock_guard lock(mu);
    out += bytes;
    co_return true;
  });
  // Before the writer runs, pushes beyond the bound are dropped; replies never are.
  int kept = 0;
  // Run has not been spawned yet, so nothing drains the queue: of 1034 attempts the first 1024
  // return true and count as 1 each.
  for (std::size_t i = 0; i < LineWriter::kPushQueue + 10; ++i) kept += w.Push("p\n");
  EXPECT_EQ(kept, static_cast<int>(LineWriter::kPushQueue));
  for (int i = 0; i < 2000; ++i) w.Reply("r" + std::to_string(i) + "\n");
  auto done = boost::asio::co_spawn(ex, w.Run(), boost::asio::use_future);
  // The queue is first in, first out, so once this line is written all the earlier ones are too.
  // Close must come after it, because it discards whatever is still queued.
  runtime::RunSync(w.Send("last\n"));
  w.Close();
  done.get();
  std::lock_guard lock(mu);
  // 1024 kept pushes, 2000 replies and the one sent line make 3025 newlines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1024 + 2000 + 1);
  EXPECT_TRUE(out.ends_with("r1999\nlast\n"));
}

}  // namespace
}  // namespace veyra::bridge

namespace veyra::bridge {
namespace {

// Captured lines of a writer installed as the bridge's, awaited by content.
class Captured {
 public:
  Captured() {
    writer_ = std::make_shared<LineWriter>(
        runtime::DefaultExecutor(), [this](const std::string& bytes) -> constant::Task<bool> {
          {
            std::lock_guard lock(mu_);
            out_ += bytes;
          }
          // Notified after the lock is released, so a woken waiter can take the mutex at once.
          cv_.notify_all();
          co_return true;
        });
    done_ = boost::asio::co_spawn(runtime::DefaultExecutor(), writer_->Run(),
                                  boost::asio::use_future);
    SetWriter(writer_);
  }
  ~Captured() {
    // The order matters: uninstall the writer so the bridge stops using it, close it so that Run
    // ends, then wait for Run, because the sink still uses this object's mutex and text.
    SetWriter(nullptr);
    writer_->Close();
    done_.get();
  }
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    // Searches all the text received so far, so a line that came before the call is found without
    // waiting.
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return out_.find(text) != std::string::npos; });
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<LineWriter> writer_;
  std::future<void> done_;
  // Guards out_, which the sink appends to on the executor while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

TEST(LogForwarding, OneForwarderAtTheCurrentLevel) {
  Captured lines;
  log::SetLevel(log::LogLevel::Info);
  StartLog();
  // The second call must not add a forwarder; if it did, "first event" would be counted twice
  // below.
  StartLog();
  log::Debugln("below the level");
  log::Infoln("first event");
  log::Warnln("second event");
  // Waiting for the last event first gives the counts below a settled text to look at.
  ASSERT_TRUE(lines.WaitFor("second event"));
  EXPECT_EQ(lines.Count("first event"), 1);
  EXPECT_EQ(lines.Count("below the level"), 0);
  // The backslashes are part of the searched text, since the message is JSON inside the envelope's
  // string.
  EXPECT_TRUE(lines.WaitFor(R"({\"type\":\"log\",\"data\":{\"LogLevel\":\"warning\")"));
  StopLog();
  log::Infoln("after stop");
  EXPECT_EQ(lines.Count("after stop"), 0);
}

}  // namespace
}  // namespace veyra::bridge
