/*
 * Checks, with a clock moved by hand and a controller that records calls, how pushed engine
 * messages and provider changes turn into state changes and controller calls. Engine calls land in
 * lists of the fixture instead of reaching a process. The tests hand pushes to the listener
 * directly, except the last, which sends JSON through a dispatcher and needs the Qt event loop.
 * Debounced work appears after the clock has advanced far enough, so two tests look one
 * millisecond before the due time and again at it.
 */
#include "app/controller/core_message_listener.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/controller/testing/recording_controller.h"

namespace veyra::app::controller {
namespace {

using testing::StateFixture;

model::Connection Request(int i) {
  model::Connection c;
  c.id = std::to_string(i);
  return c;
}

// The engine calls are answered by the fixture itself. The listener is the last member, so it is
// built after the dispatcher and the lists its lambdas reach through `this`, and destroyed before
// them.
struct ListenerFixture : StateFixture {
  ListenerFixture()
      : listener(state, dispatcher,
                 ListenerEngine{[this](model::CoreState s) { return SetState(this, s); },
                                [this](std::string name) { return Provider(this, name); }}) {}
  // A static coroutine taking `self` as a parameter: parameters are copied into the coroutine's
  // frame, a lambda's captures are not. A QCoro task starts running at once, so `sent` is filled
  // before the call returns.
  static QCoro::Task<bool> SetState(ListenerFixture* self, model::CoreState s) {
    self->sent.push_back(std::move(s));
    co_return true;
  }
  static QCoro::Task<Result<std::optional<model::ExternalProvider>>> Provider(ListenerFixture* self,
                                                                              std::string name) {
    self->asked.push_back(name);
    co_return self->reply;
  }
  MessageDispatcher dispatcher;
  std::vector<model::CoreState> sent;
  std::vector<std::string> asked;
  std::optional<model::ExternalProvider> reply;
  CoreMessageListener listener;
};

// The url is the same for each delay, so the names end up side by side in one inner map.
model::Delay DelayOf(std::string name, std::int64_t value) {
  model::Delay d;
  d.name = std::move(name);
  d.url = "https://test.example/";
  d.value = value;
  return d;
}

TEST(CoreMessageListener, DelaysChangeTheMapByValueAndABurstRefreshesGroupsOnce) {
  ListenerFixture f;
  auto& delays = f.state.providers().delayDataSourceProvider;
  int changes = 0;
  delays.Listen([&](auto&, auto&) { ++changes; });
  f.listener.onDelay(DelayOf("a", 120));
  // The same url, name and value leave the map equal, so the listener on the provider is not told
  // again.
  f.listener.onDelay(DelayOf("a", 120));
  EXPECT_EQ(changes, 1);
  f.listener.onDelay(DelayOf("b", -1));
  EXPECT_EQ(changes, 2);
  const auto* inner = f.state.appState().delayMap.Find("https://test.example/");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->size(), 2u);

  // Pushes one second apart, from 1000 to 10000 ms. A wait counted from the first push would run
  // out inside this burst; each push has to start it anew.
  for (int i = 0; i < 10; ++i) {
    f.clock.Advance(Millis(1000));
    f.listener.onDelay(DelayOf("c" + std::to_string(i), i));
  }
  // The refresh is due 5600 ms after the last push: kDelayQuiet (5000) and 600 ms more, the same
  // 600 ms a loaded provider waits below.
  f.clock.Advance(Millis(5599));
  EXPECT_EQ(f.controller.count("updateGroups"), 0u);
  f.clock.Advance(Millis(1));
  EXPECT_EQ(f.controller.count("updateGroups"), 1u);
  f.clock.Advance(Millis(20000));
  EXPECT_EQ(f.controller.count("updateGroups"), 1u);
}

TEST(CoreMessageListener, ANewProfileIdClearsTheDelaysBeforeTheApply) {
  ListenerFixture f;
  f.listener.onDelay(DelayOf("a", 1));
  // The note goes into the controller's own call list, so one comparison proves the order of
  // clearing and applying.
  f.state.providers().delayDataSourceProvider.Listen([&](auto&, const auto& next) {
    if (next.empty()) f.controller.calls.push_back("cleared");
  });
  auto& id = f.state.providers().currentProfileIdProvider;
  id.Set(std::string("p1"));
  EXPECT_EQ(f.controller.calls, (std::vector<std::string>{"cleared", "applyProfile"}));
  EXPECT_TRUE(f.state.appState().delayMap.empty());
  id.Set(std::string("p1"));  // an equal text: a new object, the same id
  EXPECT_EQ(f.controller.count("applyProfile"), 1u);
}

TEST(CoreMessageListener, CoreStateIsSentOnlyWhenItChangesByValue) {
  ListenerFixture f;
  auto& p = f.state.providers();
  EXPECT_EQ(f.listener.derived().coreStateProvider.Read().currentProfileName, "");
  // A new object with equal contents: the derived core state compares equal and nothing is sent.
  p.vpnSettingProvider.Set(model::VpnProps(p.vpnSettingProvider.Read()));
  EXPECT_TRUE(f.sent.empty());
  auto vpn = p.vpnSettingProvider.Read();
  vpn.ipv6 = !vpn.ipv6;
  p.vpnSettingProvider.Set(vpn);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].vpnProps.ipv6, vpn.ipv6);
  EXPECT_TRUE(f.sent[0].bypassDomain.empty());
  // A profile without a label is named by its id.
  model::Profile profile;
  profile.id = "p7";
  p.profilesProvider.Set({profile});
  EXPECT_EQ(f.sent.size(), 1u);  // no current profile yet: the state is the same
  p.currentProfileIdProvider.Set(std::string("p7"));
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[1].currentProfileName, "p7");
}

