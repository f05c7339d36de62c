/*
 * Checks that queued engine messages reach listeners late, in order and as separate records, and
 * that bad ones vanish without disturbing the rest. The first test feeds a dispatcher directly and
 * turns the event loop by hand. The other two write raw lines from the engine's end of the link
 * fixture and spin until the records arrive. Recorders note what they receive, and the expected
 * sequences are compared with those notes.
 */
#include "app/controller/message_dispatcher.h"

#include <QCoreApplication>

#include "app/controller/link_test_fixture.h"

namespace veyra::app::controller {
namespace {

using testing::SpinUntil;

// Keeps the records it receives and adds an entry such as "a:log" to a list owned by the test.
// Recorders that share one list show how their calls interleave, which their own vectors could
// not. The list must outlive the recorder.
struct Recorder : AppMessageListener {
  explicit Recorder(std::vector<std::string>* order, std::string name)
      : order(order), name(std::move(name)) {}
  void onLog(const model::Log& l) override {
    logs.push_back(l);
    order->push_back(name + ":log");
  }
  void onDelay(const model::Delay& d) override {
    delays.push_back(d);
    order->push_back(name + ":delay");
  }
  void onRequest(const model::Connection& c) override {
    requests.push_back(c);
    order->push_back(name + ":request");
  }
  void onLoaded(const std::string& p) override {
    loaded.push_back(p);
    order->push_back(name + ":loaded");
  }
  std::vector<std::string>* order;
  std::string name;
  std::vector<model::Log> logs;
  std::vector<model::Delay> delays;
  std::vector<model::Connection> requests;
  std::vector<std::string> loaded;
};

// Well-formed JSON with a known type, so it passes the envelope check and has to be refused when
// the record itself is read.
const char* kRequestWithoutProcess =
    R"({"type":"request","data":{"id":"c1","start":"2024-01-02T03:04:05Z","chains":["DIRECT"],)"
    R"("metadata":{"uid":0,"network":"tcp","sourceIP":"127.0.0.1","sourcePort":"5","destinationIP":"","destinationPort":"443","host":"a","remoteDestination":""}}})";

TEST(MessageDispatcher, DispatchesOnALaterTurnInOrderToEveryListener) {
  model::SetAppLogSink([](const model::Log&) {});
  MessageDispatcher d;
  std::vector<std::string> order;
  Recorder a(&order, "a"), b(&order, "b");
  d.addListener(&a);
  d.addListener(&b);
  d.Queue(R"({"type":"log","data":{"LogLevel":"warning"}})");
  d.Queue("");                      // ignored
  d.Queue(kRequestWithoutProcess);  // a reading error: dropped
  d.Queue(R"({"type":"delay","data":{"name":"p","url":"u","value":null}})");
  d.Queue(R"({"type":"loaded","data":"Provider 1"})");
  d.Queue(R"({"type":"bogus","data":1})");
  d.Queue(R"({"type":"loaded","data":3})");
  EXPECT_TRUE(order.empty()) << "nothing is dispatched in the turn that queued it";
  // One turn is enough: the single posted Drain finds n = 7 texts. The empty text, the request,
  // the unknown type and the number given as a provider name leave no entry, so three messages for
  // two listeners make six entries, with both listeners served before the next message.
  QCoreApplication::processEvents();
  EXPECT_EQ(order, (std::vector<std::string>{"a:log", "b:log", "a:delay", "b:delay", "a:loaded",
                                             "b:loaded"}));
  ASSERT_EQ(a.logs.size(), 1u);
  EXPECT_EQ(a.logs[0].logLevel, model::LogLevel::warning);
  EXPECT_EQ(a.logs[0].payload, std::nullopt);
  // Both records come from the same text; copies of a single parsed record would compare equal.
  EXPECT_FALSE(a.logs[0] == b.logs[0]) << "each listener reads its own record";
  EXPECT_EQ(a.delays[0].value, std::nullopt);
  EXPECT_EQ(b.loaded[0], "Provider 1");
  d.removeListener(&a);
  d.Queue(R"({"type":"loaded","data":"x"})");
  QCoreApplication::processEvents();
  EXPECT_EQ(order.back(), "b:loaded");
  EXPECT_EQ(a.loaded.size(), 1u);
  model::SetAppLogSink(nullptr);
}

TEST_F(LinkTest, PushFromTheEngineReachesTheListener) {
  Start();
  std::vector<std::string> order;
  Recorder r(&order, "r");
  dispatcher.addListener(&r);
  // The message is JSON inside a JSON string, hence the escaped inner quotes. Its empty request
  // record must be refused, while the log on the next line must still arrive.
  control.Write(std::string(R"({"id":"","method":"message","data":")") +
                R"({\"type\":\"request\",\"data\":{}})" + "\"}\n");
  control.Write(
      R"({"id":"","method":"message","data":"{\"type\":\"log\",\"data\":{\"LogLevel\":\"warning\"}}"})"
      "\n");
  ASSERT_TRUE(SpinUntil([&] { return !r.logs.empty(); }, 5000));
  // Order is kept, so once the log is here the request before it has already been handled and the
  // checks below are conclusive.
  EXPECT_EQ(r.logs[0].payload, std::nullopt);
  EXPECT_TRUE(r.requests.empty());
  EXPECT_EQ(order, std::vector<std::string>{"r:log"});
  // The recorder is a local of this test, so the fixture's dispatcher must drop its pointer before
  // the recorder goes away.
  dispatcher.removeListener(&r);
}

TEST_F(LinkTest, LongLinesAreReadOffTheUiThreadAndKeepTheirOrder) {
  Start();
  std::vector<std::string> order;
  Recorder r(&order, "r");
  dispatcher.addListener(&r);
  auto call = testing::Spawn(Call(model::ActionMethod::validateConfig, Millis(5000)));
  // The request is taken first because the reply has to carry the same action to be matched with
  // the waiting call.
  auto read = control.TakeRead();
  ASSERT_TRUE(read);
  const std::string big(300 * 1024, 'p');
  auto push = [](const std::string& name) {
    return R"({"id":"","method":"message","data":"{\"type\":\"loaded\",\"data\":\")" + name +
           R"(\"}"})"
           "\n";
  };
  // One write: a long push, a short one, a long reply, a bad long line and a short push.
  control.Write(push(big) + push("b") + testing::ReplyLine((*read)["action"], big) +
                std::string(100 * 1024, 'x') + "\n" + push("c"));
  // Three pushes are expected although a reply and a junk line of 102400 bytes sit between the
  // second and the third; neither may hold back "c" or let it overtake.
  ASSERT_TRUE(SpinUntil([&] { return r.loaded.size() == 3; }, 10000));
  EXPECT_EQ(r.loaded[0], big);
  EXPECT_EQ(r.loaded[1], "b");
  EXPECT_EQ(r.loaded[2], "c");
  // The pushes say nothing about the call, so its completion is awaited separately.
  ASSERT_TRUE(SpinUntil([&] { return call->has_value(); }, 5000));
  EXPECT_EQ(**call, big);
  EXPECT_EQ(LogsWith("not a JSON object"), 1);
  dispatcher.removeListener(&r);
}

}  // namespace
}  // namespace veyra::app::controller
