// The engine link's restart with the real veyraCore: a killed engine is replaced, set up again
// (the current profile applied) and answers; after five lost engines in a row the link gives up
// with its notice and the proxy is stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <filesystem>

#include "app/controller/app_startup.h"
#include "app/controller/core_handler.h"
#include "app/controller/restart_core.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/recording_controller.h"
#include "tests/support/ci.h"

namespace veyra::app::controller {
namespace {

TEST(EngineRestart, AKilledEngineComesBackAndTheGiveUpShowsItsNotice) {
  const std::string enginePath = VEYRA_CORE_PATH;
  if (!std::filesystem::exists(enginePath)) PEER_UNAVAILABLE("no veyraCore at " << enginePath);
  QTemporaryDir home;
  std::vector<std::string> notices;
  int gaveUp = 0;
  CoreServiceOptions o;
  o.enginePath = [&] { return enginePath; };
  o.socketBase = home.path().toStdString();
  o.showNotice = [&](const std::string& text) { notices.push_back(text); };
  CoreService service(std::move(o));
  CoreHandler core(service);
  testing::RecordingController controller;
  GlobalState state(SystemClock::instance(), [&] { return core.startListener(); });
  state.setConfig(model::Config{});
  state.setAppState(model::InitialAppState(420, 6));
  state.setAppController(&controller);
  InitAppSteps steps;
  steps.assets = [](std::string_view) { return std::optional<QByteArray>(QByteArray("stand-in")); };
  steps.exit = [](int) {};
  AppStartup startup(state, core, home.path().toStdString(), steps);
  RestartSteps restart;
  restart.initCore = [&] { return startup.initCore(); };
  restart.isRunning = [] { return false; };
  restart.loop = &state.loop();
  installEngineRestart(service, restart, [&] { ++gaveUp; });

  ASSERT_TRUE(testing::Await(service.waitForCoreServer()).value_or(false));
  ASSERT_TRUE(testing::SpinUntil([&] { return service.enginePid() > 0; }, 10000));
  auto first = testing::Await(core.getIsInit(), 10000);
  ASSERT_TRUE(first.has_value());

  // kill -9: a new engine answers getProxies within 10 s, and the restart applied the profile.
  const qint64 killed = service.enginePid();
  ::kill(static_cast<pid_t>(killed), SIGKILL);
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(testing::SpinUntil([&] { return service.enginePid() > 0 && service.enginePid() != killed; }, 10000));
  ASSERT_TRUE(testing::SpinUntil([&] { return controller.count("applyProfile") >= 1; }, 10000));
  auto groups = testing::Await(core.getProxies(), 10000);
  ASSERT_TRUE(groups && *groups);
  EXPECT_LT(since.elapsed(), 10000);

  // Lost again and again, each time once its restart has applied the profile and before the
  // link counts as stable: the fifth loss in a row gives up.
  for (int i = 0; i < 10 && gaveUp == 0; ++i) {
    const std::size_t applied = controller.count("applyProfile");
    ::kill(static_cast<pid_t>(service.enginePid()), SIGKILL);
    testing::SpinUntil([&] { return gaveUp > 0 || controller.count("applyProfile") > applied; },
                       40000);
  }
  EXPECT_EQ(gaveUp, 1);
  EXPECT_EQ(service.failedStarts(), CoreService::kMaxFailedStarts);
  EXPECT_NE(std::find_if(notices.begin(), notices.end(),
                         [](const std::string& n) { return n.find("is not started again") != std::string::npos; }),
            notices.end());
  state.setAppController(nullptr);
}

}  // namespace
}  // namespace veyra::app::controller
