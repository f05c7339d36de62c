/*
 * Tests drive an AppController against a real engine link whose far end the test plays: the
 * controller's calls arrive as reads, and the test answers them or leaves them open. The shared
 * fixture builds the controller over in-memory and recording parts, registers it with the global
 * state, and takes both down in the reverse order. Time comes from a hand-moved clock, so
 * debounces, time-outs and periods are checked one millisecond before they fall due and again when
 * they do. Results are read back from three places: the order of engine methods, the state's
 * providers, and the counters that the injected callbacks raise.
 */
#include "app/controller/app_controller.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/controller/app_providers.h"
#include "app/controller/link_test_fixture.h"
#include "app/controller/testing/fake_account.h"
#include "app/controller/testing/recording_dialogs.h"
#include "app/l10n/app_localizations.h"

namespace veyra::app::controller {
namespace {

namespace fs = std::filesystem;
using model::AuthorizeCode;

// Three entries, but only GLOBAL and A carry an "all" list, so a refresh from this answer yields
// two groups and DIRECT is merely a member.
const char* kProxies =
    R"({"GLOBAL":{"name":"GLOBAL","type":"Selector","all":["DIRECT","A"]},)"
    R"("A":{"name":"A","type":"Selector","all":["DIRECT"]},"DIRECT":{"name":"DIRECT","type":"Direct"}})";
const char* kProviders = R"([{"name":"p","type":"Proxy","vehicle-type":"HTTP","count":3,)"
                         R"("update-at":"2024-01-02T03:04:05Z","subscription-info":null}])";

using testing::FakeAccount;

// Only the id is set; the other fields keep their defaults, which is enough for tests that tell
// profiles apart by id.
model::Profile ProfileWithId(const std::string& id) {
  model::Profile p;
  p.id = id;
  return p;
}

// Tests set the public knobs (authorizeAnswer, stopThrows, account, saveDialog) after SetUp; the
// callbacks capture the fixture and read them when called, so a later change still takes effect.
class Controller : public StateLinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    StartState(1000, 12);
    home = dir.path().toStdString();
    ControllerDeps deps;
    deps.core = core.get();
    deps.dialogs = &dialogs;
    deps.profiles.home = home;
    deps.appVersion = "1.0.0";
    deps.store = &store;
    deps.account = &account;
    deps.saveDialog = &saveDialog;
    deps.authorizeCoreHelper = [this]() -> QCoro::Task<AuthorizeCode> {
      ++authorizations;
      // The answer goes in as a parameter, so the coroutine frame holds its own copy and a later
      // change of authorizeAnswer cannot reach a question already asked.
      return [](AuthorizeCode c) -> QCoro::Task<AuthorizeCode> { co_return c; }(authorizeAnswer);
    };
    // This reads the controller member only when called, which is why it may be set up before the
    // controller exists. The returned task is a full second apply, nested inside the one that
    // asked for the restart.
    deps.restartCore = [this]() -> QCoro::Task<> {
      ++restarts;
      return controller->applyProfile(false);  // the restart's initCore applies
    };
    deps.systemProxy = &systemProxy;
    deps.hideWindow = [this]() -> QCoro::Task<> {
      ++hides;
      co_return;
    };
    deps.exitProcess = [this](int status) { exits.push_back(status); };
    deps.stopEngine = [this]() -> QCoro::Task<bool> {
      // The lambda is not a coroutine, so the exception leaves the call itself, before there is a
      // task to await. A guard around the await alone would miss it.
      if (stopThrows) throw std::runtime_error("engine stop failed");
      return core->stopCoreProcess();
    };
    controller = std::make_unique<AppController>(*state, std::move(deps));
    controller->onSavePreferences = [this] { ++saves; };
    // The state gets a plain pointer and does not own the controller, so TearDown has to clear it
    // before the controller goes.
    state->setAppController(controller.get());
    // A non-silent apply needs the home frame; without this line most applies below would end
    // without asking the engine anything.
    state->homeFrame = true;
  }
  // The order matters: the state drops its pointer first, then the controller goes, since it holds
  // a reference to the state, then the state itself. The link goes last, after its open calls have
  // ended.
  void TearDown() override {
    state->setAppController(nullptr);
    controller.reset();
    state.reset();
    // Calls nobody answered end with their time-outs.
    clock.Advance(CoreHandler::kConfigTimeout * 2);
    // The condition never holds, so this is a plain wait of 30 ms in which the timed-out calls can
    // finish before the link they use is destroyed.
    testing::SpinUntil([] { return false; }, 30);
    core.reset();
    LinkTest::TearDown();
  }

