// The real veyraCore as the App runs it: started with the path of a socket the test listens on
// (or a port), driven with the App's own records, and curl through its mixed port to nginx.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/model/app_settings.h"
#include "app/model/bridge.h"
#include "app/model/vorne_config.h"
#include "engine/dns/test_peers.h"
#include "tests/e2e/app_bridge/app_harness.h"
#include "tests/support/ci.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/echo.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/wireguard_go.h"

// Each engine test starts the engine as a child process, accepts its connection, sends JSON
// records one per line and checks the replies, the pushed messages and what real clients see on
// the ports it opens. The usual order is accept, startLog, initVorne, a profile, updateConfig,
// startListener, then a wait for the log line that names the port before a client connects. The
// WithNginx tests share one nginx, while every test has engines of its own. Later tests join two
// engines, with a DNS server behind them whose answer shows which path was taken. Several tests
// are skipped when an outside program is missing, but fail in CI.
extern char** environ;

namespace {

using namespace veyra::e2e;
using veyra::testing::FreePort;
using veyra::testing::InCI;

TEST(Entry, NoArgument) {
  // The process id in the name keeps test runs side by side out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("veyra-noarg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Child c({VEYRA_CORE}, dir / "out", dir / "err");
  // Wait comes before the output is read: only an ended child has written all of it to the file.
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_EQ(ReadFile(dir / "out"), "Arguments error\n");
  fs::remove_all(dir);
}

TEST(Entry, UnknownMethodThenEmptyLine) {
  // The same steps run over both transports: false gives the engine a socket path, true a port.
  for (bool tcp : {false, true}) {
    App app(tcp);
    ASSERT_TRUE(app.Accept()) << app.Err();
    app.SendRaw(R"({"id":"a","method":"nope","data":"","default-value":false})"
                "\n");
    // A method the engine does not know is answered with the request's own default-value, here
    // false, under the same id, so the caller still gets a reply it can match.
    EXPECT_EQ(app.Reader().Next(), R"({"id":"a","method":"nope","data":false})");
    app.SendRaw("\n");
    EXPECT_EQ(app.Core().Wait(), 0);
    // After the empty line there must be no further record, and Eof tells a closed stream from one
    // that is merely silent.
    EXPECT_FALSE(app.Reader().Next());
    EXPECT_TRUE(app.Reader().Eof());
  }
}

TEST(Entry, ClosingTheSocketEndsTheEngine) {
  App app;
  ASSERT_TRUE(app.Accept());
  // A line of 1 MiB is read whole; its reply comes back before the close.
  std::string big(1 << 20, 'x');
  app.SendRaw(R"({"id":"big","method":"nope","data":")" + big + R"(","default-value":"d"})" "\n");
  EXPECT_EQ(app.Reader().Next(), R"({"id":"big","method":"nope","data":"d"})");
  app.SendRaw("{\"id\":\"partial\"");  // no line feed: dropped
  app.CloseConn();
  // Closing the connection is a normal end with status 0, the same as after an empty line,
  // although half a record was still pending.
  EXPECT_EQ(app.Core().Wait(), 0);
}

TEST(Entry, ForeignSocketOwnerIsRefused) {
  // Only root can start a child under another user id, and the expected message names uid 0 as the
  // owner of the test's socket.
  if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    if (InCI()) FAIL() << "needs root and setpriv";
    GTEST_SKIP() << "needs root and setpriv";
  }
  for (bool tcp : {false, true}) {
    // The prefix runs the engine as uid and gid 65534 while the test keeps the listening socket as
    // uid 0, so the two owners differ on both transports.
    App app(tcp, {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"});
    // The engine connects, finds the server's owner and leaves.
    EXPECT_EQ(app.Core().Wait(), 2) << app.Err();
    EXPECT_EQ(app.Err(), "app socket belongs to uid 0, not 65534\n") << (tcp ? "tcp" : "unix");
  }
}

// SetUpTestSuite runs once, before the first test, so nginx and its port live in static members. A
// failed start is only recorded there, in ok_ and why_; SetUp reads them before each test and
// skips it or, in CI, fails it.
class WithNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new veyra::testing::Nginx;
    port_ = FreePort();
    nginx_->Write("www/index.html", "hello from nginx\n");
    nginx_->Write("www/big.bin", std::string(kBig, 'b'));
    // slow.bin has the size of big.bin but is served at 64k a second: 10,000,000 / 65,536 is about
    // 152 seconds. Its connections therefore stay open long enough for a test to list them and
    // close them one by one.
    nginx_->Write("www/slow.bin", std::string(kBig, 's'));
    std::string why;
    ok_ = nginx_->Start("  server { listen 127.0.0.1:" + std::to_string(port_) +
                            "; root $DIR/www; location = /slow.bin { limit_rate 64k; } }",
                        {{"127.0.0.1", port_}}, why) &&
          std::system("curl --version >/dev/null 2>&1") == 0;
    why_ = why;
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!ok_) {
      if (InCI()) FAIL() << "nginx or curl cannot start: " << why_;
      GTEST_SKIP() << "peer unavailable: " << why_;
    }
  }
  // curl's body and status through the proxy at `mixed`.
  static Sh Curl(int mixed, const std::string& extra = "", const std::string& path = "/") {
    // The -w option puts a space and the status after the body, so both compare as one string: the
    // page, its line feed, then " 200". An answer without a body leaves the status alone, as in "
    // 407". With no connection at all, curl's exit status is what tells.
    return Shell("curl -s -S --max-time 10 -w ' %{http_code}' " + extra + " -x http://127.0.0.1:" +
               std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(port_) + path);
  }
  static constexpr std::size_t kBig = 10 * 1000 * 1000;
  static inline veyra::testing::Nginx* nginx_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline bool ok_ = false;
  static inline std::string why_;
};

TEST_F(WithNginx, ProfilesApplyAndTheMixedPortServes) {
  App app;
  using M = model::ActionMethod;
  const int mixed = FreePort();
  // A missing profile applies the defaults with the app's settings.
  ASSERT_TRUE(StartOnMixed(app, "none", mixed));
  EXPECT_EQ(Curl(mixed).out, "hello from nginx\n 200");
  // The push is matched by destination port, which the metadata holds as text, hence to_string.
  // nginx's port is picked at run time, so it marks this fetch.
  auto request = app.WaitPush(model::AppMessageType::request, [&](const Json& d) {
    return d["metadata"].value("destinationPort", "") == std::to_string(port_);
  });
  ASSERT_TRUE(request) << app.Out().substr(0, 3000);
  EXPECT_EQ((*request)["metadata"]["destinationIP"], Json("127.0.0.1"));

  // A group of a missing member: its parse error, and the defaults still serve.
  app.Profile("grp", "proxy-groups: [{name: G, type: select, proxies: [nope]}]\n"
                     "rules: [\"MATCH,G\"]\n");
  // updateConfig answers an empty text on success and the error otherwise. The fetch after each
  // refused profile checks that the mixed port goes on serving in spite of the error.
  EXPECT_EQ(app.Call(M::updateConfig, UpdateData("grp", mixed)),
            Json("proxy group[0]: G: 'nope' not found"));
  EXPECT_EQ(Curl(mixed).out, "hello from nginx\n 200");

  // A profile the reader refuses answers the reader's error, as validateConfig does.
  app.Profile("bad", "a: [");
  Json validate = app.Call(M::validateConfig, "a: [");
  ASSERT_TRUE(validate.is_string());
  EXPECT_NE(validate, Json(""));
  // The wording of the error is not written down here: validateConfig supplies it, and
  // updateConfig has to give the same text for the same profile.
  EXPECT_EQ(app.Call(M::updateConfig, UpdateData("bad", mixed)), validate);
  EXPECT_EQ(Curl(mixed).out, "hello from nginx\n 200");

  app.Profile("auth", "authentication: [\"u:p\"]\nrules: [\"MATCH,DIRECT\"]\n");
  EXPECT_EQ(app.Call(M::updateConfig, UpdateData("auth", mixed)), Json(""));
  auto authLog = app.WaitLog("Authentication of local server updated");
  ASSERT_TRUE(authLog);
  EXPECT_EQ((*authLog)["LogLevel"], Json("info"));
  EXPECT_EQ(Curl(mixed).out, " 407");
  EXPECT_EQ(Curl(mixed, "-U u:p").out, "hello from nginx\n 200");

  // Wrong kinds of data are answered, never fatal.
  EXPECT_EQ(app.Call(M::updateConfig, 5), Json("data must be a JSON string"));
  // The settings travel as JSON text inside a JSON string. The number 5 is not a string at all,
  // while "{" is a string whose content does not parse, so the two calls test two different
  // refusals.
  EXPECT_NE(app.Call(M::updateConfig, "{"), Json(""));
  EXPECT_EQ(app.Call(M::getProfile, Json::array()), Json(""));
  EXPECT_EQ(app.Call(M::stopListener, "", false), Json(true));
  // With the listener stopped there is no HTTP answer to compare, so curl's own exit status is
  // checked: nonzero means the fetch failed.
  EXPECT_NE(Curl(mixed).status, 0);
  EXPECT_EQ(app.Call(M::stopLog, "", false), Json(true));
}

