// The binding and the service entry over the real libvorne.so. The engine lives once per
// process: every test quick-starts it in the one home of the process with the MATCH,DIRECT
// profile first.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <QProcess>
#include <QTemporaryDir>
#include <set>

#include "app/controller/config_builder.h"
#include "app/controller/native_ports.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/fake_service_channel.h"
#include "app/controller/testing/recording_controller.h"
#include "app/controller/vpn_service.h"
#include "app/model/utils.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"

namespace veyra::app::controller {
namespace {

using model::Json;
using testing::Await;
using testing::FakeServiceChannel;
using testing::SpinUntil;

// The names are compared as a set for equality, so nm's order does not matter and an additional
// export fails the test just as an absent one does.
const std::set<std::string> kExports = {
    "initNativeApiBridge", "quickStart", "invokeAction",  "attachMessagePort", "attachInvokePort",
    "startListener",       "getAndroidVpnOptions",        "getCurrentProfileName",
    "getTraffic",          "startTUN",   "updateDns",     "setFdMap",          "setProcessMap",
    "freeCString"};

// Texts posted to one port, in order.
struct PortInbox {
  // The callback holds `this`, so an inbox must stay where it was built until its destructor
  // closes the port.
  PortInbox() {
    port = NativePorts::instance().open([this](const std::string& t) { texts.push_back(t); });
  }
  ~PortInbox() { NativePorts::instance().close(port); }
  // The first text from `from` on for which `match` holds, waiting for it.
  std::optional<std::string> Wait(const std::function<bool(const std::string&)>& match,
                                  std::size_t from = 0) {
    std::optional<std::string> found;
    SpinUntil([&] {
      // Each poll scans again from `from`, so texts that came before the call count too unless the
      // caller skips them. When the spin ends without a match, the result is empty.
      for (std::size_t i = from; i < texts.size() && !found; ++i)
        if (match(texts[i])) found = texts[i];
      return found.has_value();
    });
    return found;
  }
  std::int64_t port = 0;
  std::vector<std::string> texts;
};

class VpnServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kProfile = "p1";
  static constexpr const char* kLabel = "Test profile";