  // Answers the engine's reads until `done` holds and returns the method names in the order they
  // came. Data sent with a method is kept in lastData under its name, where a later call of the
  // same method replaces it.
  std::vector<std::string> Drive(const std::function<bool()>& done,
                                 std::map<std::string, Json> answers = {}) {
    return testing::AnswerReads(control, done, answers, &lastData);
  }
  // Starts the task and answers its calls until it completes. The flag is shared with the
  // coroutine, so a task still running after a failed wait writes to live memory. Task and flag
  // are parameters, not captures, because the closure dies at the end of its statement while the
  // frame lives on.
  std::vector<std::string> DriveVoid(QCoro::Task<> task, std::map<std::string, Json> answers = {}) {
    auto finished = std::make_shared<bool>(false);
    [](QCoro::Task<> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
      co_await t;
      *d = true;
    }(std::move(task), finished);
    auto methods = Drive([&] { return *finished; }, std::move(answers));
    EXPECT_TRUE(*finished);
    return methods;
  }
  static int Count(const std::vector<std::string>& methods, const std::string& m) {
    return static_cast<int>(std::count(methods.begin(), methods.end(), m));
  }
  // The id becomes current only after the profile is in the list. The file is written as well,
  // since its modification time is what the controller compares when it starts.
  void AddCurrentProfile(const std::string& id) {
    auto& p = state->providers();
    p.profilesProvider.Set(setProfile(p.profilesProvider.Read(), ProfileWithId(id)));
    p.currentProfileIdProvider.Set(id);
    // ASSERT returns from this helper only; the calling test runs on, though it is marked as
    // failed.
    ASSERT_TRUE(writeProfileFile(home, id, "mixed-port: 7890\n"));
  }
  void SetTun(bool on) {
    auto c = state->config().patchVorneConfig;
    c.tun.enable = on;
    state->providers().patchVorneConfigProvider.Set(c);
  }
  // The data of updateConfig is itself a JSON text, hence the second parse. Callers also count the
  // updateConfig calls, so that a value left from an earlier apply is not taken for a new one.
  bool SentTun() {
    auto params = Json::parse(lastData["updateConfig"].get<std::string>());
    return params["config"]["tun"]["enable"].get<bool>();
  }

  QTemporaryDir dir;
  std::string home;
  std::unique_ptr<AppController> controller;
  testing::RecordingDialogs dialogs;
  testing::RecordingSaveDialog saveDialog;
  model::InMemoryPreferenceStore store;
  FakeAccount account;
  AuthorizeCode authorizeAnswer = AuthorizeCode::none;
  int authorizations = 0;
  int restarts = 0;
  std::map<std::string, Json> lastData;
  // Only removals are counted, because the full exit has to clear the system proxy exactly once
  // and a mere minimise not at all.
  struct RecordingSystemProxy final : SystemProxyService {
    QCoro::Task<bool> setSystemProxy(std::int64_t, std::vector<std::string>) override {
      co_return true;
    }
    QCoro::Task<bool> removeSystemProxy() override {
      ++removes;
      co_return true;
    }
    int removes = 0;
  } systemProxy;
  int hides = 0;
  int saves = 0;
  bool stopThrows = false;
  std::vector<int> exits;

 public:
  // Shared by the two close tests; with `throws` the engine's stop fails, and the expectations up
  // to the hide count must hold unchanged.
  void FullExitOnClose(bool throws) {
    auto settings = state->config().appSetting;
    settings.minimizeOnExit = false;
    state->providers().appSettingProvider.Set(settings);
    stopThrows = throws;
    // Process id and socket path are taken before the close, while the engine is known to run;
    // afterwards they serve to show what has gone.
    const qint64 pid = service->enginePid();
    ASSERT_GT(pid, 0);
    const std::string socket = service->socketPath();
    auto methods = DriveVoid(controller->handleWindowClose());
    EXPECT_EQ(Count(methods, "stopListener"), 1);
    EXPECT_EQ(systemProxy.removes, 1);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(exits, std::vector<int>{0});
    // This holds even when the stop threw and core->stopCoreProcess was never reached from it, so
    // removing the socket must not depend on that step.
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_EQ(hides, 0);
    if (throws) {
      // Each matching log adds one and a log without payload counts as empty text. The sum must be
      // exactly 1: the failure is logged, and not repeated by an outer guard.
      int logged = 0;
      for (const auto& log : *state->appState().logs)
        logged += log.payload.value_or("").find(
                      "fullExit: stopCoreProcess failed: engine stop failed") != std::string::npos;
      EXPECT_EQ(logged, 1);
    } else {
      // Signal 0 delivers nothing and only tells whether the process exists. The end may come a
      // little after the exit steps, hence the wait of up to 5 seconds.
      EXPECT_TRUE(
          testing::SpinUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 5000));
    }
  }
};

