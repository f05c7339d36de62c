/*
 * Checks the reply readers on fixed texts, then the handler over the link fixture with a fake
 * engine side and a clock moved by hand. A handler test starts a call, takes the action that
 * arrived, replies to it and awaits the result, in that order. The time-out test takes the action
 * without replying and moves the clock to just short of the limit and then onto it.
 */
#include "app/controller/core_handler.h"

#include "app/controller/link_test_fixture.h"

namespace veyra::app::controller {
namespace {

using model::Json;
using testing::Await;
using testing::SpinUntil;

std::vector<std::string> Names(const std::vector<model::Proxy>& proxies) {
  std::vector<std::string> out;
  for (const auto& p : proxies) out.push_back(p.name);
  return out;
}

// The sample exercises both filters: of GLOBAL's three names only A has a group type, and A names
// x, which has no entry. The result is two groups, with n as the only member of A.
const char* kProxies =
    R"({"GLOBAL":{"name":"GLOBAL","type":"Selector","all":["DIRECT","A","n"]},)"
    R"("A":{"name":"A","type":"URLTest","all":["n","x"]},)"
    R"("DIRECT":{"name":"DIRECT","type":"Direct"},"n":{"name":"n","type":"Socks5"}})";

TEST(ReadGroupList, ListsGlobalThenItsGroupsWithMemberEntries) {
  auto groups = ReadGroupList(kProxies);
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].name, "GLOBAL");
  EXPECT_EQ((*groups)[0].type, model::GroupType::Selector);
  // Members follow the "all" list; the sorted map would put A before DIRECT.
  EXPECT_EQ(Names((*groups)[0].all), (std::vector<std::string>{"DIRECT", "A", "n"}));
  EXPECT_EQ((*groups)[1].name, "A");
  EXPECT_EQ((*groups)[1].type, model::GroupType::URLTest);
  EXPECT_EQ(Names((*groups)[1].all), std::vector<std::string>{"n"});  // "x" has no entry
  EXPECT_EQ((*groups)[1].all[0].type, "Socks5");

  for (const char* empty : {"", "null", "{}"}) {
    auto none = ReadGroupList(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  // The three failures are a map without GLOBAL, a reply that is not an object, and text that does
  // not parse.
  for (const char* bad : {R"({"A":{"name":"A","type":"URLTest","all":[]}})", "[1]", "{"}) {
    EXPECT_FALSE(ReadGroupList(bad)) << bad;
  }
}

TEST(ReadReplies, TrafficAndProviders) {
  auto zero = ReadTrafficSample("");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->up.value, 0);
  auto sample = ReadTrafficSample(R"({"up":5,"down":7})");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->up.value, 5);
  EXPECT_EQ(sample->down.value, 7);
  // The quoted number is what fails here; the absent "down" alone would read as 0.
  EXPECT_FALSE(ReadTrafficSample(R"({"up":"5"})"));

  EXPECT_TRUE(ReadExternalProviders("")->empty());
  auto providers = ReadExternalProviders(
      R"([{"name":"p","type":"Proxy","vehicle-type":"HTTP","count":3,"update-at":"2024-01-02T03:04:05Z","subscription-info":null}])");
  ASSERT_TRUE(providers) << providers.error().Message();
  ASSERT_EQ(providers->size(), 1u);
  EXPECT_EQ((*providers)[0].count, 3);
  // An entry with nothing but a name cannot be read, and that fails the whole list.
  EXPECT_FALSE(ReadExternalProviders(R"([{"name":"p"}])"));
}

class HandlerTest : public LinkTest {
 protected:
  // The service has to be up before the handler is built, because the handler keeps a reference to
  // it.
  void SetUp() override {
    LinkTest::SetUp();
    Start();
    handler = std::make_unique<CoreHandler>(*service);
  }
  // Answers the next action read with `data` and checks its method.
  Json AnswerNext(const std::string& method, Json data) {
    // Uses EXPECT with an early return because ASSERT works only in functions returning void. The
    // action is returned so that the caller can check its data.
    auto read = control.TakeRead();
    EXPECT_TRUE(read);
    if (!read) return Json();
    EXPECT_EQ((*read)["action"]["method"], method);
    control.Reply(*read, std::move(data));
    return (*read)["action"];
  }
  std::unique_ptr<CoreHandler> handler;
};