TEST(CoreMessageListener, EngineSettingsChangesAskForOnePatchWhileTheHomeFrameExists) {
  ListenerFixture f;
  f.state.homeFrame = true;
  f.state.providers().overrideDnsProvider.Set(true);
  f.clock.Advance(Millis(300));
  // These changes at 300 ms restart the 600 ms wait, so the patch comes at 900 ms and not at 600.
  f.state.providers().overrideDnsProvider.Set(false);
  f.state.providers().overrideDnsProvider.Set(true);
  f.clock.Advance(Millis(599));
  EXPECT_EQ(f.controller.count("updateConfig patch"), 0u);
  f.clock.Advance(Millis(1));
  EXPECT_EQ(f.controller.count("updateConfig patch"), 1u);
  EXPECT_TRUE(f.sent.empty());  // the core state does not hold the override
  f.state.homeFrame = false;
  f.state.providers().overrideDnsProvider.Set(false);
  f.clock.Advance(Millis(600));
  EXPECT_EQ(f.controller.count("updateConfig patch"), 1u);
}

TEST(CoreMessageListener, LogsRequestsAndLoadedProviders) {
  ListenerFixture f;
  std::vector<std::string> notices;
  f.state.setNoticeSink([&](const model::CommonMessage& m) { notices.push_back(m.text); });
  f.listener.onLog(model::Log(model::LogLevel::info, "fine"));
  f.listener.onLog(model::Log(model::LogLevel::error, "dial failed"));
  // An error without text is stored like the other logs but raises no notice.
  f.listener.onLog(model::Log(model::LogLevel::error, std::nullopt));
  EXPECT_EQ(notices, (std::vector<std::string>{"dial failed"}));
  EXPECT_EQ(f.state.appState().logs->size(), 3u);
  f.listener.onRequest(Request(1));
  EXPECT_EQ(f.state.appState().requests->size(), 1u);

  model::ExternalProvider known;
  known.name = "sub";
  f.state.providers().providersProvider.Set({known});
  known.count = 3;
  f.reply = known;
  f.listener.onLoaded("sub");
  EXPECT_EQ(f.asked, (std::vector<std::string>{"sub"}));
  EXPECT_EQ(f.state.appState().providers.at(0).count, 3);
  f.reply.reset();
  f.listener.onLoaded("gone");  // an empty reply changes nothing but still refreshes
  f.clock.Advance(Millis(600));
  EXPECT_EQ(f.controller.count("updateGroups"), 1u);
}

TEST(CoreMessageListener, PushesReachItWhileItLives) {
  StateFixture f;
  MessageDispatcher dispatcher;
  ListenerEngine none{
      [](model::CoreState) -> QCoro::Task<bool> { co_return true; },
      [](std::string) -> QCoro::Task<Result<std::optional<model::ExternalProvider>>> {
        co_return std::optional<model::ExternalProvider>{};
      }};
  {
    CoreMessageListener listener(f.state, dispatcher, none);
    dispatcher.Queue(R"({"type":"log","data":{"LogLevel":"warning","Payload":"w"}})");
    QCoreApplication::processEvents();
    EXPECT_EQ(f.state.appState().logs->size(), 1u);
  }
  // Queued after the listener has removed itself, so the log count stays at 1.
  dispatcher.Queue(R"({"type":"log","data":{"LogLevel":"warning","Payload":"w"}})");
  QCoreApplication::processEvents();
  EXPECT_EQ(f.state.appState().logs->size(), 1u);
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace veyra::app::controller