// A profile's "ss-config" and "vmess-config" start their servers on startListener and stop
// with stopListener: Debian's ss-local and v2ray (alterId 1, as the URL form gives the user)
// fetch nginx's page through them.
TEST_F(WithNginx, ProfileServersStartWithTheListeners) {
  for (const char* bin : {"/usr/bin/ss-local", "/usr/bin/v2ray"}) {
    if (::access(bin, X_OK) != 0) {
      if (InCI()) FAIL() << bin << " is missing";
      GTEST_SKIP() << bin << " is missing";
    }
  }
  App app;
  ASSERT_TRUE(app.Accept()) << app.Err();
  using M = model::ActionMethod;
  // The WaitLog calls below look for lines the engine sends to the app, so logging is switched on
  // before any step whose log line must be seen.
  EXPECT_EQ(app.Call(M::startLog, "", false), Json(true));
  EXPECT_EQ(app.Call(M::initVorne, app.Home().string(), false), Json(true));
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const std::string ss = std::to_string(FreePort()), vm = std::to_string(FreePort());
  app.Profile("srv", "ss-config: ss://aes-128-gcm:sspass@127.0.0.1:" + ss + "\n" +
                         "vmess-config: vmess://vm:" + uuid + "@127.0.0.1:" + vm + "\n" +
                         "rules: [\"MATCH,DIRECT\"]\n");
  EXPECT_EQ(app.Call(M::updateConfig, UpdateData("srv", FreePort())), Json(""));
  EXPECT_EQ(app.Call(M::startListener, "", false), Json(true));
  // The clients start only after both lines have appeared. Without this wait they could connect
  // before the engine has opened its ports.
  ASSERT_TRUE(app.WaitLog("ShadowSocks proxy listening at: 127.0.0.1:" + ss));
  ASSERT_TRUE(app.WaitLog("Vmess proxy listening at: 127.0.0.1:" + vm));

  const fs::path dir = app.Home().parent_path();
  const auto ssIn = FreePort(), vmIn = FreePort();
  // ss-local takes SOCKS5 on ssIn and carries it to the engine's Shadowsocks port. Its cipher and
  // password must equal those in the profile's URL, or the engine cannot decrypt what it sends.
  veyra::testing::Peer ssLocal({"ss-local", "-s", "127.0.0.1", "-p", ss, "-b", "127.0.0.1", "-l",
                                std::to_string(ssIn), "-k", "sspass", "-m", "aes-128-gcm"},
                               dir / "ss-local.log");
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before v2ray reads it. The dokodemo-door inbound sends whatever reaches vmIn on to
  // nginx's fixed address, which is why viaVmess calls vmIn as if it were nginx, with no proxy
  // option.
  std::ofstream(dir / "v2ray.json")
      << R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )"
      << vmIn << R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )"
      << port_ << R"(, "network": "tcp"}}], "outbounds": [{"protocol": "vmess", "settings": )"
      << R"({"vnext": [{"address": "127.0.0.1", "port": )" << vm << R"(, "users": [{"id": ")"
      << uuid << R"(", "alterId": 1, "security": "aes-128-gcm"}]}]}}]})";
  veyra::testing::Peer v2ray({"v2ray", "-config", (dir / "v2ray.json").string()},
                             dir / "v2ray.log");
  ASSERT_TRUE(ssLocal.WaitListening(ssIn)) << ssLocal.Log();
  ASSERT_TRUE(v2ray.WaitListening(vmIn)) << v2ray.Log();
  const std::string page = "http://127.0.0.1:" + std::to_string(port_) + "/";
  auto viaSs = [&] {
    return Shell("curl -s -S --max-time 10 --socks5 127.0.0.1:" + std::to_string(ssIn) + " " +
                 page);
  };
  auto viaVmess = [&] {
    return Shell("curl -s -S --max-time 10 http://127.0.0.1:" + std::to_string(vmIn) + "/");
  };
  EXPECT_EQ(viaSs().out, "hello from nginx\n") << ssLocal.Log();
  EXPECT_EQ(viaVmess().out, "hello from nginx\n") << v2ray.Log();
  // Both fetches return the same page, so the page cannot tell which server let them in. The
  // inbound name in the request push does, and each of the two names must turn up.
  for (const char* in : {"DEFAULT-SHADOWSOCKS", "DEFAULT-VMESS"})
    EXPECT_TRUE(app.WaitPush(model::AppMessageType::request, [&](const Json& d) {
      return d["metadata"].value("inboundName", "") == in;
    })) << in;

  EXPECT_EQ(app.Call(M::stopListener, "", false), Json(true));
  // The two client programs still run and still accept connections; only the engine's side is
  // gone. The check is therefore that the page no longer arrives, not that curl fails in one
  // particular way.
  EXPECT_NE(viaSs().out, "hello from nginx\n");
  EXPECT_NE(viaVmess().out, "hello from nginx\n");
}

// VLESS and Trojan proxies of a profile carry curl from the mixed port to nginx: v2ray's VLESS
// and Trojan inbounds over tcp, tls and ws+tls, and the trojan server. The only rule sends
// everything to the proxy, so a page arrives only through it.
TEST_F(WithNginx, VlessAndTrojanProxiesCarryCurlFromTheMixedPort) {
  for (const char* bin : {"/usr/bin/v2ray", "/usr/bin/trojan"}) {
    if (::access(bin, X_OK) != 0) {
      if (InCI()) FAIL() << bin << " is missing";
      GTEST_SKIP() << bin << " is missing";
    }
  }
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811", pw = "e2e-pass";
  // tls and ws are pieces of a JSON object that are joined inside streamSettings. ws ends with a
  // comma, so it can only stand in front of tls: the ws cases use ws + tls, the plain TLS cases
  // tls alone.
  const std::string tls = R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" +
                          nginx_->CertFile() + R"(", "keyFile": ")" + nginx_->KeyFile() + R"("}]})";
  const std::string ws = R"("network": "ws", "wsSettings": {"path": "/w"}, )";
  // One way of reaching nginx: inbound is the v2ray entry without its address and port, proxy the
  // matching line of the engine's profile with $P where the port goes. The port is picked later
  // and put into both, so the two sides agree on it.
  struct Case {
    std::string name, inbound, proxy;
    int port = 0;
  };
  std::vector<Case> cases = {
      {"vless-tcp", R"("protocol": "vless", "settings": {"decryption": "none", "clients": [{"id": ")" +
                        uuid + R"("}]}, "streamSettings": {"network": "tcp"})",
       "{name: p, type: vless, server: 127.0.0.1, port: $P, uuid: " + uuid + "}"},
      {"vless-tls", R"("protocol": "vless", "settings": {"decryption": "none", "clients": [{"id": ")" +
                        uuid + R"("}]}, "streamSettings": {)" + tls + "}",
       "{name: p, type: vless, server: 127.0.0.1, port: $P, uuid: " + uuid +
           ", tls: true, skip-cert-verify: true}"},
      {"vless-ws-tls", R"("protocol": "vless", "settings": {"decryption": "none", "clients": [{"id": ")" +
                           uuid + R"("}]}, "streamSettings": {)" + ws + tls + "}",
       "{name: p, type: vless, server: 127.0.0.1, port: $P, uuid: " + uuid +
           ", tls: true, skip-cert-verify: true, network: ws, ws-opts: {path: /w}}"},
      {"trojan-tls", R"("protocol": "trojan", "settings": {"clients": [{"password": ")" + pw +
                         R"("}]}, "streamSettings": {)" + tls + "}",
       "{name: p, type: trojan, server: 127.0.0.1, port: $P, password: " + pw +
           ", skip-cert-verify: true}"},
      {"trojan-ws-tls", R"("protocol": "trojan", "settings": {"clients": [{"password": ")" + pw +
                            R"("}]}, "streamSettings": {)" + ws + tls + "}",
       "{name: p, type: trojan, server: 127.0.0.1, port: $P, password: " + pw +
           ", skip-cert-verify: true, network: ws, ws-opts: {path: /w}}"},
  };
  std::string inbounds;
  for (auto& c : cases) {
    c.port = FreePort();
    // The comma goes in front of every inbound but the first, since JSON allows none after the
    // last element.
    if (!inbounds.empty()) inbounds += ",";
    inbounds += R"({"listen": "127.0.0.1", "port": )" + std::to_string(c.port) + ", " + c.inbound + "}";
  }
  const fs::path v2conf = nginx_->Dir() / "e2e-v2ray.json";
  std::ofstream(v2conf) << R"({"log": {"loglevel": "warning"}, )"
                        // v2ray ends a connection soon after one direction has finished (2 s by
                        // default), dropping what a slow reader has not taken yet; a loaded
                        // sanitized engine can take longer than that over the big body.
                        << R"("policy": {"levels": {"0": {"uplinkOnly": 60, "downlinkOnly": 60}}}, )"
                        << R"("inbounds": [)" << inbounds
                        << R"(], "outbounds": [{"protocol": "freedom"}]})";
  veyra::testing::Peer v2ray({"/usr/bin/v2ray", "-config", v2conf.string()},
                             nginx_->Dir() / "e2e-v2ray.log");
  // One v2ray process serves all these inbounds, so every port is awaited before the first case
  // runs.
  for (const auto& c : cases) ASSERT_TRUE(v2ray.WaitListening(c.port)) << v2ray.Log();

  // The inbound is left empty because the trojan program reads a configuration of its own, written
  // below.
  Case trojan{"trojan-server", "", "{name: p, type: trojan, server: 127.0.0.1, port: $P, password: " +
                                       pw + ", skip-cert-verify: true}"};
  trojan.port = FreePort();
  const fs::path tconf = nginx_->Dir() / "e2e-trojan.json";
  std::ofstream(tconf) << R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )"
                       << trojan.port << R"(, "remote_addr": "127.0.0.1", "remote_port": )" << port_
                       << R"(, "password": [")" << pw << R"("], "log_level": 1, "ssl": {"cert": ")"
                       << nginx_->CertFile() << R"(", "key": ")" << nginx_->KeyFile() << R"("}})";
  veyra::testing::Peer trojanServer({"/usr/bin/trojan", "-c", tconf.string()},
                                    nginx_->Dir() / "e2e-trojan.log");
  ASSERT_TRUE(trojanServer.WaitListening(trojan.port)) << trojanServer.Log();
  // The case joins the list only now. Added before the loop that builds v2ray's inbounds, it would
  // have become an entry there, with an empty protocol part.
  cases.push_back(trojan);

  App app;
  ASSERT_TRUE(app.Accept()) << app.Err();
  using M = model::ActionMethod;
  EXPECT_EQ(app.Call(M::startLog, "", false), Json(true));
  EXPECT_EQ(app.Call(M::initVorne, app.Home().string(), false), Json(true));
  const int mixed = FreePort();
  bool listening = false;
  for (const auto& c : cases) {
    std::string proxy = c.proxy;
    // Two characters, "$P", give way to the port: with port 4000, "port: $P" becomes "port: 4000".
    // The text is copied first because the case itself is const.
    proxy.replace(proxy.find("$P"), 2, std::to_string(c.port));
    app.Profile(c.name, "proxies: [" + proxy + "]\nrules: [\"MATCH,p\"]\n");
    EXPECT_EQ(app.Call(M::updateConfig, UpdateData(c.name, mixed)), Json("")) << c.name;
    // One engine runs through all the cases on the same mixed port. The listener is started for
    // the first case only, so the later ones also check that it stays open while updateConfig puts
    // another proxy behind it.
    if (!listening) {
      EXPECT_EQ(app.Call(M::startListener, "", false), Json(true));
      ASSERT_TRUE(app.WaitLog("Mixed(http+socks) proxy listening at: 127.0.0.1:" +
                              std::to_string(mixed)));
      listening = true;
    }
    EXPECT_EQ(Curl(mixed).out, "hello from nginx\n 200") << c.name << "\n" << app.Err().substr(0, 2000);
    // curl prints just the number of body bytes it received, which must be 10000000. The short
    // page fits in one read; this body has to pass through the proxy in many pieces, and a
    // connection cut early shows as a smaller number.
    Sh big = Shell("curl -s -S --max-time 30 -o /dev/null -w '%{size_download}' -x http://127.0.0.1:" +
                   std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(port_) + "/big.bin");
    EXPECT_EQ(big.out, std::to_string(kBig)) << c.name;
  }
}

