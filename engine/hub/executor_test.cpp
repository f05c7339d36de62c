/*
 * Runs whole configurations through the executor and checks what the process reports afterwards.
 * YAML text goes through the parser and ApplyConfig, and the results are read back from the global
 * state of the tunnel, resolver, authenticator, UI updater and DNS server. Since that state
 * outlives a single apply, several tests apply twice, the second time to see a setting cleared or
 * returned to its default.
 */
#include "engine/hub/executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/updater/updater.h"
#include "engine/constant/path.h"
#include "engine/dns/server.h"
#include "engine/listener/auth/auth.h"
#include "engine/log/log.h"
#include "engine/ntp/service.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::hub::executor {
namespace {

// A parse failure is recorded without stopping the test and comes back as null, so the caller has
// to check the pointer before using it.
config::ConfigPtr MustParse(const std::string& yaml) {
  auto c = config::Parse(yaml);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// ASSERT_TRUE returns from this helper only, so the calling test goes on after a bad parse.
// RunSync waits for the coroutine, so the checks after Apply see the finished state.
void Apply(const std::string& yaml) {
  auto cfg = MustParse(yaml);
  ASSERT_TRUE(cfg);
  runtime::RunSync(ApplyConfig(cfg));
}

// The log messages while it lives, one per line.
struct Lines {
  // Subscribing happens on construction, so a test declares this before the Apply whose messages
  // it wants.
  Lines() : sub(log::Subscribe()) {}
  ~Lines() { log::UnSubscribe(sub); }
  // Takes what is waiting without blocking and adds it to the text kept so far, so a second call
  // still contains the lines the first one drained.
  std::string Text() {
    while (auto e = sub->TryReceive()) text += e->Payload + "\n";
    return text;
  }
  log::Subscription sub;
  std::string text;
};

TEST(Executor, NTPAddressBracketsAColonHost) {
  EXPECT_EQ(ntpAddress("time.example", 123), "time.example:123");
  // Without the brackets the port could not be told from the last group of the IPv6 address.
  EXPECT_EQ(ntpAddress("2001:db8::1", 123), "[2001:db8::1]:123");
}

TEST(Executor, ReadConfigErrors) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("veyra-exec-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string empty = (dir / "empty.yaml").string();
  // Opening the stream is enough to create a file of zero bytes, which the next check needs.
  std::ofstream(empty).flush();
  EXPECT_EQ(ParseWithPath(empty).error().Message(), "configuration file " + empty + " is empty");
  EXPECT_FALSE(readConfig((dir / "none.yaml").string()));
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // ParseWithPath opens the file.
  std::ofstream(dir / "ok.yaml") << "mode: direct\n";
  auto ok = ParseWithPath((dir / "ok.yaml").string());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->General->Mode, tunnel::TunnelMode::Direct);
  std::filesystem::remove_all(dir);
}

TEST(Executor, GeneralSettingsAreReportedBack) {
  // memc and hybrid are reported in their full names; an unknown matcher is "succinct".
  Apply("log-level: info\ngeodata-loader: memc\ngeosite-matcher: hybrid\nmode: direct\n"
        "tcp-concurrent: true\nkeep-alive-idle: 33\n");
  auto g = GetGeneral();
  EXPECT_EQ(g.GeodataLoader, "memconservative");
  EXPECT_EQ(g.GeositeMatcher, "mph");
  EXPECT_EQ(g.Mode, tunnel::TunnelMode::Direct);
  EXPECT_TRUE(g.TCPConcurrent);
  EXPECT_EQ(g.KeepAliveIdle, 33);
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);
  // This text names no mode, so the direct mode set above must fall back to rule.
  Apply("geosite-matcher: foo\n");
  EXPECT_EQ(GetGeneral().GeositeMatcher, "succinct");
  EXPECT_EQ(GetGeneral().Mode, tunnel::TunnelMode::Rule);
}