TEST_F(Controller, ApplySendsInOrderAndAnEngineErrorIsShownWhileGroupsStillRefresh) {
  // Without the home frame a non-silent apply completes at once. The short wait after it gives a
  // stray call time to show before the recorded events are searched for reads.
  state->homeFrame = false;
  EXPECT_TRUE(testing::AwaitVoid(controller->applyProfile(false), 2000));
  testing::SpinUntil([] { return false; }, 100);
  EXPECT_TRUE(control.None([](const Json& e) { return e.value("event", "") == "read"; }));

  state->homeFrame = true;
  auto methods = DriveVoid(controller->applyProfile(false), {{"updateConfig", "bad rule"},
                                                             {"getProxies", kProxies},
                                                             {"getExternalProviders", kProviders}});
  // The error answer to updateConfig does not cut the sequence short: groups and providers are
  // still read after it.
  EXPECT_EQ(methods, (std::vector<std::string>{"forceGc", "stopLog", "updateConfig", "getProxies",
                                               "getExternalProviders"}));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0],
            std::pair(std::string(l10n::AppLocalizations().tip()), std::string("bad rule")));
  EXPECT_EQ(state->providers().groupsProvider.Read().size(), 2u);
  EXPECT_EQ(state->providers().providersProvider.Read().size(), 1u);
  // The apply leaves an address check waiting in the debouncer; it has not run yet, as the clock
  // has not moved.
  EXPECT_TRUE(state->debouncer().pending(model::DebounceTag::addCheckIpNum));

  // Logs on: "startLog" instead.
  auto settings = state->config().appSetting;
  settings.openLogs = true;
  state->providers().appSettingProvider.Set(settings);
  methods = DriveVoid(controller->applyProfile(true), {{"getProxies", kProxies}});
  // Index 1 is the log switch, as forceGc comes first.
  EXPECT_EQ(methods[1], "startLog");
}

TEST_F(Controller, UpdateConfigWaits120sForTheEngine) {
  auto done = std::make_shared<bool>(false);
  [](QCoro::Task<> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
    co_await t;
    *d = true;
  }(controller->applyProfile(false), done);
  // These two are answered by hand rather than through Drive, which would also answer updateConfig
  // and so hide the time-out.
  for (const char* method : {"forceGc", "stopLog"}) {
    auto read = control.TakeRead();
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["action"]["method"], method);
    control.Reply(*read, true);
  }
  auto update = control.TakeRead();
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["action"]["method"], "updateConfig");  // never answered
  // One millisecond short of the limit the apply must still be waiting, so no further read may
  // arrive.
  clock.Advance(CoreHandler::kConfigTimeout - Millis(1));
  EXPECT_FALSE(control.TakeRead(200));
  clock.Advance(Millis(1));
  // The time-out counts as a failed step, not as the end of the apply: the two refreshes follow
  // it.
  auto methods = Drive([&] { return *done; }, {{"getProxies", kProxies}});
  EXPECT_EQ(methods, (std::vector<std::string>{"getProxies", "getExternalProviders"}));
}