TEST_F(WithNginx, GetProfileMovesProviderPaths) {
  App app;
  ASSERT_TRUE(app.Accept());
  using M = model::ActionMethod;
  app.Call(M::initVorne, app.Home().string(), false);
  // A second home is ignored while initialised.
  EXPECT_EQ(app.Call(M::initVorne, "/elsewhere", false), Json(true));
  app.Profile("42",
              "rule-providers:\n"
              "  a: {type: file, behavior: domain, path: ./rules/a.yaml}\n"
              "  b: {type: file, behavior: domain, path: ../x.yaml}\n");
  Json text = app.Call(M::getProfile, "42");
  ASSERT_TRUE(text.is_string());
  // getProfile answers with the profile as JSON text inside a string, so the text is parsed once
  // more before its fields can be read.
  Json p = Json::parse(text.get<std::string>());
  const std::string home = app.Home().string();
  EXPECT_EQ(p["rule-providers"]["a"]["path"], Json(home + "/providers/42/rules/a.yaml"));
  EXPECT_EQ(p["rule-providers"]["b"]["path"], Json(home + "/providers/x.yaml"));
}

TEST_F(WithNginx, RunScriptServesAndStopsOnInterrupt) {
  fs::path dir = fs::temp_directory_path() / ("veyra-runsh-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int port = FreePort();
  // The script learns its port and the engine's path from environment variables, so the test can
  // run it on a free port with the engine under test.
  Child run({"bash", std::string(VEYRA_SOURCE_DIR) + "/scripts/run.sh"}, dir / "out", dir / "err",
            {"PORT=" + std::to_string(port), std::string("VEYRA_CORE=") + VEYRA_CORE});
  const std::string usage = "curl -x http://127.0.0.1:" + std::to_string(port) + " URL";
  // The script's output is a file: poll it briefly until the usage appears.
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The 50 ms wait on the script is also the pause between two looks at its output. If the script
  // has already ended, Wait returns a status and the loop stops at once instead of using up the
  // full time.
  while (ReadFile(dir / "out").find(usage) == std::string::npos &&
         std::chrono::steady_clock::now() < until && !run.Wait(std::chrono::milliseconds(50))) {
  }
  std::string out = ReadFile(dir / "out");
  ASSERT_NE(out.find(usage), std::string::npos) << out << ReadFile(dir / "err");
  EXPECT_NE(out.find("--socks5-hostname 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(out.find("Ctrl-C"), std::string::npos);
  EXPECT_EQ(Curl(port).out, "hello from nginx\n 200");
  ::kill(-run.Pid(), SIGINT);
  // The negative process id sends the interrupt to the whole process group, as Ctrl-C in a
  // terminal does. The script must then end with status 0, and the closed port shows that the
  // engine it started has gone too.
  EXPECT_EQ(run.Wait(), 0) << ReadFile(dir / "err");
  EXPECT_FALSE(veyra::testing::Accepts("127.0.0.1", static_cast<std::uint16_t>(port)));
  fs::remove_all(dir);
}

// The Python driver has its own copy of the app's default settings. This test keeps the two equal:
// a default changed in the model must be changed in the script as well. Parsed values are
// compared, so spacing does not matter.
TEST(Drive, SendsTheAppDefaults) {
  auto r = Shell("/usr/bin/python3 " + std::string(VEYRA_SOURCE_DIR) +
               "/scripts/drive.py --print-defaults");
  ASSERT_EQ(r.status, 0) << r.out << "\nwanted: " << model::defaultVorneConfig().toJson().dump(2);
  EXPECT_EQ(Json::parse(r.out), model::defaultVorneConfig().toJson());
}


// The home directory that getProfile moves a provider path under.
std::string ProviderHome(App& app, const fs::path& expect) {
  // The result is "ok" when the path lies under the expected home, an empty text when no profile
  // came back, and otherwise the path itself, so a failed comparison prints where the provider
  // really went.
  Json text = app.Call(model::ActionMethod::getProfile, "42");
  if (!text.is_string() || text == Json("")) return "";
  std::string path = Json::parse(text.get<std::string>())["rule-providers"]["a"]["path"];
  return path == (expect / "providers/42/a.yaml").string() ? "ok" : path;
}

TEST(Actions, InitAndShutdown) {
  App app;
  ASSERT_TRUE(app.Accept()) << app.Err();
  using M = model::ActionMethod;
  EXPECT_EQ(app.Call(M::getIsInit, "", true), Json(false));
  // Letter case counts: another name gets its default value.
  app.SendRaw(R"({"id":"c","method":"GetIsInit","data":"","default-value":"dv"})" "\n");
  EXPECT_EQ(app.Reader().Next(), R"({"id":"c","method":"GetIsInit","data":"dv"})");
  EXPECT_EQ(app.Call(M::startLog, "", false), Json(true));
  EXPECT_EQ(app.Call(M::initVorne, app.Home().string(), false), Json(true));
  EXPECT_EQ(app.Call(M::getIsInit, ""), Json(true));
  const std::string profile = "rule-providers: {a: {type: file, behavior: domain, path: a.yaml}}\n";
  app.Profile("42", profile);
  // The second home holds the same profile under the same id. getProfile could succeed from either
  // one, and only the provider path in its answer tells which home the engine uses.
  const fs::path other = app.Home().parent_path() / "other";
  fs::create_directories(other / "profiles");
  std::ofstream(other / "profiles" / "42.yaml") << profile;
  EXPECT_EQ(app.Call(M::initVorne, other.string(), false), Json(true));
  // The second initVorne was answered with true but changed nothing: the path still lies under the
  // first home.
  EXPECT_EQ(ProviderHome(app, app.Home()), "ok");

  const int mixed = FreePort();
  EXPECT_EQ(app.Call(M::updateConfig, UpdateData("none", mixed)), Json(""));
  EXPECT_EQ(app.Call(M::startListener, "", false), Json(true));
  ASSERT_TRUE(app.WaitLog("Mixed(http+socks) proxy listening at: 127.0.0.1:" +
                          std::to_string(mixed)));
  EXPECT_TRUE(veyra::testing::Accepts("127.0.0.1", static_cast<std::uint16_t>(mixed)));
  EXPECT_EQ(app.Call(M::shutdown, "", false), Json(true));
  EXPECT_TRUE(app.WaitLog("Ravlin shutting down"));
  // The reply and the log line only say that the engine is shutting down; a connection attempt
  // checks that the port is really closed. The process itself lives on and answers the calls that
  // follow.
  EXPECT_FALSE(veyra::testing::Accepts("127.0.0.1", static_cast<std::uint16_t>(mixed)));
  EXPECT_EQ(app.Call(M::getIsInit, "", true), Json(false));
  // After the shutdown the next home directory takes effect.
  EXPECT_EQ(app.Call(M::initVorne, other.string(), false), Json(true));
  EXPECT_EQ(ProviderHome(app, other), "ok");
  EXPECT_EQ(app.Call(M::forceGc, "", false), Json(true));
  EXPECT_TRUE(app.WaitLog("[APP] request force GC"));
}

TEST(Actions, GroupsDelaysProvidersAndGeo) {
  App app;
  ASSERT_TRUE(app.Accept()) << app.Err();
  using M = model::ActionMethod;
  app.Call(M::initVorne, app.Home().string(), false);
  // Before any listing the cache knows no provider.
  EXPECT_EQ(app.Call(M::getExternalProvider, "p"), Json(""));
  EXPECT_EQ(app.Call(M::updateExternalProvider, "p"), Json("external provider is not exist"));
  const Json noProvider = Json(R"({"providerName":"p","data":"proxies: []"})");
  EXPECT_EQ(app.Call(M::sideLoadExternalProvider, noProvider),
            Json("external provider is not exist"));

  app.Profile("g",
              "proxy-providers:\n"
              "  p: {type: file, path: p.yaml}\n"
              "rule-providers:\n"
              "  r: {type: file, behavior: domain, path: r.yaml}\n"
              "proxy-groups: [{name: G, type: select, proxies: [DIRECT, REJECT]}]\n"
              // A closed local port: the download fails without leaving the machine.
              "geox-url: {mmdb: 'http://127.0.0.1:9/x.mmdb'}\n"
              "rules: [\"MATCH,G\"]\n");
  // The profile gives the bare names p.yaml and r.yaml, which are looked up under providers/g,
  // after the profile's id. The files are written before the apply so that the providers find them
  // when they load.
  fs::create_directories(app.Home() / "providers" / "g");
  std::ofstream(app.Home() / "providers" / "g" / "p.yaml")
      << "proxies:\n  - {name: d1, type: direct}\n  - {name: d2, type: direct}\n";
  std::ofstream(app.Home() / "providers" / "g" / "r.yaml") << "payload:\n  - a.example\n  - b.example\n";
  EXPECT_EQ(app.Call(M::updateConfig,
                     UpdateData("g", FreePort(), std::string(model::kDefaultTestUrl))),
            Json(""));
  // The provider loads after the apply.
  for (const char* name : {"p", "r"})
    ASSERT_TRUE(app.WaitPush(model::AppMessageType::loaded, [&](const Json& d) { return d == name; }))
        << name;

  // A changeProxy request and the answer it must get. The rows run in order on one engine: the
  // first chooses REJECT, the rest are refused for different reasons and must leave that choice
  // alone, which the check of "now" after the loop depends on.
  struct Change {
    Json data;
    Json answer;
  };
  const std::vector<Change> changes = {
      {R"({"group-name":"G","proxy-name":"REJECT"})", ""},
      {R"({"group-name":"G","proxy-name":"nope"})", "proxy not exist"},
      {R"({"group-name":"DIRECT","proxy-name":"REJECT"})", "Group is not selectable"},
      {R"({"group-name":"zzz","proxy-name":"REJECT"})", "Not found group"},
      {R"({"group-name":5})", "json: \"group-name\" is not a text"},
      {Json::array(), "data must be a JSON string"},
  };
  for (const auto& c : changes) EXPECT_EQ(app.Call(M::changeProxy, c.data), c.answer) << c.data;
  // Reads the proxies anew on each call, because the reply is a snapshot that a later changeProxy
  // does not alter. An answer that is not text becomes null.
  auto proxies = [&] {
    Json text = app.Call(M::getProxies, "");
    return text.is_string() ? Json::parse(text.get<std::string>()) : Json();
  };
  Json all = proxies();
  EXPECT_EQ(all["G"]["now"], Json("REJECT"));
  EXPECT_TRUE(all.contains("d1") && all.contains("DIRECT")) << all.dump();
  // The empty name clears the choice: the group takes its first member again.
  EXPECT_EQ(app.Call(M::changeProxy, R"({"group-name":"G","proxy-name":""})"), Json(""));
  EXPECT_EQ(proxies()["G"]["now"], Json("DIRECT"));

  // With a timeout of zero the test ends in -1, the value for a failed one, so the result does not
  // depend on whether the machine can reach the test address.
  Json delay = app.Call(M::asyncTestDelay, R"({"proxy-name":"DIRECT","timeout":0})");
  ASSERT_TRUE(delay.is_string());
  EXPECT_EQ(Json::parse(delay.get<std::string>()),
            Json::parse(R"({"url":"https://www.gstatic.com/generate_204","name":"DIRECT","value":-1})"));
  // For a proxy that exists, the result comes twice: as the reply to the call and as a delay push.
  // For the unknown name x, further down, there is a reply with an empty url but no push.
  auto pushed = app.WaitPush(model::AppMessageType::delay,
                             [](const Json& d) { return d.value("name", "") == "DIRECT"; });
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["value"], Json(-1));
  EXPECT_EQ(app.Call(M::asyncTestDelay, R"({"proxy-name":"x","timeout":1000})"),
            Json(R"({"url":"","name":"x","value":-1})"));
  EXPECT_EQ(app.Call(M::asyncTestDelay, "{"), Json(""));
  EXPECT_FALSE(app.SeenPush(model::AppMessageType::delay,
                            [](const Json& d) { return d.value("name", "") == "x"; }));

  Json list = app.Call(M::getExternalProviders, "");
  ASSERT_TRUE(list.is_string());
  Json providers = Json::parse(list.get<std::string>());
  // The size is asserted before the list is indexed. The proxy provider p stands at 0 and the rule
  // provider r at 1.
  ASSERT_EQ(providers.size(), 2u) << providers.dump();
  const Json& r = providers[1];
  EXPECT_EQ(r["name"], Json("r"));
  EXPECT_EQ(r["type"], Json("Rule"));
  EXPECT_EQ(r["vehicle-type"], Json("File"));
  EXPECT_EQ(r["count"], Json(2));
  EXPECT_EQ(r["path"], Json((app.Home() / "providers/g/r.yaml").string()));
  // This text is the zero time of year 1, which would mean that no update had been recorded. The
  // real time differs from run to run, so only the zero time is ruled out.
  EXPECT_NE(r["update-at"], Json("0001-01-01T00:00:00Z"));
  EXPECT_TRUE(r["subscription-info"].is_null());
  // Side loading hands the provider its content in the call itself. The file on disk lists two
  // entries and this text three, so the count of 3 read back below can only come from the text.
  EXPECT_EQ(app.Call(M::sideLoadExternalProvider,
                     R"({"providerName":"r","data":"payload:\n  - a.example\n  - b.example\n  - c.example\n"})"),
            Json(""));
  Json rAfter = app.Call(M::getExternalProvider, "r");
  ASSERT_TRUE(rAfter.is_string());
  EXPECT_EQ(Json::parse(rAfter.get<std::string>())["count"], Json(3));
  // p still refers to the list fetched before any side load. That is why its count is 2 here,
  // while later counts are read from a new answer.
  const Json& p = providers[0];
  EXPECT_EQ(p["name"], Json("p"));
  EXPECT_EQ(p["type"], Json("Proxy"));
  EXPECT_EQ(p["vehicle-type"], Json("File"));
  EXPECT_EQ(p["count"], Json(2));
  EXPECT_EQ(p["path"], Json((app.Home() / "providers/g/p.yaml").string()));
  EXPECT_TRUE(p["update-at"].is_string());
  EXPECT_TRUE(p["subscription-info"].is_null());
  // The keys are collected in the order in which the answer holds them, so the comparison fixes
  // the order of the fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicle-type", "count", "path",
                                            "update-at", "subscription-info"}));
  // The request is built as an object and dumped. The YAML text contains line feeds, and dump
  // writes them as escapes, which makes the result valid JSON text.
  Json three = Json(Json{{"providerName", "p"},
                         {"data", "proxies:\n  - {name: d1, type: direct}\n"
                                  "  - {name: d2, type: direct}\n  - {name: d3, type: direct}\n"}}
                        .dump());
  EXPECT_EQ(app.Call(M::sideLoadExternalProvider, three), Json(""));
  Json one = app.Call(M::getExternalProvider, "p");
  ASSERT_TRUE(one.is_string());
  EXPECT_EQ(Json::parse(one.get<std::string>())["count"], Json(3));
  // This text is valid YAML without the list a proxy provider needs, so the error names the
  // missing field instead of reporting a syntax error.
  EXPECT_EQ(app.Call(M::sideLoadExternalProvider, R"({"providerName":"p","data":"x: 1"})"),
            Json("file must have a `proxies` field"));
  EXPECT_EQ(app.Call(M::updateExternalProvider, "p"), Json(""));

  EXPECT_EQ(app.Call(M::closeConnection, "nope", true), Json(false));
  // An id that belongs to no connection and data of the wrong kind give the same answer, false.
  EXPECT_EQ(app.Call(M::closeConnection, 5, true), Json(false));
  EXPECT_EQ(app.Call(M::updateGeoData, R"({"geo-type":"geoip","geo-name":"x.dat"})"), Json(""));
  EXPECT_EQ(app.Call(M::updateGeoData, R"({"geo-type":"MMDB","geo-name":"/etc/x"})"),
            Json("path is not subpath of home directory: /etc/x"));
  Json mmdb = app.Call(M::updateGeoData, R"({"geo-type":"MMDB","geo-name":"x.mmdb"})");
  ASSERT_TRUE(mmdb.is_string());
  // rfind with position 0 can only match at the very start, so this is a prefix test. What follows
  // the prefix describes why the connection failed and is left open.
  EXPECT_EQ(mmdb.get<std::string>().rfind("can't download MMDB database file: ", 0), 0u) << mmdb;
  EXPECT_EQ(app.Call(M::updateGeoData, "{"), Json("json: the data is not a JSON text"));
  // Neither the geoip request, which was answered with an empty text, nor the failed download may
  // leave a file in the home directory.
  EXPECT_FALSE(fs::exists(app.Home() / "x.dat"));
  EXPECT_FALSE(fs::exists(app.Home() / "x.mmdb"));
  // No country database: the empty text, and the engine answers on, twice.
  EXPECT_EQ(app.Call(M::getCountryCode, "1.2.3.4"), Json(""));
  EXPECT_EQ(app.Call(M::getCountryCode, "1.2.3.4"), Json(""));
  EXPECT_EQ(app.Call(M::getCountryCode, "not an address"), Json(""));
  // A database that arrives later is opened by the next lookup.
  namespace w = veyra::testing::mmdbw;
  w::Writer db("Nimb-geoip0");
  // The database holds a single /24 network whose value is the country code. An address inside it
  // gives "cn", also when written as an IPv4-mapped IPv6 address, and one outside it gives the
  // empty text.
  db.Insert(w::V4(1, 2, 3, 0), 24, w::Str("cn"));
  std::ofstream(app.Home() / "geoip.nimbdb", std::ios::binary) << db.Bytes();
  EXPECT_EQ(app.Call(M::getCountryCode, "1.2.3.4"), Json("cn"));
  EXPECT_EQ(app.Call(M::getCountryCode, "::ffff:1.2.3.4"), Json("cn"));
  EXPECT_EQ(app.Call(M::getCountryCode, "8.8.8.8"), Json(""));
  Json memory = app.Call(M::getMemory, "");
  ASSERT_TRUE(memory.is_string());
  const std::string m = memory.get<std::string>();
  // The figure changes from run to run, so only its form is checked: a decimal number in text, not
  // empty and not zero.
  EXPECT_TRUE(!m.empty() && m.find_first_not_of("0123456789") == std::string::npos && m != "0")
      << m;
  EXPECT_EQ(app.Call(M::getIsInit, ""), Json(true));
}

// curl through the mixed port in a process of its own.
std::unique_ptr<Child> CurlChild(int mixed, std::uint16_t port, const std::string& path,
                                 const fs::path& dir, int n) {
  // A curl that runs beside the test lets it see which transfer ends and when; Shell returns a
  // finished result instead. The number n keeps the output files of several curls apart.
  return std::make_unique<Child>(
      std::vector<std::string>{"curl", "-s", "-o", "/dev/null", "-x",
                               "http://127.0.0.1:" + std::to_string(mixed),
                               "http://127.0.0.1:" + std::to_string(port) + path},
      dir / ("curl" + std::to_string(n) + ".out"), dir / ("curl" + std::to_string(n) + ".err"));
}

TEST_F(WithNginx, TrafficAndConnections) {
  App app;
  ASSERT_TRUE(app.Accept()) << app.Err();
  using M = model::ActionMethod;
  app.Call(M::initVorne, app.Home().string(), false);
  app.Call(M::startLog, "", false);
  const int mixed = FreePort();
  EXPECT_EQ(app.Call(M::updateConfig, UpdateData("none", mixed)), Json(""));
  EXPECT_EQ(app.Call(M::startListener, "", false), Json(true));
  ASSERT_TRUE(app.WaitLog("Mixed(http+socks) proxy listening at: 127.0.0.1:" +
                          std::to_string(mixed)));
  auto traffic = [&](M method) {
    Json t = app.Call(method, "");
    return t.is_string() ? Json::parse(t.get<std::string>()) : Json();
  };
  EXPECT_EQ(Curl(mixed, "-o /dev/null", "/big.bin").out, " 200");
  // The total may exceed the ten million bytes of the body, since the response head can count as
  // well, so a lower bound is checked and not an exact number.
  EXPECT_GE(traffic(M::getTotalTraffic)["down"].get<std::int64_t>(), 10'000'000);
  // The per-second figure of the second that held the download, within two ticks.
  bool rate = false;
  // The rate falls back to zero once the second with the download has passed, so a single question
  // could come too early or too late. The loop asks again until it sees a positive value or 2.5
  // seconds are over.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
       !rate && std::chrono::steady_clock::now() < until;)
    rate = traffic(M::getTraffic)["down"].get<std::int64_t>() > 0;
  EXPECT_TRUE(rate);

  // The reset comes before the switch and the second download. Otherwise the total would still
  // hold the first ten million bytes and could not be compared with zero.
  EXPECT_EQ(app.Call(M::resetTraffic, "", false), Json(true));
  EXPECT_EQ(app.Call(M::setState, R"({"only-statistics-proxy":true})", false), Json(true));
  EXPECT_EQ(app.Call(M::setState, "{", false), Json(true));  // ignored
  EXPECT_EQ(Curl(mixed, "-o /dev/null", "/big.bin").out, " 200");
  // The second download went out through DIRECT, which is not counted while only proxy traffic is.
  // Both figures stay at zero after ten million bytes, which also shows that the malformed
  // setState left the setting as it was.
  EXPECT_EQ(traffic(M::getTotalTraffic), Json::parse(R"({"up":0,"down":0})"));
  EXPECT_EQ(traffic(M::getTraffic), Json::parse(R"({"up":0,"down":0})"));
  EXPECT_EQ(app.Call(M::setState, R"({"only-statistics-proxy":false})", false), Json(true));

  const fs::path dir = app.Home().parent_path();
  std::vector<std::unique_ptr<Child>> curls;
  // Earlier fetches went to the same nginx port. Without this, their request pushes would match
  // the waits below, and the test could go on before the new curls have connected.
  app.ClearPushes();
  for (int i = 0; i < 3; ++i) curls.push_back(CurlChild(mixed, port_, "/slow.bin", dir, i));
  for (int i = 0; i < 3; ++i) {
    auto r = app.WaitPush(model::AppMessageType::request, [&](const Json& d) {
      return d["metadata"].value("destinationPort", "") == std::to_string(port_);
    });
    ASSERT_TRUE(r);
  }
  // The hook runs just before the connection joins the table: ask again until it is there.
  Json snap;
  // getConnections is asked until three connections are listed or the time is up. The assertion
  // after the loop then reports the last answer if some are still missing.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until;) {
    snap = Json::parse(app.Call(M::getConnections, "").get<std::string>());
    if (snap["connections"].size() >= 3) break;
  }
  ASSERT_EQ(snap["connections"].size(), 3u) << snap.dump();
  for (const auto& c : snap["connections"]) EXPECT_EQ(c["chains"], Json::parse(R"(["DIRECT"])"));
  EXPECT_TRUE(snap.contains("downloadTotal") && snap.contains("uploadTotal") &&
              snap.contains("memory"));
  const std::string first = snap["connections"][0]["id"];
  EXPECT_EQ(app.Call(M::closeConnection, first, false), Json(true));
  // Exactly one curl ends.
  int ended = -1;
  // Each child is given 20 ms in turn, so a pass in which none has ended takes about 60 ms. The
  // index of the one that ended is kept, because the order in the table does not say which curl
  // owns the closed connection.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       ended < 0 && std::chrono::steady_clock::now() < until;)
    for (int i = 0; i < 3; ++i)
      if (curls[i]->Wait(std::chrono::milliseconds(20))) ended = i;
  ASSERT_GE(ended, 0);
  // A wait of zero only asks whether the child has ended by now. The other two must still be
  // loading, and at the rate of slow.bin they cannot have finished on their own.
  for (int i = 0; i < 3; ++i)
    if (i != ended) EXPECT_FALSE(curls[i]->Wait(std::chrono::milliseconds(0)));
  // The id left the table with its connection, so closing it a second time finds nothing and
  // answers false.
  EXPECT_EQ(app.Call(M::closeConnection, first, false), Json(false));
  EXPECT_EQ(app.Call(M::closeConnections, "", false), Json(true));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(curls[i]->Wait()) << i;
  Json after = Json::parse(app.Call(M::getConnections, "").get<std::string>());
  // An empty table may appear as null or as an empty list, and both are accepted.
  EXPECT_TRUE(after["connections"].is_null() || after["connections"].empty()) << after.dump();
}

