// TUN mode as the App drives it: the real veyraCore in network namespace A, applied with the
// App's own "updateConfig" record and started with "startListener"; the origin (nginx), the DNS
// server (dnsmasq), a SOCKS5 upstream (dante) and a UDP echo (socat) live in namespace B. The
// programs in A (dig, curl, socat) have no proxy settings: the device captures them. Needs root,
// iproute2 and /dev/net/tun.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/app_bridge/app_harness.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"

namespace {

using namespace veyra::e2e;
using veyra::testing::NetnsPair;

// Drives the proxy core with the App's bridge messages and checks the effect from outside, by the
// output of ordinary command line tools and by the logs of the peers they reach. The suite set-up
// builds both namespaces, the peers' files and the peers themselves, and leaves them in static
// members that the tests share. A test then starts its own App, applies a profile and a
// configuration record, starts the listener and waits for the TUN line among the log pushes. Only
// after that line do the tests look at the device or send traffic through it. Requests carry the
// name of the stack, so that lines in the shared logs can be told apart.
constexpr const char* kDevice = "utun9";
// 10 << 20 is 10 * 1048576 = 10485760 bytes, the 10 MiB that curl downloads through the device.
constexpr std::size_t kBig = 10 << 20;

// GoogleTest runs the static set-up and tear-down once for each suite built on this class, here
// TunBridge and the parameterised TunBridgeStacks, so each of them gets namespaces and peers of
// its own.
class TunBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new NetnsPair;
    // Prepare returns a reason instead of asserting; SetUp looks at it before each test, and an
    // empty string means that everything is ready.
    why_ = Prepare();
  }
  static void TearDownTestSuite() {
    // The peers go before net_, because their commands run inside the namespace it stands for.
    delete nginx_;
    delete dnsmasq_;
    delete dante_;
    delete echo_;
    std::error_code ec;
    // These directories lie outside dir_, and their names come from net_, so they are removed
    // while it still exists.
    for (auto s : {NetnsPair::kA, NetnsPair::kB})
      fs::remove_all(fs::path("/etc/netns") / net_->Name(s), ec);
    delete net_;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!why_.empty()) NETNS_UNAVAILABLE(why_);
  }

  static std::string Prepare() {
    if (!net_->Ok()) return net_->Error();
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
    for (const char* bin : {"/usr/bin/dig", "/usr/bin/curl", "/usr/bin/socat", "/usr/sbin/nginx",
                            "/usr/sbin/dnsmasq", "/usr/sbin/danted"})
      if (::access(bin, X_OK) != 0) return std::string(bin) + " is missing";
    // The process id keeps the files of two runs on one machine apart.
    dir_ = fs::temp_directory_path() / ("veyra-tun-bridge-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "www");
    const std::string d = dir_.string(), b = net_->AddrB();
    // B's address lies on the veth link, so A's traffic to anywhere else has a way out before the
    // device takes over the routes.
    if (net_->Run(NetnsPair::kA, {"ip", "route", "add", "default", "via", b}) != 0)
      return "no default route in A";
    // `ip netns exec` lays these over /etc: A asks B's dnsmasq, B's dante knows the names.
    std::error_code ec;
    fs::create_directories(fs::path("/etc/netns") / net_->Name(NetnsPair::kA), ec);
    fs::create_directories(fs::path("/etc/netns") / net_->Name(NetnsPair::kB), ec);
    std::ofstream(fs::path("/etc/netns") / net_->Name(NetnsPair::kA) / "resolv.conf")
        << "nameserver " << b << "\n";
    // One via.test name for each stack of the parameterised test; a new stack case needs its name
    // here too, or dante cannot resolve it.
    std::ofstream(fs::path("/etc/netns") / net_->Name(NetnsPair::kB) / "hosts")
        << "127.0.0.1 localhost\n"
        << b << " system.via.test gvisor.via.test mixed.via.test\n";

    big_.resize(kBig);
    // The fixed seed gives the same body on each run, and pseudo-random bytes make lost, repeated
    // or swapped blocks show up in the comparison. The cast keeps the low 8 bits of each number.
    std::mt19937 rng(106);
    for (auto& c : big_) c = static_cast<char>(rng());
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // well before nginx starts.
    std::ofstream(dir_ / "www" / "big", std::ios::binary) << big_;
    std::ofstream(dir_ / "www" / "via") << "via page\n";
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log " << d
        << "/error.log;\nevents {}\nhttp { log_format a '$remote_addr $request_uri'; access_log "
        << d << "/access.log a; client_body_temp_path " << d << "/cb; proxy_temp_path " << d
        << "/px; fastcgi_temp_path " << d << "/fc; uwsgi_temp_path " << d
        << "/uw; scgi_temp_path " << d << "/sc;\n server { listen " << b << ":80; root " << d
        << "/www; }\n}\n";
    // Connections leave dante from B's address, so nginx logs that address for proxied requests
    // and A's address for direct ones. Only the connect command passes, so UDP cannot take this
    // way.
    std::ofstream(dir_ / "danted.conf")
        << "logoutput: stderr\ninternal: " << b << " port = 1080\nexternal: " << b
        << "\nclientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
           "user.unprivileged: nobody\nclient pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
           "socks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n command: connect\n log: connect\n}\n";
    auto inB = [&](std::vector<std::string> argv) {
      return net_->Command(NetnsPair::kB, std::move(argv));
    };
    nginx_ = new veyra::testing::Peer(inB({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}),
                                      dir_ / "nginx.log");
    // The --address option answers any name under .test with B's address, and --no-resolv leaves
    // no upstream to ask. The queries are logged to dnsmasq.q, where the test later looks for the
    // engine's own lookup.
    dnsmasq_ = new veyra::testing::Peer(
        inB({"/usr/sbin/dnsmasq", "-k", "-p", "53", "--listen-address=" + b, "--bind-interfaces",
             "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--user=root", "--pid-file",
             "--log-queries", "--log-facility=" + d + "/dnsmasq.q", "--address=/test/" + b}),
        dir_ / "dnsmasq.log");
    dante_ = new veyra::testing::Peer(inB({"/usr/sbin/danted", "-f", d + "/danted.conf"}),
                                      dir_ / "dante.log");
    // With fork, socat handles each datagram in a child and goes on listening, so the readiness
    // check does not use up the echo.
    echo_ = new veyra::testing::Peer(
        inB({"/usr/bin/socat", "UDP4-RECVFROM:7,bind=" + b + ",fork", "PIPE"}),
        dir_ / "socat.log");
    // Polled from A over the veth, before any device exists.
    for (int i = 0; i < 500; ++i) {
      // One check for each peer, and the one through port 1080 also shows that dante reaches
      // nginx. The 500 rounds sleep 20 ms each, so the pauses alone allow 10 s. These requests are
      // logged as plain "/via", which is why the tests add "?s=" to theirs.
      if (InA("curl -s --max-time 1 http://" + b + "/via") == "via page\n" &&
          InA("dig +short +time=1 +tries=1 @" + b + " ready.test") == b + "\n" &&
          InA("curl -s --max-time 1 --socks5 " + b + ":1080 http://" + b + "/via") ==
              "via page\n" &&
          InA("echo ready | socat -T 1 - UDP4:" + b + ":7") == "ready\n")
        return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // All four logs are given, since the loop does not tell which check kept failing.
    return "the peers in B did not start: " + nginx_->Log() + dnsmasq_->Log() + dante_->Log() +
           echo_->Log();
  }

  // A shell command in A: its output (stdout and stderr).
  static std::string InA(const std::string& cmd) {
    std::string out;
    // The exit status is dropped. A failing command shows in the compared text instead, since its
    // error output is part of it.
    net_->Run(NetnsPair::kA, {"sh", "-c", cmd}, &out);
    return out;
  }
  // "ip link show" exits with a non-zero status for a device that does not exist.
  static bool DeviceUp() { return net_->Run(NetnsPair::kA, {"ip", "link", "show", kDevice}) == 0; }
  // Both address families, so that comparing the text from before the start and after the stop
  // shows policy rules left behind in either.
  static std::string Rules() { return InA("ip rule; ip -6 rule"); }
  static std::string File(const std::string& name) { return ReadFile(dir_ / name); }

  // The App's "updateConfig" data: its default settings with the TUN switch as given.
  static Json TunData(const std::string& profile, bool enable, model::TunStack stack,
                      const std::string& controller = "") {
    // Starts from the App's defaults and changes only what the tests depend on; an empty
    // controller leaves the default for it in place.
    model::UpdateConfigParams p;
    p.profileId = profile;
    p.config = model::defaultVorneConfig();
    p.config.mixedPort = 7890;
    p.config.tun.enable = enable;
    p.config.tun.device = kDevice;
    p.config.tun.stack = stack;
    p.config.tun.dnsHijack = {"any:53"};
    p.config.tun.routeAddress = {};
    Json j = p.toJson();
    if (!controller.empty()) j["config"]["external-controller"] = controller;
    // The record goes out as a JSON string that holds JSON text, not as a nested object.
    return Json(j.dump());
  }
  static std::string Profile(const std::string& stack) {
    // Names under via.test leave through the SOCKS5 proxy "up", and the rest goes DIRECT. The tun
    // block says enable: true even for the test whose record says false; that test expects the
    // device to stay off, so the App's record wins over the profile.
    return "tun: {enable: true, stack: " + stack + ", device: " + kDevice +
           ", auto-route: true, auto-detect-interface: true, dns-hijack: [any:53]}\n"
           "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/16, "
           "nameserver: [" +
           net_->AddrB() + "]}\n" + "proxies: [{name: up, type: socks5, server: " +
           net_->AddrB() + ", port: 1080}]\n" +
           "rules: [\"DOMAIN-SUFFIX,via.test,up\", \"MATCH,DIRECT\"]\n";
  }
  static std::optional<Json> WaitTunLine(App& app) {
    // Takes the success line or the error line, whichever comes first, so a failed start ends the
    // wait at once and its text appears in the caller's comparison. rfind(text, 0) == 0 is a test
    // for a prefix.
    return app.WaitPush(model::AppMessageType::log, [](const Json& d) {
      const std::string p = d.value("Payload", "");
      return p.rfind("[TUN] Tun adapter listening at: ", 0) == 0 ||
             p.rfind("Start TUN listening error: ", 0) == 0;
    });
  }

  static inline NetnsPair* net_ = nullptr;
  static inline std::string why_;
  static inline fs::path dir_;
  static inline std::string big_;
  static inline veyra::testing::Peer *nginx_ = nullptr, *dnsmasq_ = nullptr, *dante_ = nullptr,
                                     *echo_ = nullptr;
};

// One stack in its three spellings: the value for the App's record, the word in the profile and
// the word the engine prints.
struct StackCase {
  model::TunStack app;
  const char* name;  // in the profile and the names of the test
  const char* shown;  // in the listening line
};

class TunBridgeStacks : public TunBridge, public ::testing::WithParamInterface<StackCase> {};

// Checks DNS, direct TCP, proxied TCP and UDP through the device in turn, then what the engine
// reported about them, and at last that stopping leaves the namespace as it was.
TEST_P(TunBridgeStacks, StartListenerCapturesTheNamespace) {
  const StackCase& c = GetParam();
  const std::string stack = c.name, b = net_->AddrB();
  App app(false, net_->Command(NetnsPair::kA, {}));
  ASSERT_TRUE(app.Accept()) << app.Err();
  using M = model::ActionMethod;
  // Comes first, because WaitTunLine finds the listening line among the log pushes.
  EXPECT_EQ(app.Call(M::startLog, "", false), Json(true));
  EXPECT_EQ(app.Call(M::initVorne, app.Home().string(), false), Json(true));
  app.Profile("tun", Profile(stack));
  EXPECT_EQ(app.Call(M::updateConfig, TunData("tun", true, c.app)), Json(""));
  EXPECT_FALSE(DeviceUp()) << "a device before startListener";
  // Taken while no device exists, so that it can be compared with the rules after stopListener.
  const std::string rulesBefore = Rules();

  EXPECT_EQ(app.Call(M::startListener, "", false), Json(true));
  auto line = WaitTunLine(app);
  ASSERT_TRUE(line) << app.Out().substr(0, 4000);
  EXPECT_EQ((*line)["Payload"], std::string("[TUN] Tun adapter listening at: ") + kDevice +
                                    "([198.18.0.1/30],[]), mtu: 9000, auto route: true, auto "
                                    "redir: false, ip stack: " +
                                    c.shown);
  ASSERT_TRUE(DeviceUp());

  // A plain dig: the hijack answers with a fake address.
  const std::string fake = InA("dig +short +time=3 +tries=1 " + stack + ".origin.test");
  EXPECT_EQ(fake.rfind("198.18.", 0), 0u) << fake;

  // A plain curl: 10 MiB byte-exact from the origin, dialled DIRECT from A's own address.
  const std::string got = (dir_ / ("got-" + stack)).string();
  EXPECT_EQ(InA("curl -sS --max-time 60 -o " + got + " -w '%{http_code}' http://" + stack +
                ".origin.test/big?s=" + stack),
            "200");
  // A plain EXPECT_TRUE, because EXPECT_EQ would print both 10 MiB bodies on a mismatch.
  EXPECT_TRUE(ReadFile(got) == big_) << "the body differs";
  EXPECT_NE(File("access.log").find("10.99.0.1 /big?s=" + stack), std::string::npos)
      << File("access.log");

  // The rule's name leaves through dante, whose own address nginx sees.
  EXPECT_EQ(InA("curl -sS --max-time 10 http://" + stack + ".via.test/via?s=" + stack),
            "via page\n");
  // B's address in front of the URI is the proof of the detour; a direct dial would be logged with
  // 10.99.0.1.
  EXPECT_NE(File("access.log").find(b + " /via?s=" + stack), std::string::npos)
      << File("access.log");
  EXPECT_NE(File("dante.log").find(b + ".80"), std::string::npos) << File("dante.log");

  // UDP through the device to the echo.
  EXPECT_EQ(InA("echo ping-" + stack + " | socat -T 3 - UDP4:" + b + ":7"),
            "ping-" + stack + "\n");

  auto tunRequest = [&](const std::string& host, const std::string& port,
                        const std::string& network) {
    // All four fields must match. The host is the name that was asked for, although the client
    // connected to a fake address.
    return app.WaitPush(model::AppMessageType::request, [&](const Json& d) {
      const Json& m = d["metadata"];
      return m.value("type", "") == "Tun" && m.value("host", "") == host &&
             m.value("destinationPort", "") == port && m.value("network", "") == network;
    });
  };
  EXPECT_TRUE(tunRequest(stack + ".origin.test", "80", "tcp"));
  EXPECT_TRUE(tunRequest(stack + ".via.test", "80", "tcp"));
  // The echo was dialled by its address, so there is no host name to report.
  EXPECT_TRUE(tunRequest("", "7", "udp"));

  // The engine's own upstream traffic left through the veth: its lookup reached dnsmasq from
  // A's address, and the device saw nothing of its dialling to dante or nginx.
  EXPECT_NE(File("dnsmasq.q").find("query[A] " + stack + ".origin.test from 10.99.0.1"),
            std::string::npos)
      << File("dnsmasq.q");
  EXPECT_EQ(app.Call(M::getIsInit, "", false), Json(true));  // takes in the pushes so far
  // The tools' TCP connections went to fake addresses and so carry a host, and the echo is the one
  // unnamed destination, on port 7. A Tun request without a host to another port, such as 1080 or
  // 80, would be the engine's own dial.
  EXPECT_FALSE(app.SeenPush(model::AppMessageType::request, [&](const Json& d) {
    const Json& m = d["metadata"];
    return m.value("type", "") == "Tun" && m.value("host", "").empty() &&
           m.value("destinationPort", "") != "7";
  })) << "a connection of the engine's own came back through the device";

  EXPECT_EQ(app.Call(M::stopListener, "", false), Json(true));
  // Checked right after the answer without waiting, so stopListener must have closed the device
  // before it replies.
  EXPECT_FALSE(DeviceUp());
  EXPECT_EQ(Rules(), rulesBefore);
}

// The last argument names the cases system, gvisor and mixed instead of 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(Stacks, TunBridgeStacks,
                         ::testing::Values(StackCase{model::TunStack::system, "system", "System"},
                                           StackCase{model::TunStack::gvisor, "gvisor", "gVisor"},
                                           StackCase{model::TunStack::mixed, "mixed", "Mixed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The controller's configuration patch on the TUN record the bridge applied: the addresses
// stay; a start that fails reports the patched record disabled.
TEST_F(TunBridge, ControllerPatchOnTheAppliedRecord) {
  App app(false, net_->Command(NetnsPair::kA, {}));
  ASSERT_TRUE(app.Accept()) << app.Err();
  using M = model::ActionMethod;
  EXPECT_EQ(app.Call(M::startLog, "", false), Json(true));
  EXPECT_EQ(app.Call(M::initVorne, app.Home().string(), false), Json(true));
  app.Profile("tun", Profile("mixed"));
  // The TUN switch is off but the controller's address is set, so the device can be turned on
  // later by a patch.
  EXPECT_EQ(app.Call(M::updateConfig,
                     TunData("tun", false, model::TunStack::mixed, "127.0.0.1:9090")),
            Json(""));
  EXPECT_EQ(app.Call(M::startListener, "", false), Json(true));
  auto ctl = [&](const std::string& method, const std::string& body = "") {
    // curl appends a space and the status to the body, so an answer without a body reads " 204".
    std::string cmd = "curl -sS --max-time 20 -X " + method + " -w ' %{http_code}'";
    if (!body.empty()) cmd += " -d '" + body + "'";
    return InA(cmd + " http://127.0.0.1:9090/configs");
  };
  auto tun = [&] {
    std::string out = ctl("GET");
    // The last four characters are the space and the status. If they are not " 200", or the rest
    // is no JSON object, the raw text comes back as a JSON string.
    if (out.size() < 4 || out.substr(out.size() - 4) != " 200") return Json(out);
    out.resize(out.size() - 4);
    Json j = Json::parse(out, nullptr, false);
    return j.is_object() ? j["tun"] : Json(out);
  };
  // The controller may not listen yet; 250 rounds of 20 ms give it about 5 s plus curl's own time.
  for (int i = 0; i < 250 && ctl("GET").find(" 200") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Json t = tun();
  EXPECT_EQ(t["enable"], false);
  EXPECT_EQ(t["stack"], "Mixed");
  EXPECT_EQ(t["inet4-address"], Json::parse(R"(["198.18.0.1/30"])"));

  // Drops the pushes from the start-up, so that the next TUN line comes from the patch.
  app.ClearPushes();
  EXPECT_EQ(ctl("PATCH", R"({"tun":{"enable":true,"stack":"gvisor"}})"), " 204");
  auto line = WaitTunLine(app);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["Payload"], std::string("[TUN] Tun adapter listening at: ") + kDevice +
                                    "([198.18.0.1/30],[]), mtu: 9000, auto route: true, auto "
                                    "redir: false, ip stack: gVisor");
  EXPECT_TRUE(DeviceUp());
  t = tun();
  EXPECT_EQ(t["enable"], true);
  EXPECT_EQ(t["stack"], "gVisor");

  // "1000" has no ':' and so is no range. The patch itself is still answered with 204, as the
  // value is parsed when the listener starts and the failure appears only in the log; the device
  // that was running is gone afterwards.
  EXPECT_EQ(ctl("PATCH", R"({"tun":{"enable":true,"stack":"system","include-uid-range":["1000"]}})"),
            " 204");
  line = WaitTunLine(app);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["Payload"],
            "Start TUN listening error: parse include_uid_range: missing ':' in range: 1000");
  EXPECT_FALSE(DeviceUp());
  t = tun();
  EXPECT_EQ(t["enable"], false);
  EXPECT_EQ(t["stack"], "System");
  EXPECT_EQ(t["include-uid-range"], Json::parse(R"(["1000"])"));
  EXPECT_EQ(t["inet4-address"], Json::parse(R"(["198.18.0.1/30"])"));

  // Names no stack, so the "System" kept from the failed patch must be used, and the empty list
  // takes away the cause of that failure.
  EXPECT_EQ(ctl("PATCH", R"({"tun":{"enable":true,"include-uid-range":[]}})"), " 204");
  line = WaitTunLine(app);
  ASSERT_TRUE(line);
  EXPECT_NE((*line)["Payload"].get<std::string>().find("ip stack: System"), std::string::npos)
      << (*line)["Payload"];
  EXPECT_TRUE(DeviceUp());
  // An unknown stack is refused as a bad body, and the running device stays. The 24 characters
  // compared are exactly the length of the expected beginning.
  EXPECT_EQ(ctl("PATCH", R"({"tun":{"stack":"nope"}})").substr(0, 24), R"({"message":"Body invalid)");
  EXPECT_TRUE(DeviceUp());
  // "shutdown" closes the device too.
  EXPECT_EQ(app.Call(M::shutdown, "", false), Json(true));
  EXPECT_FALSE(DeviceUp());
}

}  // namespace