TEST_F(HandlerTest, GroupListIsReadOffTheUiThreadAndFailsWithoutGlobal) {
  // A QCoro task starts running when it is called, so the action is already sent before anything
  // awaits the result.
  auto call = handler->getProxies();
  AnswerNext("getProxies", kProxies);
  auto groups = Await(std::move(call));
  // The outer value says that the call finished, the inner one that the reply could be read.
  ASSERT_TRUE(groups && *groups);
  EXPECT_EQ((*groups)->size(), 2u);

  auto bad = handler->getProxies();
  AnswerNext("getProxies", R"({"n":{"name":"n","type":"Socks5"}})");
  auto failed = Await(std::move(bad));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
}

TEST_F(HandlerTest, UnansweredProxiesAndDelayYieldTheirTimeOutValues) {
  // Spawned rather than awaited, so that the test can look for a result while the call is still
  // open.
  auto proxies = testing::Spawn(handler->getProxies());
  ASSERT_TRUE(control.TakeRead());
  // The limit is 5000 ms: nothing may arrive at 4999, and one more millisecond must end the call.
  clock.Advance(Millis(4999));
  EXPECT_FALSE(SpinUntil([&] { return proxies->has_value(); }, 30));
  clock.Advance(Millis(1));
  ASSERT_TRUE(SpinUntil([&] { return proxies->has_value(); }));
  // A time-out is no error here: it yields the empty text, which reads as no groups.
  ASSERT_TRUE(**proxies);
  EXPECT_TRUE((**proxies)->empty());

  auto delay = testing::Spawn(handler->asyncTestDelay("u", "p"));
  auto read = control.TakeRead();
  ASSERT_TRUE(read);
  Json request = Json::parse((*read)["action"]["data"].get<std::string>());
  // The comparison covers key order too; a sorted object would put "test-url" before "timeout".
  EXPECT_EQ(request.dump(), R"({"proxy-name":"p","timeout":5000,"test-url":"u"})");
  // The handler waits 6000 ms, one second longer than the 5000 in the request.
  clock.Advance(Millis(5999));
  EXPECT_FALSE(SpinUntil([&] { return delay->has_value(); }, 30));
  clock.Advance(Millis(1));
  ASSERT_TRUE(SpinUntil([&] { return delay->has_value(); }));
  ASSERT_TRUE(**delay);
  EXPECT_EQ(***delay, (model::Delay{"p", "u", -1}));
}

TEST_F(HandlerTest, RepliesBecomeRecords) {
  {
    auto call = handler->getMemory();
    AnswerNext("getMemory", "123");
    EXPECT_EQ(**Await(std::move(call)), 123);
  }
  {
    auto call = handler->getMemory();
    AnswerNext("getMemory", "");
    EXPECT_EQ(**Await(std::move(call)), 0);
  }
  {
    auto call = handler->getMemory();
    // The leading 12 must not be taken as the value, since the whole text has to be a number.
    AnswerNext("getMemory", "12k");
    EXPECT_FALSE(*Await(std::move(call)));
  }
  {
    auto call = handler->getTraffic();
    AnswerNext("getTraffic", "");
    auto sample = Await(std::move(call));
    EXPECT_EQ((**sample).up.value, 0);
    EXPECT_EQ((**sample).down.value, 0);
  }
  {
    auto call = handler->getExternalProvider("p");
    Json action = AnswerNext("getExternalProvider", "");
    // A single name travels bare, while requests with several fields are sent as JSON text.
    EXPECT_EQ(action["data"], "p");
    auto none = Await(std::move(call));
    ASSERT_TRUE(none && *none);
    EXPECT_FALSE(**none);
  }
  {
    auto call = handler->changeProxy({"GLOBAL", "HK 01"});
    Json action = AnswerNext("changeProxy", "");
    EXPECT_EQ(action["data"], R"({"group-name":"GLOBAL","proxy-name":"HK 01"})");
    EXPECT_EQ(action["default-value"], "");
    EXPECT_EQ(Await(std::move(call)), std::string());
  }
  {
    auto call = handler->sideLoadExternalProvider("p", "x: 1");
    Json action = AnswerNext("sideLoadExternalProvider", "bad");
    EXPECT_EQ(action["data"], R"({"providerName":"p","data":"x: 1"})");
    // The engine's error text comes back unchanged as the result of the call.
    EXPECT_EQ(Await(std::move(call)), std::string("bad"));
  }
  {
    auto call = handler->initVorne("/home/u/app");
    Json action = AnswerNext("initVorne", true);
    EXPECT_EQ(action["data"], "/home/u/app");
    EXPECT_EQ(Await(std::move(call)), true);
  }
}

}  // namespace
}  // namespace veyra::app::controller