// Fresh SOCKS5 UDP associations on the mixed port, one after another, each from a loopback
// address of its own (so no other association covers it) and each sending its datagram the
// moment the reply has arrived: every datagram comes back from the echo behind the engine.
TEST(SocksUdp, TheFirstDatagramOfEveryAssociationIsEchoed) {
  veyra::testing::Echo echo;
  // The echo's port goes into the header of every datagram below, so it is read back from the
  // socket once, before the loop.
  const std::uint16_t echoPort = veyra::testing::BoundPort(echo.udp);
  App app;
  const int mixed = FreePort();
  app.Profile("udp", "rules: [\"MATCH,DIRECT\"]\n");
  ASSERT_TRUE(StartOnMixed(app, "udp", mixed));
  EXPECT_EQ(app.Call(model::ActionMethod::stopLog, "", false), Json(true));

  auto addr = [](const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  };
  const sockaddr_in proxy = addr("127.0.0.1", static_cast<std::uint16_t>(mixed));
  // Moves exactly n bytes in one direction. TCP may pass on fewer per call, so off advances until
  // all are through; a closed connection, an error or the 3 second receive timeout gives false.
  // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising a signal
  // that would end the test.
  auto io = [](int fd, bool send, char* buf, std::size_t n) {
    for (std::size_t off = 0; off < n;) {
      ssize_t r = send ? ::send(fd, buf + off, n - off, MSG_NOSIGNAL) : ::recv(fd, buf + off, n - off, 0);
      if (r <= 0) return false;
      off += static_cast<std::size_t>(r);
    }
    return true;
  };
  constexpr int kSessions = 1000;
  int lost = 0;
  std::string lostAt;
  // A lost datagram costs the full receive timeout of 3 seconds, so the loop gives up after three
  // of them instead of waiting through up to a thousand.
  for (int i = 0; i < kSessions && lost < 3; ++i) {
    // Every session gets its own loopback address: i = 0 ends in 0.1, i = 249 in 0.250, i = 250 in
    // 1.1 and i = 999 in 3.250. Adding 1 keeps the last part from being 0.
    const std::string ip =
        "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    // Port 0 lets the kernel choose. Both sockets are bound to this address, so the control
    // connection and the datagrams reach the engine from the same source.
    const sockaddr_in self = addr(ip, 0);
    timeval tv{3, 0};
    int t = ::socket(AF_INET, SOCK_STREAM, 0), u = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::setsockopt(t, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::bind(t, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0) << ip;
    ASSERT_EQ(::bind(u, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0) << ip;
    ASSERT_EQ(::connect(t, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy), 0) << ip;
    // The UDP port exists only after the bind, and the association request has to name it.
    const std::uint16_t uport = veyra::testing::BoundPort(u);
    // The SOCKS5 greeting: version 5, one method offered, and that method is 0, no authentication.
    // The server answers with two bytes, its version and the method it chose.
    char hello[] = {5, 1, 0}, choice[2];
    // Version 5, command 3 for a UDP association, a reserved zero, address type 1 for IPv4, then
    // the address and port the datagrams will come from, high byte first: port 40000 is 0x9C40 and
    // goes out as 156 and 64.
    char associate[] = {5, 3, 0, 1, 127, 1, static_cast<char>(i / 250),
                        static_cast<char>(i % 250 + 1), static_cast<char>(uport >> 8),
                        static_cast<char>(uport & 0xff)};
    // A reply with an IPv4 address has ten bytes: version, status, reserved, address type, four of
    // address and two of port. All ten are read; the status, at index 1, is 0 on success.
    char reply[10];
    ASSERT_TRUE(io(t, true, hello, sizeof hello) && io(t, false, choice, sizeof choice) &&
                io(t, true, associate, sizeof associate) && io(t, false, reply, sizeof reply))
        << ip;
    ASSERT_EQ(reply[1], 0) << ip;
    const std::string payload = "datagram " + std::to_string(i);
    // The header of a SOCKS5 datagram: two reserved bytes, fragment number 0, address type 1, then
    // the target's address and port, ten bytes in all. The list form keeps the zero bytes; built
    // from a C string, the text would end at the first one.
    std::string d = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(echoPort >> 8),
                     static_cast<char>(echoPort & 0xff)};
    // The payload carries the session number, so a late datagram of another session is not taken
    // for this one. It is sent to the mixed port itself, and the port in the reply is not used.
    d += payload;
    ::sendto(u, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy);
    char back[256];
    ssize_t n = ::recv(u, back, sizeof back, 0);
    // The answer carries a header of the same ten bytes, so its length must equal what was sent
    // and the payload starts at index 10. The length is compared first: after a timeout n is -1
    // and the buffer is not looked at.
    if (n != static_cast<ssize_t>(d.size()) || std::string(back + 10, payload.size()) != payload) {
      ++lost;
      lostAt += " " + std::to_string(i);
    }
    ::close(u);
    ::close(t);
  }
  EXPECT_EQ(lost, 0) << "sessions without an echo:" << lostAt;
}

// Command output ends in a line feed. It is cut off so that a key can be put into a command line
// or a profile and an answer compared exactly: "abc \n" becomes "abc".
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A WireGuard proxy in the real engine against wireguard-go: curl through the mixed port to
// nginx behind it over both families, and dig through a UDP port forward to its dnsmasq.
TEST(WireGuard, MixedPortAndUdpTunnel) {
  if (!veyra::testing::WireguardGoPeer::Available() || Shell("command -v dig").status != 0) {
    if (InCI()) FAIL() << "needs root, /dev/net/tun, wireguard-go, wg, dnsmasq, nginx, dig";
    GTEST_SKIP() << "needs root, /dev/net/tun, wireguard-go, wg, dnsmasq, nginx, dig";
  }
  // Both key pairs are made anew for each run. Either side is given its own private key and the
  // other's public key: the peer gets peerPriv and enginePub, the profile enginePriv and peerPub.
  const std::string enginePriv = Trimmed(Shell("wg genkey").out);
  const std::string enginePub = Trimmed(Shell("echo " + enginePriv + " | wg pubkey").out);
  const std::string peerPriv = Trimmed(Shell("wg genkey").out);
  const std::string peerPub = Trimmed(Shell("echo " + peerPriv + " | wg pubkey").out);
  veyra::testing::WireguardGoPeer peer("e");
  ASSERT_EQ(peer.Start(peerPriv, enginePub), "");
  std::string body(100 << 20, '\0');
  // The fixed seed gives the same 100 MiB in every run. Random bytes show a part that was lost,
  // repeated or swapped, which a body of one repeated byte would hide.
  std::mt19937 rng(52);
  for (auto& c : body) c = static_cast<char>(rng());
  { std::ofstream(peer.Www() / "blob", std::ios::binary) << body; }

  App app;
  ASSERT_TRUE(app.Accept()) << app.Err();
  using M = model::ActionMethod;
  EXPECT_EQ(app.Call(M::startLog, "", false), Json(true));
  EXPECT_EQ(app.Call(M::initVorne, app.Home().string(), false), Json(true));
  const int mixed = FreePort(), dns = FreePort();
  // The proxy's two addresses are the engine's own inside the tunnel. The tunnels entry listens
  // for datagrams on the local port dns and sends them through the proxy to port 53 of the peer,
  // so dig needs no proxy support.
  app.Profile("wg", "proxies:\n"
                    "- {name: wg, type: wireguard, server: 127.0.0.1, port: " + peer.Port() +
                    ", ip: 10.7.0.2, ipv6: 'fd07::2', private-key: '" + enginePriv +
                    "', public-key: '" + peerPub + "', udp: true}\n"
                    "tunnels: [{network: [udp], address: '127.0.0.1:" + std::to_string(dns) +
                    "', target: '10.7.0.1:53', proxy: wg}]\n"
                    "rules: [\"MATCH,wg\"]\n");
  EXPECT_EQ(app.Call(M::updateConfig, UpdateData("wg", mixed)), Json(""));
  EXPECT_EQ(app.Call(M::startListener, "", false), Json(true));
  ASSERT_TRUE(app.WaitLog("Mixed(http+socks) proxy listening at: 127.0.0.1:" +
                          std::to_string(mixed)));

  const fs::path got = peer.Dir() / "got";
  for (const char* url : {"http://10.7.0.1/blob", "http://[fd07::1]/blob"}) {
    // The file of the first fetch is removed, so a second fetch that writes nothing cannot pass
    // with the old bytes.
    fs::remove(got);
    Sh r = Shell("curl -s -S --max-time 200 -o " + got.string() + " -w '%{http_code}' -x http://127.0.0.1:" +
                 std::to_string(mixed) + " " + url);
    EXPECT_EQ(r.out, "200") << url << "\n" << app.Err().substr(0, 3000);
    std::ifstream f(got, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(bytes.size(), body.size()) << url;
    // Compared as a truth value, because EXPECT_EQ would print both bodies of 100 MiB on a
    // failure. The sizes are compared separately to give a readable message.
    EXPECT_TRUE(bytes == body) << url;
  }

  // Only the part of the log written after this point is searched, so an earlier query cannot
  // satisfy the check.
  const std::size_t before = peer.DnsmasqLog().size();
  Sh dig = Shell("dig +short +time=2 +tries=5 -p " + std::to_string(dns) + " @127.0.0.1 wg.test");
  EXPECT_EQ(Trimmed(dig.out), "10.7.0.1");
  const std::string log = peer.DnsmasqLog().substr(before);
  // dnsmasq logs the sender of each query. It has to be the engine's address inside the tunnel,
  // which shows that the query came through WireGuard and not straight from the host.
  EXPECT_NE(log.find("query[A] wg.test from 10.7.0.2"), std::string::npos) << log;
}

// A TCP forwarder from a port of its own to `to`, counting the connections it accepted.
class CountingForwarder {
 public:
  explicit CountingForwarder(std::uint16_t to) : to_(to) {
    listen_ = LoopbackTcp(port_);
    ::listen(listen_, 64);
    // The thread starts last, when the socket is listening and all members are built, because
    // AcceptLoop uses them at once.
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. Shutting down the listening socket makes the blocked accept fail and ends
  // the loop, so after the join no thread or descriptor can be added. Shutting down the relayed
  // sockets then wakes the relays that are blocked in read. Descriptors are closed only after
  // every relay has been joined: closed earlier, a number could be given to a new file while a
  // relay still uses it.
  ~CountingForwarder() {
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  std::uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  // Runs on its own thread until accept fails, which the destructor brings about. Each client gets
  // a second socket to the target and two relays, one for each direction.
  void AcceptLoop() {
    for (;;) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      int up = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(to_);
      // Counted before the connection to the target is tried, so a client whose onward connection
      // fails is counted too.
      ++accepted_;
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      fds_.push_back(up);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::shutdown(c, SHUT_RDWR);
        // Both descriptors are already in fds_, so the destructor closes them. Here the client is
        // only shut down, which tells it at once that nothing will come.
        continue;
      }
      // Both descriptors are captured by value, since the variables end with this pass of the loop
      // while the relays run on.
      relays_.emplace_back([c, up] { Pump(c, up); });
      relays_.emplace_back([c, up] { Pump(up, c); });
    }
  }
  // Copies one direction until the sender has finished or an error occurs. A send may take only
  // part of what was read, so the inner loop repeats from off. At the end only the writing half of
  // the target is shut: it sees the end of the data, while the other direction can still carry an
  // answer.
  static void Pump(int from, int to) {
    char buf[65536];
    for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;)
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t to_, port_ = 0;
  int listen_ = -1;
  // Atomic because the test reads the count while the accepting thread raises it.
  std::atomic<int> accepted_{0};
  std::thread accept_;
  // Guards fds_ between the accepting thread and the destructor.
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
};

// Engine to engine: B's anytls proxy through a counting forwarder to A's named anytls listener
// (an openssl-made pair, pinned by B), curl to nginx and dig to dnsmasq through B.
TEST_F(WithNginx, AnyTLSEngineToEngine) {
  veyra::testing::Dnsmasq dns({"/anytls.test/10.1.2.3"});
  if (!dns.Start() || Shell("command -v dig && command -v openssl").status != 0)
    PEER_UNAVAILABLE("needs dnsmasq, dig and openssl: " + dns.Why());
  App a, b;
  ASSERT_TRUE(a.Accept()) << a.Err();
  ASSERT_TRUE(b.Accept()) << b.Err();
  using M = model::ActionMethod;
  for (App* app : {&a, &b}) {
    EXPECT_EQ(app->Call(M::startLog, "", false), Json(true));
    EXPECT_EQ(app->Call(M::initVorne, app->Home().string(), false), Json(true));
  }
  const fs::path cert = a.Home() / "at.crt", key = a.Home() / "at.key";
  ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=anytls.test "
                  "-keyout " +
                  key.string() + " -out " + cert.string())
                .status,
            0);
  // openssl prints a label, an equals sign and the fingerprint. What follows the sign is kept and
  // its line end removed, so the text can stand inside quotes in B's profile.
  std::string pin = Shell("openssl x509 -noout -fingerprint -sha256 -in " + cert.string()).out;
  pin = pin.substr(pin.find('=') + 1);
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == ' ')) pin.pop_back();

  const int p = FreePort();
  a.Profile("a", "listeners: [{name: at, type: anytls, listen: 127.0.0.1, port: " +
                     std::to_string(p) + ", users: {u: pw}, certificate: '" + cert.string() +
                     "', private-key: '" + key.string() + "'}]\nrules: [\"MATCH,DIRECT\"]\n");
  EXPECT_EQ(a.Call(M::updateConfig, UpdateData("a", FreePort())), Json(""));
  EXPECT_EQ(a.Call(M::startListener, "", false), Json(true));
  ASSERT_TRUE(a.WaitLog("AnyTLS[at] proxy listening at: 127.0.0.1:" + std::to_string(p)))
      << a.Out().substr(0, 3000);

  // B's proxy points at the forwarder's port and not at A's listener, so every TCP connection B
  // opens towards A is counted. This is how the test tells reused sessions from new ones.
  CountingForwarder f(static_cast<std::uint16_t>(p));
  const int mixed = FreePort(), t = veyra::testing::FreeUdpTcpPort();
  // The password is the only part that varies, so the wrong-password profile at the end differs
  // from the working one in nothing else.
  auto profileB = [&](const std::string& password) {
    return "proxies: [{name: a, type: anytls, server: 127.0.0.1, port: " +
           std::to_string(f.Port()) + ", password: " + password + ", fingerprint: '" + pin +
           "', udp: true}]\ntunnels: [\"udp,127.0.0.1:" + std::to_string(t) + "," + dns.Addr() +
           ",a\"]\nrules: [\"MATCH,a\"]\n";
  };
  b.Profile("b", profileB("pw"));
  EXPECT_EQ(b.Call(M::updateConfig, UpdateData("b", mixed)), Json(""));
  EXPECT_EQ(b.Call(M::startListener, "", false), Json(true));
  ASSERT_TRUE(
      b.WaitLog("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixed)));

  std::string body(1 << 20, '\0');
  std::mt19937 rng(50);
  for (auto& c : body) c = static_cast<char>(rng());
  nginx_->Write("www/anytls.bin", body);
  const fs::path dir = b.Home().parent_path();
  // 20 curls at once, each compared byte for byte; B's connections are gone before the next.
  auto round = [&](int n) {
    // Every curl is sent to the background with "&", and the final "wait" holds the shell until
    // the last one has ended, so the 20 run side by side. With -s -S they print errors only, so an
    // empty output means that none failed.
    std::string cmd;
    for (int i = 0; i < 20; ++i)
      cmd += "curl -s -S --max-time 60 -o " +
             (dir / ("r" + std::to_string(n) + "_" + std::to_string(i))).string() +
             " -x http://127.0.0.1:" + std::to_string(mixed) +
             " http://127.0.0.1:" + std::to_string(port_) + "/anytls.bin & ";
    Sh r = Shell(cmd + "wait");
    EXPECT_EQ(r.out, "") << b.Err().substr(0, 3000);
    for (int i = 0; i < 20; ++i) {
      std::ifstream in(dir / ("r" + std::to_string(n) + "_" + std::to_string(i)), std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), {});
      EXPECT_TRUE(got == body) << "round " << n << " curl " << i << ": " << got.size();
    }
    Json snap;
    // The round is over only when B lists no connection any more. A session still in use could not
    // carry a request of the next round, and the count of new connections would rise for that
    // reason alone.
    for (auto until = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < until;) {
      snap = Json::parse(b.Call(M::getConnections, "").get<std::string>());
      if (snap["connections"].is_null() || snap["connections"].empty()) break;
    }
    EXPECT_TRUE(snap["connections"].is_null() || snap["connections"].empty()) << snap.dump();
  };
  round(1);
  // How many connections the first round opens depends on timing, since a request that starts late
  // may find a session already free. If it opened 17, the second round may open 3 more and no
  // others.
  const int opened = f.Accepted();
  EXPECT_GE(opened, 1);
  EXPECT_LE(opened, 20);
  round(2);
  // The idle sessions carried the second round: its 20 requests at once opened only what the
  // first round left short of 20 (none when the first round opened 20; without reuse it would
  // be `opened` + 20).
  EXPECT_LE(f.Accepted(), 20);
  EXPECT_GE(f.Accepted(), opened);

  Sh dig = Shell("dig +short +time=2 +tries=5 -p " + std::to_string(t) + " @127.0.0.1 anytls.test");
  EXPECT_EQ(Trimmed(dig.out), "10.1.2.3") << b.Err().substr(0, 3000);
  // dig would repeat its question up to five times. A single query in dnsmasq's log shows that the
  // first datagram got through and that the answer came from dnsmasq.
  EXPECT_EQ(dns.Queries("anytls.test", "A"), 1);

  // A wrong password: curl fails and A says nothing about it.
  b.Profile("b", profileB("wrong"));
  EXPECT_EQ(b.Call(M::updateConfig, UpdateData("b", mixed)), Json(""));
  (void)a.Call(M::getTotalTraffic, "");  // reads what A logged so far
  // Cleared after the reply to the call above, so that the lines from the successful rounds do not
  // count as something A said about the wrong password.
  a.ClearPushes();
  Sh refused = Curl(mixed, "-o /dev/null", "/anytls.bin");
  EXPECT_FALSE(refused.out.ends_with(" 200")) << refused.out;
  (void)a.Call(M::getTotalTraffic, "");
  std::string logged;
  // The callback returns false each time, so the search never stops at a match and goes through
  // all the log pushes. It is used to collect their text for the comparison below, and its own
  // result is ignored.
  a.SeenPush(model::AppMessageType::log, [&](const Json& d) {
    logged += d.dump() + "\n";
    return false;
  });
  EXPECT_EQ(logged, "");
}

