// The "vpn" channel's handler, the invoke-port messages and the ports, without the library.
#include <gtest/gtest.h>

#include <thread>

#include "app/controller/native_ports.h"
#include "app/controller/service_channel_handler.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/fake_service_channel.h"
#include "app/controller/testing/recording_controller.h"
#include "app/controller/vpn_service.h"

namespace veyra::app::controller {
namespace {

using model::Json;
using testing::Await;
using testing::FakeServiceChannel;
using testing::SpinUntil;

// Records the methods CoreHandler sends and answers each with its default.
class RecordingTransport final : public CoreTransport {
 public:
  // Stores the method's wire text, which is why the tests compare with strings such as "forceGc".
  QCoro::Task<Json> sendAction(ResultKind kind, model::ActionMethod method, Json, std::optional<Millis>,
                               std::optional<Json>) override {
    methods.push_back(std::string(model::WireText(method)));
    co_return DefaultValueOf(kind);
  }
  QCoro::Task<bool> waitForCoreServer() override { co_return true; }
  QCoro::Task<bool> stopCoreProcess() override { co_return true; }
  QCoro::Task<bool> close() override { co_return true; }
  std::vector<std::string> methods;
};

TEST(ServiceChannelHandler, AnswersEachPlatformCall) {
  FakeServiceChannel channel;
  RecordingTransport transport;
  CoreHandler core(transport);
  ServiceChannelHandler handler(channel, core);
  std::vector<std::int64_t> started;
  std::vector<std::string> dns;
  // onStarted is a coroutine that handle awaits, so the fd is in started by the time the reply is
  // there.
  handler.addListener({[&](std::int64_t fd) -> QCoro::Task<> {
                         started.push_back(fd);
                         co_return;
                       },
                       [&](const std::string& s) { dns.push_back(s); }});

  // No provider yet: the empty text.
  EXPECT_EQ(Await(channel.Call("getStartForegroundParams")), Json(""));
  handler.setForegroundParamsProvider([] { return std::string(R"({"title":"p"})"); });
  struct Row {
    const char* method;
    Json argument;
    Json reply;
  };
  // The provider's reply is compared as one JSON string holding the text, not as a parsed object,
  // because handle wraps the text unread. 9 passes the integer check of "started", and "other"
  // matches no branch and gets the null reply.
  for (const Row& r : std::vector<Row>{{"getStartForegroundParams", nullptr, R"({"title":"p"})"},
                                       {"gc", nullptr, nullptr},
                                       {"started", 9, nullptr},
                                       {"dnsChanged", "1.1.1.1", nullptr},
                                       {"other", "x", nullptr}})
    EXPECT_EQ(Await(channel.Call(r.method, r.argument)), r.reply) << r.method;
  // Of the five calls in the table only "gc" goes on to the core; the rest are answered within the
  // handler.
  EXPECT_EQ(transport.methods, std::vector<std::string>{"forceGc"});
  EXPECT_EQ(started, std::vector<std::int64_t>{9});
  EXPECT_EQ(dns, std::vector<std::string>{"1.1.1.1"});
}

TEST(InvokeMessages, ProtectAndProcessAreAskedOfThePlatformThenAnswered) {
  FakeServiceChannel channel;
  channel.replies["resolverProcess"] = "com.example.app";
  std::vector<std::string> fdMaps;
  std::vector<model::ProcessMapItem> processMaps;
  // The first callback receives the id of a finished protect request, the second the process name
  // found for an id. Both only record, so the test sees what would be answered.
  auto run = [&](const std::string& text) {
    return testing::AwaitVoid(handleInvokeMessage(
        text, channel, [&](const std::string& id) { fdMaps.push_back(id); },
        [&](const model::ProcessMapItem& item) { processMaps.push_back(item); }));
  };

  ASSERT_TRUE(run(R"({"type":"protect","data":{"id":"a","value":7}})"));
  ASSERT_EQ(channel.calls.size(), 1u);
  EXPECT_EQ(channel.calls[0].method, "setProtect");
  // The message's value 7 travels to the platform as fd, while its id "a" stays behind and comes
  // back through the first callback.
  EXPECT_EQ(channel.calls[0].arguments, (Json{{"fd", 7}}));
  EXPECT_EQ(fdMaps, std::vector<std::string>{"a"});

  // Builds a process message around default metadata; only the id differs between the uses.
  auto process = [](const char* id) {
    return Json{{"type", "process"}, {"data", {{"id", id}, {"metadata", model::Metadata{}.toJson()}}}}
        .dump();
  };
  ASSERT_TRUE(run(process("b")));
  ASSERT_EQ(channel.calls.size(), 2u);
  EXPECT_EQ(channel.calls[1].method, "resolverProcess");
  // The "data" argument is itself a JSON text inside the JSON arguments, so it has to be parsed a
  // second time before its id can be read.
  auto sent = Json::parse(channel.calls[1].arguments["data"].get<std::string>());
  EXPECT_EQ(sent["id"], "b");
  ASSERT_EQ(processMaps.size(), 1u);
  EXPECT_EQ(processMaps[0], (model::ProcessMapItem{"b", "com.example.app"}));

  // No process known: the empty text. Messages that do not read ask nothing.
  channel.replies.erase("resolverProcess");
  ASSERT_TRUE(run(process("c")));
  EXPECT_EQ(processMaps.back(), (model::ProcessMapItem{"c", ""}));
  // The first text is not complete JSON, the second has an unknown type, and the third lacks the
  // value to protect. The call count therefore stays at 3: one setProtect and two resolverProcess.
  for (const char* bad : {"{", R"({"type":"other"})", R"({"type":"protect","data":{"id":"a"}})"})
    ASSERT_TRUE(run(bad)) << bad;
  EXPECT_EQ(channel.calls.size(), 3u);
  EXPECT_EQ(fdMaps.size(), 1u);
}

TEST(NativePorts, AReplyPortTakesOneTextAndIsClosed) {
  auto& ports = NativePorts::instance();
  std::vector<std::string> got;
  // The callback must close its own port, but the number is known only once open has returned. The
  // shared cell is captured first and filled by the assignment.
  auto port = std::make_shared<std::int64_t>(0);
  *port = ports.open([&, port](const std::string& text) {
    got.push_back(text);
    ports.close(*port);
  });
  // Two posts from another thread: the second is queued before the first closes the port.
  std::thread([&] {
    EXPECT_TRUE(ports.post(*port, "first"));
    EXPECT_TRUE(ports.post(*port, "second"));
  }).join();
  // Delivery needs this thread to spin its loop: the posting thread has already been joined, yet
  // got is filled only here.
  ASSERT_TRUE(SpinUntil([&] { return !got.empty(); }));
  // The condition never holds, so this spins until its limit runs out and gives the second text
  // time to arrive if closing the port had not dropped it.
  SpinUntil([] { return false; }, 50);
  EXPECT_EQ(got, std::vector<std::string>{"first"});
  EXPECT_FALSE(ports.isOpen(*port));
  EXPECT_FALSE(ports.post(*port, "third"));

  EXPECT_FALSE(ports.lookupPortByName(kMainPortName));
  // Names map to plain numbers: 5 was never opened as a port here, and the lookup still finds it.
  ports.registerPortWithName(5, "x");
  EXPECT_EQ(ports.lookupPortByName("x"), 5);
  ports.removePortNameMapping("x");
  EXPECT_FALSE(ports.lookupPortByName("x"));
}

// Covers two different failures: the first path does not exist, while the math library can be
// loaded but has no initNativeApiBridge symbol. Each row checks that the error names what was not
// found.
TEST(RunService, ALibraryThatCannotBeLoadedFailsWithTheLoadersError) {
  struct Row {
    std::string path;
    std::string error;  // a part of the loader's text
  };
  for (const Row& r : std::vector<Row>{{"/nonexistent/libvorne.so", "/nonexistent/libvorne.so"},
                                       {"libm.so.6", "initNativeApiBridge"}}) {
    FakeServiceChannel channel;
    ManualClock clock;
    GlobalState state(clock, [] { return testing::NoListener(); });
    ServiceOptions o;
    o.channel = &channel;
    o.state = &state;
    o.libraryPath = r.path;
    auto run = Await(runService({"quick"}, o));
    // Two layers are checked: the outer value says that the coroutine finished, the inner one
    // whether the service started.
    ASSERT_TRUE(run) << r.path;
    ASSERT_FALSE(*run) << r.path;
    EXPECT_NE(run->error().Message().find(r.error), std::string::npos)
        << r.path << ": " << run->error().Message();
    // The failure comes before the platform is asked for anything, but after the state has been
    // marked as belonging to the service.
    EXPECT_TRUE(channel.calls.empty());
    EXPECT_TRUE(state.isService);
  }
}

}  // namespace
}  // namespace veyra::app::controller