// Every apply makes a new UI updater (downloading only when a UI folder is configured) and
// records the geo switches, which come back with the general settings.
TEST(Executor, UpdaterStep) {
  Lines lines;
  // A download URL without a UI folder: the updater keeps the URL but must not fetch, which the
  // missing log line below confirms.
  Apply("geo-auto-update: true\ngeo-update-interval: 6\n"
        "external-ui-url: https://127.0.0.1:1/ui.zip\n");
  auto u = component::updater::DefaultUIUpdater();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Path(), constant::HomeDir() + "/ui");
  EXPECT_FALSE(u->AutoDownload());
  EXPECT_EQ(u->URL(), "https://127.0.0.1:1/ui.zip");
  EXPECT_TRUE(GetGeneral().GeoAutoUpdate);
  EXPECT_EQ(GetGeneral().GeoUpdateInterval, 6);
  EXPECT_EQ(lines.Text().find("External UI downloading"), std::string::npos);
  Apply("mode: rule\n");
  // u still refers to the updater of the first apply, so inequality shows that a new one took its
  // place.
  EXPECT_NE(component::updater::DefaultUIUpdater(), u);
  EXPECT_FALSE(GetGeneral().GeoAutoUpdate);
  EXPECT_EQ(GetGeneral().GeoUpdateInterval, 24);
}

TEST(Executor, UsersAndCertificates) {
  Lines lines;
  // The bad certificate is expected to be logged and passed over, with the users of the same
  // configuration still taking effect.
  Apply("log-level: info\nauthentication: [\"u:p\", \"v:q\"]\n"
        "tls:\n  custom-certifactes: [\"not a certificate\"]\n");
  auto a = listener::auth::Default()->Authenticator();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Verify("u", "p"));
  // Names are reported without their passwords.
  EXPECT_EQ(GetGeneral().Authentication, (std::vector<std::string>{"u", "v"}));
  EXPECT_NE(lines.Text().find("Authentication of local server updated"), std::string::npos);
  EXPECT_NE(lines.Text().find("not a certificate\nadd error: "), std::string::npos);
  Apply("authentication: []\n");
  // An empty list removes the authenticator itself instead of leaving one with no users.
  EXPECT_FALSE(listener::auth::Default()->Authenticator());
  EXPECT_TRUE(GetGeneral().Authentication.empty());
}

TEST(Executor, DNSOnAndOff) {
  // Picks a free UDP port: the zeroed sin_port lets the kernel choose one, getsockname reads it
  // back, and the socket is closed so that the DNS server can bind the number.
  auto port = [] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }();
  Apply("dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(port) +
        "\n  nameserver: [127.0.0.1:1]\n");
  EXPECT_TRUE(component::resolver::DefaultResolver());
  EXPECT_TRUE(component::resolver::DefaultLocalServer());
  EXPECT_EQ(dns::ServerAddress(), "127.0.0.1:" + std::to_string(port));
  // Switching DNS off must also undo the resolver and the listening address left by the first
  // apply.
  Apply("dns:\n  enable: false\n");
  EXPECT_FALSE(component::resolver::DefaultResolver());
  EXPECT_FALSE(component::resolver::DefaultEnhancer());
  EXPECT_EQ(dns::ServerAddress(), "");
}

TEST(Executor, SubRulesOutliveTheParse) {
  // The configuration pointer held by Apply is gone when Match runs, so the rule needs sub-rule s
  // to be still reachable. TCP enters s, where a.example gives REJECT; DIRECT would mean that the
  // sub-rule had been passed over.
  Apply("mode: rule\nsub-rules:\n  s: [\"DOMAIN,a.example,REJECT\"]\n"
        "rules: [\"SUB-RULE,(NETWORK,tcp),s\", \"MATCH,DIRECT\"]\n");
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Host = "a.example";
  m->DstPort = 80;
  auto choice = runtime::RunSync(tunnel::Match(*m));
  ASSERT_TRUE(choice);
  EXPECT_EQ((*choice).Proxy->Name(), "REJECT");
}

}  // namespace
}  // namespace veyra::hub::executor