// A's tuic-server serves a token (version 4) and a user (version 5) on one UDP port; B's
// proxies of both versions, and version 5 with UDP over a stream (versions 1 and 2), carry
// curl and dig. A routes version 5 by its inbound user, the UUID.
TEST_F(WithNginx, TuicEngineToEngine) {
  veyra::testing::Dnsmasq dns({"/tuic.test/10.1.2.4"});
  if (!dns.Start() || Shell("command -v dig").status != 0)
    PEER_UNAVAILABLE("needs dnsmasq and dig: " + dns.Why());
  App a, b;
  ASSERT_TRUE(a.Accept()) << a.Err();
  ASSERT_TRUE(b.Accept()) << b.Err();
  using M = model::ActionMethod;
  for (App* app : {&a, &b}) {
    EXPECT_EQ(app->Call(M::startLog, "", false), Json(true));
    EXPECT_EQ(app->Call(M::initVorne, app->Home().string(), false), Json(true));
  }
  const std::string uuid = "00000000-0000-4000-8000-000000000070";
  const int p = veyra::testing::FreeUdpTcpPort();
  // Both rules lead to DIRECT, so the route is the same with or without a recognised user. Only
  // the rule that A names in its log tells whether the user was known, and IN-USER stands first so
  // that it gets the chance to match.
  a.Profile("a", "tuic-server: {enable: true, listen: '127.0.0.1:" + std::to_string(p) +
                     "', token: [tk], users: {'" + uuid + "': pw}}\nrules: [\"IN-USER," + uuid +
                     ",DIRECT\", \"MATCH,DIRECT\"]\n");
  EXPECT_EQ(a.Call(M::updateConfig, UpdateData("a", FreePort())), Json(""));
  EXPECT_EQ(a.Call(M::startListener, "", false), Json(true));
  ASSERT_TRUE(a.WaitLog("Tuic proxy listening at: 127.0.0.1:" + std::to_string(p)))
      << a.Out().substr(0, 3000);

  const int mixed = FreePort();
  const std::string server = "server: 127.0.0.1, port: " + std::to_string(p) +
                             ", skip-cert-verify: true";
  // Each row adds its keys to the same server line. A token makes the proxy use version 4, a uuid
  // with a password version 5; the last two rows also carry UDP over a stream, once without a
  // version key and once with 2.
  for (const auto& [name, keys] : std::vector<std::pair<std::string, std::string>>{
           {"v4", "token: tk"},
           {"v5", "uuid: " + uuid + ", password: pw"},
           {"uos", "uuid: " + uuid + ", password: pw, udp-over-stream: true"},
           {"uos2", "uuid: " + uuid +
                        ", password: pw, udp-over-stream: true, udp-over-stream-version: 2"}}) {
    // The forward gets a new port for each profile, so a dig answer cannot come from the forward
    // of the profile before it.
    const int t = veyra::testing::FreeUdpTcpPort();
    b.Profile(name, "proxies: [{name: x, type: tuic, " + server + ", " + keys +
                        "}]\ntunnels: [\"udp,127.0.0.1:" + std::to_string(t) + "," + dns.Addr() +
                        ",x\"]\nrules: [\"MATCH,x\"]\n");
    EXPECT_EQ(b.Call(M::updateConfig, UpdateData(name, mixed)), Json("")) << name;
    EXPECT_EQ(b.Call(M::startListener, "", false), Json(true));
    ASSERT_TRUE(
        b.WaitLog("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixed)));
    Sh page = Curl(mixed);
    EXPECT_EQ(page.out, "hello from nginx\n 200") << name << " " << b.Err().substr(0, 3000);
    Sh dig = Shell("dig +short +time=2 +tries=5 -p " + std::to_string(t) + " @127.0.0.1 tuic.test");
    EXPECT_EQ(Trimmed(dig.out), "10.1.2.4") << name << " " << b.Err().substr(0, 3000);
    // Version 5 connections reach A's rules with the UUID as inbound user; version 4 carries none.
    if (name != "v4") {
      const std::string hit = " match InUser(" + uuid + ") using DIRECT";
      EXPECT_TRUE(a.WaitPush(model::AppMessageType::log, [&](const Json& d) {
        return d.value("Payload", "").find(hit) != std::string::npos;
      })) << name;
    }
  }

  // A wrong password: curl gets no page.
  b.Profile("bad", "proxies: [{name: x, type: tuic, " + server + ", uuid: " + uuid +
                       ", password: wrong}]\nrules: [\"MATCH,x\"]\n");
  EXPECT_EQ(b.Call(M::updateConfig, UpdateData("bad", mixed)), Json(""));
  // The only rule sends everything to the proxy whose login fails, so there is no other way for
  // the page to arrive.
  Sh refused = Curl(mixed);
  EXPECT_FALSE(refused.out.ends_with(" 200")) << refused.out;
}

// A's hysteria2 listener (an openssl-made certificate, Salamander off and on) and B's hysteria2
// proxy: curl and dig through B's mixed port; a wrong password gets no page.
TEST_F(WithNginx, Hysteria2EngineToEngine) {
  veyra::testing::Dnsmasq dns({"/hysteria2.test/10.1.2.5"});
  if (!dns.Start() || Shell("command -v dig && command -v openssl").status != 0)
    PEER_UNAVAILABLE("needs dnsmasq, dig and openssl: " + dns.Why());
  App a, b;
  ASSERT_TRUE(a.Accept()) << a.Err();
  ASSERT_TRUE(b.Accept()) << b.Err();
  using M = model::ActionMethod;
  for (App* app : {&a, &b}) {
    EXPECT_EQ(app->Call(M::startLog, "", false), Json(true));
    EXPECT_EQ(app->Call(M::initVorne, app->Home().string(), false), Json(true));
  }
  const fs::path cert = a.Home() / "h2.crt", key = a.Home() / "h2.key";
  // The certificate and key are written into A's home before the profile that names them is
  // applied. ASSERT stops the test here if openssl fails, since no later step could work without
  // them.
  ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                  "-days 2 -subj /CN=hysteria2.test -keyout " +
                  key.string() + " -out " + cert.string())
                .status,
            0);
  const int mixed = FreePort();
  for (const std::string obfs : {"", "salamander"}) {
    const int p = veyra::testing::FreeUdpTcpPort();
    const std::string obfsKeys = obfs.empty() ? "" : ", obfs: salamander, obfs-password: ob";
    a.Profile("a" + obfs, "listeners: [{name: h, type: hysteria2, listen: 127.0.0.1, port: " +
                              std::to_string(p) + ", users: {alice: pw}, certificate: '" +
                              cert.string() + "', private-key: '" + key.string() + "'" +
                              obfsKeys + "}]\nrules: [\"MATCH,DIRECT\"]\n");
    EXPECT_EQ(a.Call(M::updateConfig, UpdateData("a" + obfs, FreePort())), Json(""));
    EXPECT_EQ(a.Call(M::startListener, "", false), Json(true));
    ASSERT_TRUE(a.WaitLog("Hysteria2[h] proxy listening at: 127.0.0.1:" + std::to_string(p)))
        << a.Out().substr(0, 3000);

    const int t = veyra::testing::FreeUdpTcpPort();
    auto profileB = [&](const std::string& password) {
      return "proxies: [{name: x, type: hysteria2, server: 127.0.0.1, port: " +
             std::to_string(p) + ", password: " + password + ", sni: hysteria2.test, " +
             "skip-cert-verify: true" + obfsKeys + "}]\ntunnels: [\"udp,127.0.0.1:" +
             std::to_string(t) + "," + dns.Addr() + ",x\"]\nrules: [\"MATCH,x\"]\n";
    };
    b.Profile("b" + obfs, profileB("pw"));
    EXPECT_EQ(b.Call(M::updateConfig, UpdateData("b" + obfs, mixed)), Json(""));
    EXPECT_EQ(b.Call(M::startListener, "", false), Json(true));
    ASSERT_TRUE(
        b.WaitLog("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixed)));
    Sh page = Curl(mixed);
    EXPECT_EQ(page.out, "hello from nginx\n 200") << obfs << " " << b.Err().substr(0, 3000);
    Sh dig =
        Shell("dig +short +time=2 +tries=5 -p " + std::to_string(t) + " @127.0.0.1 hysteria2.test");
    EXPECT_EQ(Trimmed(dig.out), "10.1.2.5") << obfs << " " << b.Err().substr(0, 3000);

    // A wrong password: the login fails and curl gets no page.
    b.Profile("bad" + obfs, profileB("wrong"));
    EXPECT_EQ(b.Call(M::updateConfig, UpdateData("bad" + obfs, mixed)), Json(""));
    Sh refused = Curl(mixed);
    EXPECT_FALSE(refused.out.ends_with(" 200")) << obfs << " " << refused.out;
  }
}

}  // namespace

namespace {

// The controller the app's settings open: the secret, then a restart that execs the same file,
// which connects to the app again.
TEST(Controller, SecretVersionAndRestart) {
  App app;
  ASSERT_TRUE(app.Accept()) << app.Err();
  using M = model::ActionMethod;
  EXPECT_EQ(app.Call(M::initVorne, app.Home().string(), false), Json(true));
  const int port = FreePort();
  // UpdateData returns the request as JSON text in a string. It is parsed so that the controller's
  // settings can be added, then dumped, since updateConfig expects text again.
  Json data = Json::parse(UpdateData("none", FreePort()).get<std::string>());
  data["config"]["external-controller"] = "127.0.0.1:" + std::to_string(port);
  data["config"]["secret"] = "s";
  EXPECT_EQ(app.Call(M::updateConfig, Json(data.dump())), Json(""));
  const std::string base = "curl -s -S --max-time 10 -w ' %{http_code}' http://127.0.0.1:" +
                           std::to_string(port);
  EXPECT_EQ(Shell(base + "/version -H 'Authorization: Bearer s'").out,
            R"({"nimb":true,"version":"1.10.0"} 200)");
  // The scheme word is compared with its letter case: "bearer" in small letters is refused even
  // with the right secret.
  EXPECT_EQ(Shell(base + "/version -H 'Authorization: bearer s'").out,
            R"({"message":"Unauthorized"} 401)");
  // A GET is not served and restarts nothing.
  EXPECT_EQ(Shell(base + "/restart -H 'Authorization: Bearer s'").out,
            "Method Not Allowed\n 405");
  // Noted before the restart. An exec replaces the program but keeps the process id, so the same
  // id together with a child that has not ended shows that the engine restarted in place and was
  // not started as a new process.
  const pid_t pid = app.Core().Pid();
  EXPECT_EQ(Shell(base + "/restart -X POST -H 'Authorization: Bearer s'").out,
            R"({"status":"ok"} 200)");
  // The old connection stays open until the new image connects: closed first, it could end
  // the old image before its exec.
  const int old = app.TakeConn();
  ASSERT_TRUE(app.Accept()) << app.Err();  // the new image, same pid, same argument
  ::close(old);
  EXPECT_EQ(app.Core().Pid(), pid);
  EXPECT_FALSE(app.Core().Wait(std::chrono::milliseconds(0)).has_value());
}

// The controller's streams, its DNS tool and DNS over HTTPS on the TLS address: unbound holds
// the name, curl resolves it through the controller and fetches from nginx.
TEST_F(WithNginx, ControllerStreamsDnsAndDoh) {
  // The name t.test is known to this unbound only, so an answer for it shows that a query has gone
  // through the engine's DNS to the configured nameserver.
  veyra::dns::testing::Unbound unbound({"local-data: \"t.test. A 127.0.0.1\""});
  const bool websockets = Shell("/usr/bin/python3 -c 'import websockets'").status == 0;
  if (!unbound.Ok() || !websockets) {
    std::string why = unbound.Ok() ? "python3-websockets is not installed" : unbound.Why();
    if (InCI()) FAIL() << why;
    GTEST_SKIP() << "peer unavailable: " << why;
  }
  App app;
  ASSERT_TRUE(app.Accept()) << app.Err();
  using M = model::ActionMethod;
  app.Call(M::initVorne, app.Home().string(), false);
  app.Profile("p", "dns:\n  enable: true\n  nameserver: [" + unbound.Addr() +
                       "]\nexternal-doh-server: /dns-query\n");
  const int port = FreePort(), tls = FreePort();
  Json data = Json::parse(UpdateData("p", FreePort()).get<std::string>());
  data["config"]["external-controller"] = "127.0.0.1:" + std::to_string(port);
  data["config"]["external-controller-tls"] = "127.0.0.1:" + std::to_string(tls);
  data["config"]["secret"] = "s";
  EXPECT_EQ(app.Call(M::updateConfig, Json(data.dump())), Json(""));
  const std::string base =
      "curl -s -S --max-time 10 -w ' %{http_code}' -H 'Authorization: Bearer s' "
      "http://127.0.0.1:" +
      std::to_string(port);

  // One space after the secret is enough for a 401: the header value has to match exactly.
  EXPECT_EQ(Shell("curl -s -S -w ' %{http_code}' -H 'Authorization: Bearer s ' http://127.0.0.1:" +
                  std::to_string(port) + "/version")
                .out,
            R"({"message":"Unauthorized"} 401)");
  // The level is refused because of its capital letters; names are compared with their case here
  // too.
  EXPECT_EQ(Shell(base + "/logs?level=WARNING").out, R"({"message":"Body invalid"} 400)");
  // Two traffic samples in 2.5 s of a stream that never ends on its own.
  auto traffic = Shell("curl -s -N --max-time 2.5 -H 'Authorization: Bearer s' http://127.0.0.1:" +
                       std::to_string(port) + "/traffic");
  std::istringstream lines(traffic.out);
  int samples = 0;
  for (std::string l; std::getline(lines, l); ++samples) {
    // Parsing with exceptions turned off gives a discarded value for a broken line. The check then
    // fails and prints that line, where an exception would end the test without it.
    auto j = Json::parse(l, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("up") && j.contains("down")) << l;
  }
  // Samples fall about one second and two seconds after the start, and curl stops at 2.5 seconds,
  // so exactly two lines fit.
  EXPECT_EQ(samples, 2) << traffic.out;
  const fs::path script = app.Home() / "ws.py";
  // The script prints the Python type of each message before its text: str stands for a text
  // frame, bytes for a binary one. The 10 second limit on each receive keeps a silent stream from
  // blocking the test.
  std::ofstream(script) << "import asyncio, sys, websockets\n"
                           "async def main():\n"
                           "    async with websockets.connect(sys.argv[1]) as ws:\n"
                           "        for _ in range(2):\n"
                           "            m = await asyncio.wait_for(ws.recv(), 10)\n"
                           "            print(type(m).__name__, m.strip())\n"
                           "asyncio.run(main())\n";
  auto ws = Shell("/usr/bin/python3 " + script.string() +
                  " 'ws://127.0.0.1:" + std::to_string(port) + "/memory?token=s'");
  // Only the first message is compared in full, because its figures are both zero; the second may
  // hold any value, so just the number of lines is checked. The secret is passed in the query here
  // instead of a header.
  EXPECT_EQ(ws.out.substr(0, ws.out.find('\n')), R"(str {"inuse":0,"oslimit":0})") << ws.out;
  EXPECT_EQ(std::count(ws.out.begin(), ws.out.end(), '\n'), 2) << ws.out;

  auto query = Shell(base + "/dns/query?name=t.test");
  // curl has added a space and the status to the body. Cutting at the last space removes just
  // that, while spaces inside the JSON stay.
  auto answer = Json::parse(query.out.substr(0, query.out.rfind(' ')), nullptr, false);
  ASSERT_TRUE(answer.contains("Answer")) << query.out;
  EXPECT_EQ(answer["Answer"][0]["data"], "127.0.0.1");
  EXPECT_EQ(answer["Answer"][0]["name"], "t.test.");
  // The query named no type, and 1 is the DNS number of an A record, so that is the default.
  EXPECT_EQ(answer["Question"][0]["Qtype"], 1);
  // Type names are taken in capitals only: "aaaa" is refused instead of being read as AAAA.
  EXPECT_EQ(Shell(base + "'/dns/query?name=t.test&type=aaaa'").out,
            R"({"message":"invalid query type"} 400)");

  const std::string doh = "https://127.0.0.1:" + std::to_string(tls) + "/dns-query";
  // curl asks the controller's TLS address for t.test and then connects to the address it was
  // given. The page arrives only if the whole chain works: controller, the engine's DNS, unbound.
  // The --doh-insecure option skips the certificate check for the DNS server.
  EXPECT_EQ(Shell("curl -s -S --max-time 10 --doh-url " + doh +
                  " --doh-insecure http://t.test:" + std::to_string(port_) + "/")
                .out,
            "hello from nginx\n");
  // The media type is right but has a charset parameter behind it, and that is already enough for
  // the refusal; the body is not a DNS message either.
  EXPECT_EQ(Shell("curl -sk -S -w ' %{http_code}' --data-binary x -H 'Content-Type: "
                  "application/dns-message; charset=x' " +
                  doh)
                .out,
            "invalid content-type 500");
}

// Two private network namespaces joined by a veth pair: the engine on 10.237.0.1, curl on
// 10.237.0.2, so the controller sees a caller that is not loopback.
class Namespaces {
 public:
  // The process id keeps the names of two runs apart. Linux allows 15 characters for an interface
  // name, and three letters plus an id of up to seven digits make at most 10.
  Namespaces() {
    const std::string id = std::to_string(::getpid());
    engine_ = "veyra-ctl-e-" + id;
    client_ = "veyra-ctl-c-" + id;
    // The order is fixed: both namespaces must exist before the pair of interfaces can be placed
    // in them, and an address can only be given to an interface that is there.
    const std::vector<std::string> cmds = {
        "ip netns add " + engine_,
        "ip netns add " + client_,
        "ip link add vce" + id + " netns " + engine_ + " type veth peer name vcc" + id + " netns " +
            client_,
        In(engine_, "ip link set lo up"),
        In(engine_, "ip addr add 10.237.0.1/24 dev vce" + id),
        In(engine_, "ip link set vce" + id + " up"),
        In(client_, "ip addr add 10.237.0.2/24 dev vcc" + id),
        In(client_, "ip link set vcc" + id + " up"),
    };
    for (const auto& c : cmds) {
      auto r = Shell(c);
      if (r.status != 0) {
        // Stops at the first command that fails and keeps it with its output. The test reads an
        // empty Why() as success, so a later step must not run on a half-built setup.
        why_ = c + ": " + r.out;
        return;
      }
    }
  }
  // Runs after a failed setup too, since the constructor returns normally. Deleting a namespace
  // removes the interface inside it, and deleting one that was never made just fails without
  // effect.
  ~Namespaces() {
    Shell("ip netns del " + engine_);
    Shell("ip netns del " + client_);
  }
  static std::string In(const std::string& ns, const std::string& cmd) {
    return "ip netns exec " + ns + " " + cmd;
  }
  const std::string& Why() const { return why_; }
  const std::string& Engine() const { return engine_; }
  const std::string& Client() const { return client_; }

 private:
  std::string engine_, client_, why_;
};

TEST(Controller, CallersFromAnotherHost) {
  Namespaces ns;
  if (!ns.Why().empty()) {
    if (InCI()) FAIL() << "network namespaces cannot be made: " << ns.Why();
    GTEST_SKIP() << "network namespaces cannot be made: " << ns.Why();
  }
  // Only the engine is started inside the namespace. It reaches the test through a socket path,
  // because the file system is shared between network namespaces; a loopback port of the test
  // would not be reachable from there.
  App app(false, {"ip", "netns", "exec", ns.Engine()});
  ASSERT_TRUE(app.Accept()) << app.Err();
  using M = model::ActionMethod;
  app.Call(M::initVorne, app.Home().string(), false);
  app.Profile("p", "external-doh-server: /dns-query\n");
  // Applies the same profile with another secret on the running engine, so both halves of the test
  // use one controller address.
  auto apply = [&](const std::string& secret) {
    Json data = Json::parse(UpdateData("p", 0).get<std::string>());
    data["config"]["external-controller"] = "10.237.0.1:9090";
    data["config"]["secret"] = secret;
    EXPECT_EQ(app.Call(M::updateConfig, Json(data.dump())), Json(""));
  };
  auto curl = [&](const std::string& path, const std::string& extra = "") {
    return Shell(Namespaces::In(ns.Client(), "curl -s -S --max-time 10 -w ' %{http_code}' " +
                                                 extra + " 'http://10.237.0.1:9090" + path + "'"))
        .out;
  };
  const std::string query = "/dns-query?dns=AAABAAABAAAAAAAAAXQEdGVzdAAAAQAB";
  apply("s");
  EXPECT_EQ(curl("/version"), R"({"message":"Unauthorized"} 401)");
  EXPECT_EQ(curl(query), R"({"message":"Unauthorized"} 401)");
  EXPECT_EQ(curl("/version", "-H 'Authorization: Bearer s'"),
            R"({"nimb":true,"version":"1.10.0"} 200)");
  // This answer is a binary DNS message, so the body is thrown away and the status alone is
  // compared.
  EXPECT_EQ(curl(query, "-o /dev/null -H 'Authorization: Bearer s'"), " 200");
  apply("");
  // With an empty secret there is nothing a caller could present. A caller from another host is
  // then refused on each of these paths, the DNS query included.
  for (const std::string& path : {std::string("/version"), std::string("/"), query})
    EXPECT_EQ(curl(path), R"({"message":"Unauthorized"} 401)") << path;
}

}  // namespace