// The question is asked only when TUN goes from off, as lastTunEnabled has it, to on. The running
// count shows it: 1 after the first pair of applies, 2 after the grant, 4 after a refusal that is
// asked twice.
TEST_F(Controller, TunAuthorisationAlreadyGrantedNowOrRefused) {
  AddCurrentProfile("a");
  const std::map<std::string, Json> answers{{"getProxies", kProxies}};
  SetTun(true);

  // Already authorised: sent at once, not asked again.
  authorizeAnswer = AuthorizeCode::none;
  auto methods = DriveVoid(controller->applyProfile(false), answers);
  EXPECT_EQ(Count(methods, "updateConfig"), 1);
  EXPECT_TRUE(SentTun());
  EXPECT_TRUE(controller->lastTunEnabled);
  EXPECT_EQ(controller->lastProfileModified, profileFileModified(home, "a"));
  DriveVoid(controller->applyProfile(false), answers);
  EXPECT_EQ(authorizations, 1);
  EXPECT_EQ(restarts, 0);

  // Granted now: the restart's apply sends the configuration, the first one does not.
  SetTun(false);
  // An apply with TUN off brings lastTunEnabled back to false; without it the next apply would see
  // no change and not ask.
  DriveVoid(controller->applyProfile(false), answers);
  EXPECT_FALSE(controller->lastTunEnabled);
  SetTun(true);
  authorizeAnswer = AuthorizeCode::success;
  methods = DriveVoid(controller->applyProfile(false), answers);
  // Two applies run here, the outer one and the restart's, yet only one question is added. The
  // answer is still success, so asking again in the nested apply would restart the engine again.
  EXPECT_EQ(authorizations, 2);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(Count(methods, "updateConfig"), 1);
  EXPECT_TRUE(SentTun());
  EXPECT_TRUE(controller->lastTunEnabled);

  // Refused: sent with TUN on all the same, and the next apply asks again.
  SetTun(false);
  DriveVoid(controller->applyProfile(false), answers);
  SetTun(true);
  authorizeAnswer = AuthorizeCode::error;
  methods = DriveVoid(controller->applyProfile(false), answers);
  EXPECT_EQ(Count(methods, "updateConfig"), 1);
  EXPECT_TRUE(SentTun());
  // The refusal leaves this false although TUN was sent as on, which is what makes the following
  // apply ask once more.
  EXPECT_FALSE(controller->lastTunEnabled);
  DriveVoid(controller->applyProfile(false), answers);
  EXPECT_EQ(authorizations, 4);
  EXPECT_EQ(restarts, 1);
}

// With this profile and TUN on, a successful send would set both fields, as the test before shows.
// After the error they keep their initial values, so the next apply treats the change as still to
// be made.
TEST_F(Controller, AFailedUpdateConfigKeepsTheBookkeeping) {
  AddCurrentProfile("a");
  SetTun(true);
  DriveVoid(controller->applyProfile(false), {{"updateConfig", "no"}, {"getProxies", kProxies}});
  EXPECT_FALSE(controller->lastTunEnabled);
  EXPECT_FALSE(controller->lastProfileModified);
}

TEST_F(Controller, EmptyGroupAnswersFailAfterExactlyThreeRequests) {
  // The outer optional says whether the coroutine has finished, the inner Result whether it
  // succeeded; hence the double dereference further down.
  auto result = std::make_shared<std::optional<Result<>>>();
  [](AppController* c, std::shared_ptr<std::optional<Result<>>> out) -> QCoro::Task<> {
    *out = co_await c->updateGroups();
  }(controller.get(), result);
  auto methods = Drive([&] { return result->has_value(); }, {{"getProxies", "{}"}});
  // An empty map is a valid answer that asks for a retry, not an error, so the three runs of
  // retryWhile are used up before it fails.
  EXPECT_EQ(methods, std::vector<std::string>(3, "getProxies"));
  ASSERT_TRUE(result->has_value());
  ASSERT_FALSE(**result);
  EXPECT_EQ((*result)->error().Message(), "unknown error");
}

// The App's exit may drop the controller while a group refresh waits for the engine: the
// answer then asks nothing more and touches nothing of it.
TEST_F(Controller, AGroupRefreshOutlivingItsControllerStops) {
  auto result = std::make_shared<std::optional<Result<>>>();
  [](AppController* c, std::shared_ptr<std::optional<Result<>>> out) -> QCoro::Task<> {
    *out = co_await c->updateGroups();
  }(controller.get(), result);
  // Taking the read first makes sure the request is in flight when the controller is destroyed.
  auto read = control.TakeRead();
  ASSERT_TRUE(read);
  state->setAppController(nullptr);
  controller.reset();
  control.Reply(*read, "{}");  // empty: the refresh would ask again
  // An empty list means no second getProxies: the retry that "{}" would otherwise cause is
  // dropped, and the error is "closed" instead of the one for used-up runs.
  EXPECT_TRUE(Drive([&] { return result->has_value(); }).empty());
  ASSERT_TRUE(result->has_value());
  ASSERT_FALSE(**result);
  EXPECT_EQ((*result)->error().Message(), "closed");
}