  static void SetUpTestSuite() {
    home_ = new QTemporaryDir;
    // The port is picked once for the suite, as the engine outlives the single test and the
    // settings of each test have to name the same port.
    mixed_ = veyra::testing::FreePort();
    std::filesystem::create_directories(Home() + "/profiles");
    WriteProfile("rules:\n  - MATCH,DIRECT\n");
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static std::string Home() { return home_->path().toStdString(); }
  static void WriteProfile(const std::string& yaml) {
    // The temporary stream replaces the old contents and is closed at the end of the statement, so
    // the file is complete when the engine reads it.
    std::ofstream(Home() + "/profiles/" + kProfile + ".yaml") << yaml;
  }

  void SetUp() override {
    model::SetAppLogSink([this](const model::Log& l) { logs.push_back(l.payload.value_or("")); });
    // Written anew for each test, because one of them leaves a profile that does not parse.
    WriteProfile("rules:\n  - MATCH,DIRECT\n");
    model::Config config;
    model::Profile profile;
    profile.id = kProfile;
    profile.label = kLabel;
    config.profiles.push_back(profile);
    config.currentProfileId = kProfile;
    config.patchVorneConfig.mixedPort = mixed_;
    config.patchVorneConfig.tun.enable = true;
    // The settings go through the disk: Options() names no store, so runService opens the
    // preferences file in this same home.
    PreferencesStore store(Home() + "/" + std::string(kPreferencesFileName));
    ASSERT_TRUE(model::saveConfig(store, config));
  }
  void TearDown() override {
    // The short spin lets late log lines arrive while the fixture still exists. The sink captures
    // `this` and must be removed before the fixture is destroyed.
    SpinUntil([] { return false; }, 20);
    model::SetAppLogSink(nullptr);
  }

  ServiceOptions Options() {
    ServiceOptions o;
    o.channel = &channel;
    o.state = &state;
    o.libraryPath = VEYRA_VORNE;
    o.home = Home();
    o.assets = [](std::string_view) { return std::optional<QByteArray>(); };
    o.appVersion = "1.0.0";
    // Recording the status instead of exiting keeps the test process alive and lets runService go
    // on to return its error.
    o.exit = [this](int status) { exits.push_back(status); };
    return o;
  }
  // runService(["quick"]), which must succeed.
  std::shared_ptr<VpnService> QuickStart() {
    // Set before the attempt, so a start that fails halfway still counts as having loaded the
    // engine.
    loaded_ = true;
    auto run = Await(runService({"quick"}, Options()), 60000);
    EXPECT_TRUE(run && *run) << (run && !*run ? run->error().Message() : "no end");
    // There are three layers here: the optional is empty if the wait ran out, the Result holds an
    // error if the service failed, and inside it is the shared pointer.
    return run && *run ? **run : nullptr;
  }
  bool Logged(const std::string& text) const {
    // A substring is enough, so a text that is only the beginning of a line matches whatever
    // follows it.
    for (const auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // These are static because the engine's state is carried from test to test, while the members
  // below are built anew for each.
  static inline QTemporaryDir* home_ = nullptr;
  static inline std::uint16_t mixed_ = 0;
  static inline bool loaded_ = false;  // the engine runs in this process
  // Declared before `state`, whose initializer takes it; members are initialized in the order of
  // declaration.
  ManualClock clock;
  GlobalState state{clock, [] { return testing::NoListener(); }};
  FakeServiceChannel channel;
  std::vector<int> exits;
  std::vector<std::string> logs;
};

TEST_F(VpnServiceTest, TheLibraryExportsExactlyTheFourteenFunctions) {
  QProcess nm;
  // The -D option lists the dynamic symbols, and --defined-only leaves out those the library
  // merely imports.
  nm.start("nm", {"-D", "--defined-only", VEYRA_VORNE});
  ASSERT_TRUE(nm.waitForFinished(30000));
  ASSERT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().toStdString();
  std::set<std::string> names;
  for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
    auto fields = line.simplified().split(' ');
    // A line has an address, a type and a name, so "0000000000001000 T quickStart" gives three
    // fields. The empty piece after the last newline gives one and is skipped.
    if (fields.size() < 2) continue;
    names.insert(fields.back().toStdString());
    // "T" marks a global symbol in the code section, so exported data would fail here.
    EXPECT_EQ(fields[fields.size() - 2], "T") << line.toStdString();
  }
  EXPECT_EQ(names, kExports);
}

TEST_F(VpnServiceTest, TheBindingRunsTheEngineInThisProcess) {
  veyra::testing::Nginx origin;
  const std::uint16_t originPort = veyra::testing::FreePort();
  origin.Write("www/hello.txt", "hello from nginx\n");
  std::string why;
  if (!origin.Start("server { listen 127.0.0.1:" + std::to_string(originPort) +
                        "; root $DIR/www; }",
                    {{"127.0.0.1", originPort}}, why))
    PEER_UNAVAILABLE(why);

  // Set only once nginx is running: leaving the test early loads no engine and so leaves the flag
  // as it was.
  loaded_ = true;
  auto loaded = NativeCoreService::load(VEYRA_VORNE);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  NativeCoreService& native = **loaded;
  model::Config config;
  config.patchVorneConfig.mixedPort = mixed_;
  auto params = buildUpdateConfigParams(config, "1.0.0");
  // The local config holds no profiles, so the id of the profile written by SetUp is given by
  // hand.
  params.profileId = kProfile;
  EXPECT_EQ(Await(native.quickStart(Home(), params, model::buildCoreState(config)), 60000),
            std::string(""));

  auto isInit = Await(native.invokeAction(
      R"({"id":"getIsInit#1","method":"getIsInit","data":null,"default-value":false})"));
  ASSERT_TRUE(isInit);
  Json result = Json::parse(*isInit);
  // The id comes back as it was sent, which is what lets a caller match an answer to its action.
  EXPECT_EQ(result["id"], "getIsInit#1");
  EXPECT_EQ(result["data"], true);
  // Through CoreHandler, as the service's actions go.
  CoreHandler core(native);
  EXPECT_EQ(Await(core.getIsInit()), true);

  // The listener must be up before curl connects to the mixed port. The profile's single rule
  // sends the request straight on to nginx, so the file's text proves the whole path through the
  // engine.
  native.startListener();
  QProcess curl;
  curl.start("curl", {"-s", "--noproxy", "", "-x", QString("http://127.0.0.1:%1").arg(mixed_),
                      QString("http://127.0.0.1:%1/hello.txt").arg(originPort)});
  ASSERT_TRUE(curl.waitForFinished(30000));
  EXPECT_EQ(curl.readAllStandardOutput().toStdString(), "hello from nginx\n");

  // The raw function hands out a C string that must go back through freeCString. The parse has
  // copied what it needs by then, so `traffic` stays valid after the release.
  char* raw = native.binding().get<char*()>("getTraffic")();
  Json traffic = Json::parse(raw, nullptr, false);
  native.binding().get<void(char*)>("freeCString")(raw);
  ASSERT_TRUE(traffic.is_object());
  EXPECT_TRUE(traffic["up"].is_number() && traffic["down"].is_number()) << traffic.dump();
  EXPECT_TRUE(native.getTraffic());

  // Pushed messages go to the attached port; forceGc logs a line.
  PortInbox messages;
  native.attachMessagePort(messages.port);
  // Logging is turned on before forceGc, whose line is awaited below as a pushed message.
  ASSERT_TRUE(testing::AwaitVoid(core.startLog()));
  ASSERT_TRUE(testing::AwaitVoid(core.forceGc()));
  auto log = messages.Wait([](const std::string& t) {
    Json m = Json::parse(t, nullptr, false);
    // A key that is not there reads as null, so other kinds of message simply do not match.
    // Searching the dumped data avoids depending on the field that carries the line.
    return m.is_object() && m["type"] == "log" &&
           m["data"].dump().find("request force GC") != std::string::npos;
  });
  EXPECT_TRUE(log) << messages.texts.size();
  EXPECT_TRUE(testing::AwaitVoid(core.stopLog()));
  // Detached here, before the inbox closes its port at the end of the scope.
  native.attachMessagePort(0);
}

TEST_F(VpnServiceTest, AQuickStartTellsThePlatformToStartThenListens) {
  auto run = QuickStart();
  ASSERT_TRUE(run);
  EXPECT_TRUE(state.isService);
  EXPECT_TRUE(Logged("quick start"));
  // The list is compared whole, so a "stop" or a second "start" would fail here.
  ASSERT_EQ(channel.Methods(), std::vector<std::string>{"start"});
  // The argument is itself JSON text inside a JSON object, hence the second parse.
  auto options = model::AndroidVpnOptions::fromJson(
      Json::parse(channel.calls[0].arguments["data"].get<std::string>()));
  ASSERT_TRUE(options) << options.error().Message();
  EXPECT_EQ(options->port, mixed_);
  EXPECT_TRUE(options->enable);
  EXPECT_EQ(options->ipv4Address, "198.18.0.1/30");
  EXPECT_EQ(options->dnsServerAddress, "198.18.0.2");
  // runService starts the listener before it returns, so the port is expected to accept without
  // more waiting.
  EXPECT_TRUE(veyra::testing::Accepts("127.0.0.1", mixed_));

  // Before any traffic: the profile's label and zero speeds.
  auto params = Await(channel.Call("getStartForegroundParams"));
  ASSERT_TRUE(params && params->is_string());
  EXPECT_EQ(Json::parse(params->get<std::string>()),
            (Json{{"title", kLabel}, {"content", "0B↑ 0B↓"}}));

  // A descriptor that is no TUN device starts nothing.
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The call is answered with null although no TUN starts; only the log tells the two outcomes
  // apart.
  EXPECT_EQ(Await(channel.Call("started", fd)), Json());
  EXPECT_TRUE(Logged("vpn started fd: " + std::to_string(fd)));
  EXPECT_TRUE(Logged("vpn start tun time: null"));
  ::close(fd);

  ::testing::internal::CaptureStdout();
  // The engine runs in this process, so its line lands in the test's own standard output. A server
  // given without a port is printed with port 53.
  EXPECT_EQ(Await(channel.Call("dnsChanged", "1.1.1.1")), Json());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[DNS] system servers: 1.1.1.1:53"),
            std::string::npos);
  (void)Await(channel.Call("dnsChanged", ""));
  EXPECT_TRUE(exits.empty());
}

// A refused quick start is a failure: status 1, never 0.
TEST_F(VpnServiceTest, AProfileTheEngineRefusesStopsTheVpnAndExitsWithOne) {
  // The list is opened and never closed, so the text is not valid YAML and the engine cannot read
  // the profile.
  WriteProfile("rules: [");
  auto run = Await(runService({"quick"}, Options()), 60000);
  // The first check says that runService ended within the limit, the second that it ended with an
  // error.
  ASSERT_TRUE(run);
  ASSERT_FALSE(*run);
  // The refusal comes before the platform is asked to start, so "stop" is the only call.
  EXPECT_EQ(channel.Methods(), std::vector<std::string>{"stop"});
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_FALSE(run->error().Message().empty());
  EXPECT_TRUE(Logged(run->error().Message()));
}

TEST_F(VpnServiceTest, WithoutQuickOnlyARegisteredMainPortIsServed) {
  // The returned service is dropped at once and its ports close, but the engine stays initialised
  // for the runs below.
  ASSERT_TRUE(QuickStart());  // an initialised engine
  // Forgets the "start" of the quick start, so the check for an empty list sees only the next run.
  channel.calls.clear();
  {
    auto run = Await(runService({}, Options()));
    ASSERT_TRUE(run && *run);
    EXPECT_TRUE(channel.calls.empty());
  }

  PortInbox main;
  // The name is registered before the run, which looks it up once while starting.
  NativePorts::instance().registerPortWithName(main.port, kMainPortName);
  auto run = Await(runService({}, Options()));
  // Removed before the assertions, which could leave the test and let the name reach later ones.
  // The run keeps working, since its callbacks hold the port's number.
  NativePorts::instance().removePortNameMapping(kMainPortName);
  ASSERT_TRUE(run && *run);
  ASSERT_TRUE(SpinUntil([&] { return !main.texts.empty(); }));
  // The first text on the main port is the action port's number in decimal.
  const std::int64_t actionPort = std::stoll(main.texts[0]);
  ASSERT_TRUE(NativePorts::instance().isOpen(actionPort));

  auto post = [&](const std::string& method) {
    NativePorts::instance().post(
        actionPort, Json{{"id", method + "#1"}, {"method", method}, {"data", nullptr},
                         {"default-value", nullptr}}
                        .dump());
    // Replies share the main port with pushed messages, so they are picked out by id. The search
    // begins at the first text, so each method can be posted only once: a second "getIsInit#1"
    // would match the old reply.
    return main.Wait([&](const std::string& t) {
      Json r = Json::parse(t, nullptr, false);
      return r.is_object() && r.value("id", "") == method + "#1";
    });
  };
  auto isInit = post("getIsInit");
  ASSERT_TRUE(isInit);
  EXPECT_EQ(Json::parse(*isInit)["data"], true);
  ASSERT_TRUE(post("startLog"));
  // Taken before forceGc is posted, because its log line may arrive ahead of its reply; older
  // texts are passed over.
  const std::size_t before = main.texts.size();
  ASSERT_TRUE(post("forceGc"));
  // The pushed log line comes to the main port as the library posted it.
  auto log = main.Wait(
      [](const std::string& t) { return t.find("request force GC") != std::string::npos; },
      before);
  ASSERT_TRUE(log);
  EXPECT_EQ(Json::parse(*log)["type"], "log");
  ASSERT_TRUE(post("stopLog"));
}

// The engine's threads are made in namespace A (the test's thread is there when the library
// starts them), so the device opened there is the engine's to configure.
TEST_F(VpnServiceTest, NetnsATunDescriptorStartsTheTunInbound) {
  // A thread keeps the network namespace it was started in. This test therefore needs a process in
  // which no earlier test has set the flag, such as a run filtered to it alone.
  if (loaded_) GTEST_SKIP() << "the engine of this process started outside a namespace";
  veyra::testing::NetnsPair net;
  if (!net.Ok()) NETNS_UNAVAILABLE(net.Error());
  auto in = net.Enter(veyra::testing::NetnsPair::kA);
  ASSERT_TRUE(in.Ok());
  auto run = QuickStart();
  ASSERT_TRUE(run);
  // The remainder keeps the name short: process 1234567 gives "vrn34567", eight characters, within
  // the 15 that an interface name may have.
  const std::string dev = "vrn" + std::to_string(::getpid() % 100000);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  // IFF_NO_PI leaves out the packet information header, so the descriptor carries bare IP packets.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // At most 15 characters are copied into the zeroed structure, so the name stays terminated.
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);

  PortInbox messages;
  // The port is attached and logging begun before "started" is sent, so that the adapter's line is
  // not missed.
  run->native().attachMessagePort(messages.port);
  CoreHandler core(run->native());
  ASSERT_TRUE(testing::AwaitVoid(core.startLog()));
  EXPECT_EQ(Await(channel.Call("started", fd)), Json());
  EXPECT_TRUE(Logged("vpn started fd: " + std::to_string(fd)));
  // The shorter text checked next would match a line ending in "null" too, so both checks are
  // needed to prove that a time was logged.
  EXPECT_FALSE(Logged("vpn start tun time: null"));
  EXPECT_TRUE(Logged("vpn start tun time: "));
  // The descriptor's number is looked for after the adapter text, which ties the line to this
  // device.
  auto up = messages.Wait([&](const std::string& t) {
    auto at = t.find("Tun adapter listening at: ");
    return at != std::string::npos &&
           t.find("(fd=" + std::to_string(fd) + ")", at) != std::string::npos;
  });
  EXPECT_TRUE(up) << messages.texts.size();
  // The inbound brought the device up with its address.
  std::string shown;
  EXPECT_EQ(net.Run(veyra::testing::NetnsPair::kA, {"ip", "addr", "show", "dev", dev}, &shown), 0);
  EXPECT_NE(shown.find("inet 198.18.0.1/30"), std::string::npos) << shown;
  // The comma makes this match the UP flag itself; LOWER_UP alone would not satisfy it.
  EXPECT_NE(shown.find(",UP"), std::string::npos) << shown;
  // A query to the device's peer goes through the inbound and is hijacked: the engine's DNS
  // answers it (SERVFAIL: the namespace has no upstream).
  std::string answer;
  // dig ends with 0 once it has a reply, even SERVFAIL, and with another status when none comes.
  EXPECT_EQ(net.Run(veyra::testing::NetnsPair::kA,
                    {"dig", "+time=5", "+tries=1", "@198.18.0.2", "example.com"}, &answer),
            0)
      << answer;
  EXPECT_NE(answer.find(";; Got answer:"), std::string::npos) << answer;
  // An apply refreshes the listeners from a configuration whose TUN switch is off here: the
  // inbound on the descriptor still answers afterwards.
  EXPECT_EQ(Await(core.updateConfig(buildUpdateConfigParams(state.config(), "1.0.0")), 60000),
            std::string(""));
  // Cleared so that the second check cannot pass on the text of the first answer.
  answer.clear();
  EXPECT_EQ(net.Run(veyra::testing::NetnsPair::kA,
                    {"dig", "+time=5", "+tries=1", "@198.18.0.2", "example.com"}, &answer),
            0)
      << answer;
  EXPECT_NE(answer.find(";; Got answer:"), std::string::npos) << answer;
  EXPECT_TRUE(testing::AwaitVoid(core.stopLog()));
  run->native().attachMessagePort(0);
  ::close(fd);
}

}  // namespace
}  // namespace veyra::app::controller