TEST_F(Controller, StartingWithANewerProfileFileReappliesOnce600msLater) {
  AddCurrentProfile("a");
  // The recorded time is moved one unit back, so the file on disk looks newer than the last apply
  // without being touched.
  controller->lastProfileModified = *profileFileModified(home, "a") - 1;
  auto methods = DriveVoid(controller->setRunning(true),
                           {{"getTraffic", R"({"up":5,"down":7})"}, {"getTotalTraffic", "{}"}});
  EXPECT_EQ(methods, (std::vector<std::string>{"startListener", "getTraffic", "getTotalTraffic"}));
  EXPECT_TRUE(state->providers().runTimeProvider.Read().has_value());
  EXPECT_EQ(state->providers().trafficsProvider.Read()->size(), 1u);
  EXPECT_TRUE(state->debouncer().pending(model::DebounceTag::applyProfile));
  // With a re-apply pending the start does not queue its own address check.
  EXPECT_FALSE(state->debouncer().pending(model::DebounceTag::addCheckIpNum));

  clock.Advance(Millis(599));
  // The condition holds from the outset, so this only confirms that no call has come after 599 ms.
  EXPECT_TRUE(Drive([] { return true; }).empty());
  clock.Advance(Millis(1));
  methods = Drive([&] { return dialogs.loadings == 2; }, {{"getProxies", kProxies}});
  EXPECT_EQ(Count(methods, "updateConfig"), 1);
  EXPECT_FALSE(state->debouncer().pending(model::DebounceTag::applyProfile));

  // The file unchanged since that apply: a start re-applies nothing.
  DriveVoid(controller->setRunning(false));
  // The re-apply stored the file's current time, so this start finds the two equal.
  DriveVoid(controller->setRunning(true));
  EXPECT_FALSE(state->debouncer().pending(model::DebounceTag::applyProfile));
}

TEST_F(Controller, StoppingClearsTheCountersEvenWhenStopListenerTimesOut) {
  auto& p = state->providers();
  // Every counter gets a value other than its cleared one, so that the clearing can be seen at
  // all.
  appendRing(p.trafficsProvider, model::TrafficSample(1, 2));
  p.totalTrafficProvider.Set(model::TrafficSample(10, 20));
  p.runTimeProvider.Set(1234);
  state->loop().runStartTime = model::DateTime::Now();

  auto done = std::make_shared<bool>(false);
  [](QCoro::Task<> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
    co_await t;
    *d = true;
  }(controller->setRunning(false), done);
  auto stop = control.TakeRead();
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["action"]["method"], "stopListener");  // never answered
  // The start time is already gone while stopListener is still open, so nothing can count on from
  // it during the wait.
  EXPECT_FALSE(state->loop().runStartTime);
  clock.Advance(Millis(30000));
  ASSERT_TRUE(testing::SpinUntil([&] { return *done; }, 5000));
  EXPECT_TRUE(p.trafficsProvider.Read()->empty());
  EXPECT_EQ(p.totalTrafficProvider.Read().up.value, 0);
  EXPECT_EQ(p.totalTrafficProvider.Read().down.value, 0);
  EXPECT_FALSE(p.runTimeProvider.Read());
  // The task was done before this read was answered, so stopping sends resetTraffic without
  // waiting for its reply.
  auto reset = control.TakeRead();
  ASSERT_TRUE(reset);
  EXPECT_EQ((*reset)["action"]["method"], "resetTraffic");
  control.Reply(*reset, true);
}

TEST_F(Controller, DeletingProfilesAndRefusedIds) {
  AddCurrentProfile("a");
  const std::string providers = *profileProvidersDirectory(home, "a");
  fs::create_directories(providers + "/inner");
  std::ofstream(providers + "/inner/p.yaml") << "x";

  // A refused id deletes nothing, whatever lies where it points.
  fs::create_directories(home + "/x");
  std::ofstream(home + "/x.yaml") << "y";
  for (const char* bad : {"../x", "", ".", "..", "a/b"}) DriveVoid(controller->deleteProfile(bad));
  EXPECT_TRUE(fs::exists(home + "/x.yaml"));
  EXPECT_TRUE(fs::exists(home + "/x"));
  EXPECT_TRUE(fs::exists(profilesDirectory(home)));
  EXPECT_EQ(state->config().profiles.size(), 1u);

  // Not current: only that one goes.
  auto& p = state->providers();
  p.profilesProvider.Set(setProfile(p.profilesProvider.Read(), ProfileWithId("b")));
  // Removing a profile that is not current needs no engine call, and the current id stays.
  EXPECT_TRUE(DriveVoid(controller->deleteProfile("b")).empty());
  EXPECT_EQ(p.currentProfileIdProvider.Read(), "a");

  // The only, current one: none current and the proxy stopped.
  auto methods = DriveVoid(controller->deleteProfile("a"));
  EXPECT_EQ(Count(methods, "stopListener"), 1);
  EXPECT_TRUE(state->config().profiles.empty());
  EXPECT_FALSE(p.currentProfileIdProvider.Read());
  // The files go on a worker after the task is done, so the test waits for them instead of looking
  // once.
  EXPECT_TRUE(testing::SpinUntil(
      [&] { return !fs::exists(*profileFilePath(home, "a")) && !fs::exists(providers); }, 5000));
}

TEST_F(Controller, TheWatchDeletesOnlyImportedProfilesAndReimportsAfterALapse) {
  auto& p = state->providers();
  for (const char* id : {"link", "imp"}) {
    p.profilesProvider.Set(setProfile(p.profilesProvider.Read(), ProfileWithId(id)));
    ASSERT_TRUE(writeProfileFile(home, id, "a: 1\n"));
  }
  // The profile from the link is current and the imported one is not, so the pass may delete the
  // import without stopping the proxy.
  p.currentProfileIdProvider.Set("link");
  markImportedProfile(store, "imp");
  // The mark belongs to the process, not to the controller, so an earlier test could have left it
  // set.
  setSubscriptionLapsed(false);

  auto lapsed = std::make_shared<std::optional<bool>>();
  // Runs one pass and returns its engine calls; the pass's own verdict lands in `lapsed`, which is
  // emptied first so that Drive does not stop on the previous result.
  auto check = [&] {
    lapsed->reset();
    [](AppController* c, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<> {
      *out = co_await c->checkSubscription();
    }(controller.get(), lapsed);
    return Drive([&] { return lapsed->has_value(); }, {{"getProxies", kProxies}});
  };

  // Nobody signed in: the import's profile goes, the one from a link stays.
  auto methods = check();
  EXPECT_EQ(*lapsed, true);
  EXPECT_EQ(Count(methods, "getProxies"), 1);
  ASSERT_EQ(state->config().profiles.size(), 1u);
  EXPECT_EQ(state->config().profiles[0].id, "link");
  EXPECT_TRUE(importedProfileIds(store).empty());
  EXPECT_TRUE(subscriptionLapsed());

  // Usable again after the lapse: the address is imported once, then not again.
  account.panelUser = PanelUser{1, 100, 0, 0, std::nullopt, "https://svc.example/sub"};
  check();
  EXPECT_EQ(*lapsed, false);
  check();
  // Two usable passes but one import: the first clears the lapse mark, and the second finds
  // nothing to make good.
  EXPECT_EQ(account.imports, std::vector<std::string>{"https://svc.example/sub"});
  EXPECT_FALSE(subscriptionLapsed());
  EXPECT_EQ(account.fetches, 3);

  // A failed import keeps the mark.
  setSubscriptionLapsed(true);
  account.importResult = Unexpected("offline");
  check();
  // The subscription itself is usable here; the failed import alone makes the pass report true,
  // and the kept mark lets a later pass try again.
  EXPECT_EQ(*lapsed, true);
  EXPECT_TRUE(subscriptionLapsed());
  setSubscriptionLapsed(false);
}

TEST_F(Controller, TheWatchRunsEvery60sOnlyWithASignIn) {
  account.panelUser = PanelUser{1, 100, 0, 0, std::nullopt, "u"};
  // Signed out, the start runs no pass, so it has to be called again after the sign-in.
  controller->startSubscriptionWatch();
  testing::SpinUntil([] { return false; }, 50);
  EXPECT_EQ(account.fetches, 0);
  account.signedIn = true;
  controller->startSubscriptionWatch();
  ASSERT_TRUE(testing::SpinUntil([&] { return account.fetches == 1; }, 2000));
  clock.Advance(Millis(59999));
  EXPECT_EQ(account.fetches, 1);
  clock.Advance(Millis(1));
  ASSERT_TRUE(testing::SpinUntil([&] { return account.fetches == 2; }, 2000));
  controller->stopSubscriptionWatch();
  // Two whole periods go by after the stop; a timer still alive would raise the count beyond 2.
  clock.Advance(Millis(120000));
  testing::SpinUntil([] { return false; }, 50);
  EXPECT_EQ(account.fetches, 2);
}

TEST(Subscription, UsableOnlyWithAPlanTrafficLeftAndNoPastExpiry) {
  const std::int64_t now = 1'700'000'000;
  // Used traffic is the sum of two fields: 60 + 40 reaches the 100 allowed and leaves nothing, 60
  // + 39 leaves 1. With that 1 left, an expiry one second before `now` still refuses and one
  // second after it allows; a missing plan refuses even with no traffic used.
  struct Case {
    PanelUser user;
    bool usable;
  } cases[] = {
      {{1, 100, 60, 40, std::nullopt, ""}, false},
      {{1, 100, 60, 39, std::nullopt, ""}, true},
      {{1, 100, 60, 39, now - 1, ""}, false},
      {{1, 100, 60, 39, now + 1, ""}, true},
      {{std::nullopt, 100, 0, 0, std::nullopt, ""}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hasActiveSubscription(c.user, now), c.usable)
        << c.user.transferEnable << " " << c.user.u << " " << c.user.d;
}

TEST(LocalIp, WirelessAndWiredNamesFirstThenIpv4) {
  auto iface = [](std::string name, std::vector<const char*> addrs, bool loopback = false) {
    NetInterface i{std::move(name), loopback, {}};
    for (const char* a : addrs) i.addresses.emplace_back(QString(a));
    return i;
  };
  // The name ranks above the address family: wlan0 wins with only IPv6 while tun0 has IPv4.
  // Without a preferred name IPv4 decides, so br1 beats br0, and veth1 drops out for lack of an
  // address. Within enp3s0 the IPv4 address is taken although it is listed second. Loopback alone
  // gives "".
  struct Case {
    std::vector<NetInterface> list;
    std::string want;
  } cases[] = {
      {{iface("lo", {"127.0.0.1"}, true), iface("docker0", {"172.17.0.1"}),
        iface("enp3s0", {"fe80::1", "192.168.1.5"})},
       "192.168.1.5"},
      {{iface("lo0", {"127.0.0.1"}, true), iface("en0", {"fe80::2", "192.168.1.5"})},
       "192.168.1.5"},
      {{iface("tun0", {"10.0.0.2"}), iface("wlan0", {"fe80::3"})}, "fe80::3"},
      {{iface("veth1", {}), iface("br0", {"fe80::4"}), iface("br1", {"10.1.0.1"})}, "10.1.0.1"},
      {{iface("lo", {"127.0.0.1"}, true)}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pickLocalIp(c.list), c.want);
}

TEST_F(Controller, LocalIpIsClearedThenSet300msLater) {
  state->providers().localIpProvider.Set("old");
  // A second controller over the same state, with a fixed interface list in place of the machine's
  // own. It is local to the test, so it is gone before TearDown resets the state it refers to.
  AppController local(*state, [this] {
    ControllerDeps d;
    d.core = core.get();
    d.interfaces = [] {
      return std::vector<NetInterface>{{"eth0", false, {QHostAddress("192.168.0.9")}}};
    };
    return d;
  }());
  auto done = testing::Spawn([](AppController* c) -> QCoro::Task<bool> {
    co_await c->updateLocalIp();
    co_return true;
  }(&local));
  // The old address is dropped before the wait, so nobody reads a stale one during the 300 ms.
  EXPECT_FALSE(state->providers().localIpProvider.Read());
  clock.Advance(Millis(299));
  EXPECT_FALSE(state->providers().localIpProvider.Read());
  clock.Advance(Millis(1));
  ASSERT_TRUE(testing::SpinUntil([&] { return done->has_value(); }, 2000));
  EXPECT_EQ(state->providers().localIpProvider.Read(), "192.168.0.9");
}

TEST_F(Controller, LogExportWritesTheLinesOrAnEmptyFileAndACancelIsFalse) {
  const std::string path = home + "/out.log";
  saveDialog.path = path;
  auto exported = testing::Await(controller->exportLogsToFile());
  ASSERT_TRUE(exported && *exported);
  EXPECT_TRUE(**exported);
  EXPECT_TRUE(fs::exists(path));
  // Without logs the export still creates the file and counts as written.
  EXPECT_EQ(fs::file_size(path), 0u);
  ASSERT_EQ(saveDialog.suggested.size(), 1u);
  EXPECT_EQ(saveDialog.suggested[0], exportLogFileName(model::DateTime::Now()));
  EXPECT_EQ(saveDialog.suggested[0].rfind("Quillan_", 0), 0u);

  // The accented letter takes more than one byte in UTF-8, so the binary comparison below also
  // checks that the text is written unchanged.
  model::Log first(model::LogLevel::info, "héllo");
  model::Log second(model::LogLevel::error, "two");
  controller->addLog(first);
  controller->addLog(second);
  exported = testing::Await(controller->exportLogsToFile());
  // Three levels: the call finished, it brought no error, and the file was written.
  ASSERT_TRUE(exported && *exported && **exported);
  std::ifstream f(path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(f), {});
  // The newline stands between the lines only; none follows the last.
  EXPECT_EQ(text, ToString(first) + "\n" + ToString(second));

  // No path stands for a cancelled dialog, which is a success holding false. The missing directory
  // further down is an error instead, so a caller can tell the two apart.
  saveDialog.path.reset();
  exported = testing::Await(controller->exportLogsToFile());
  ASSERT_TRUE(exported && *exported);
  EXPECT_FALSE(**exported);

  saveDialog.path = home + "/no/such/dir/out.log";
  exported = testing::Await(controller->exportLogsToFile());
  ASSERT_TRUE(exported);
  EXPECT_FALSE(*exported);
}

// A close with minimizeOnExit off: every step of the full exit runs, and the exit comes last.
TEST_F(Controller, CloseWithoutMinimizeOnExitRunsTheFullExit) { FullExitOnClose(false); }

TEST_F(Controller, TheFullExitGoesOnWhenTheEngineStopThrows) { FullExitOnClose(true); }

TEST_F(Controller, CloseWithMinimizeOnExitHidesAndKeepsTheEngine) {
  ASSERT_TRUE(state->config().appSetting.minimizeOnExit);
  const qint64 pid = service->enginePid();
  ASSERT_TRUE(testing::AwaitVoid(controller->handleWindowClose()));
  // A second request inside the same debounce window: both together must give one save, 600 ms
  // later.
  controller->savePreferencesDebounced();  // a minimise right after
  EXPECT_EQ(hides, 1);
  clock.Advance(Millis(599));
  EXPECT_EQ(saves, 0);
  clock.Advance(Millis(1));
  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(exits.empty());
  // The same process id shows that the engine was neither stopped nor replaced.
  EXPECT_EQ(service->enginePid(), pid);
  EXPECT_EQ(systemProxy.removes, 0);
}

TEST_F(Controller, TrayTogglesWriteTheirProviderAndTheSelectedMapOnlyChanges) {
  controller->changeMode(model::Mode::direct);
  EXPECT_EQ(state->config().patchVorneConfig.mode, model::Mode::direct);
  controller->toggleTun();
  EXPECT_TRUE(state->config().patchVorneConfig.tun.enable);
  controller->toggleSystemProxy();
  // The expectation is the opposite of the default, so it holds whichever value the default has.
  EXPECT_EQ(state->config().networkProps.systemProxy, !model::NetworkProps{}.systemProxy);
  controller->toggleAutoLaunch();
  EXPECT_TRUE(state->config().appSetting.autoLaunch);

  controller->updateCurrentSelectedMap("G", "A");  // no current profile: nothing
  EXPECT_TRUE(state->config().profiles.empty());
  AddCurrentProfile("p1");
  // Counting the provider's writes shows what the map alone cannot: repeating the same choice does
  // not write the profile list again.
  int writes = 0;
  const int handle = state->providers().profilesProvider.Listen([&](auto&, auto&) { ++writes; });
  controller->updateCurrentSelectedMap("G", "A");
  controller->updateCurrentSelectedMap("G", "A");
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(*state->config().profiles[0].selectedMap.Find("G"), "A");
  // The listener refers to a local counter, so it is removed once the count has been checked.
  state->providers().profilesProvider.Unlisten(handle);
  // The already chosen member still goes to the engine.
  auto methods = DriveVoid(controller->selectProxy("G", "A"));
  EXPECT_EQ(Count(methods, "changeProxy"), 1);
}

}  // namespace
}  // namespace veyra::app::controller

namespace veyra::app::controller {
namespace {

// Open: every apply sends the one secret of the run next to the address; closed: no secret.
TEST_F(Controller, OpenControllerSendsItsSecretWithEveryApply) {
  // Runs one silent apply and returns the "config" object it sent, so each call stands for a fresh
  // apply.
  auto sent = [&] {
    DriveVoid(controller->applyProfile(true), {{"getProxies", kProxies}});
    return Json::parse(lastData["updateConfig"].get<std::string>())["config"];
  };
  EXPECT_FALSE(sent().contains("secret"));
  auto patch = state->config().patchVorneConfig;
  patch.externalController = model::ExternalControllerStatus::open;
  state->providers().patchVorneConfigProvider.Set(patch);
  const Json first = sent();
  EXPECT_EQ(first["external-controller"], "127.0.0.1:9090");
  ASSERT_TRUE(first.contains("secret"));
  EXPECT_EQ(first["secret"].get<std::string>().size(), 64u);
  EXPECT_EQ(first["secret"], controller->controllerSecret().get());
  // Same value as in the apply before: the secret is made once per run, not per apply, so a copied
  // one stays valid.
  EXPECT_EQ(sent()["secret"], first["secret"]);
  // The secret must not show up in any of the collected log lines.
  for (const auto& line : logs) EXPECT_EQ(line.find(first["secret"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace veyra::app::controller
