/*
 * Tests the proxy decision at two levels. The first tests call findProxy and proxyOfDirective
 * directly and read the resulting log lines from the ring. The last one sends real requests from
 * an app manager to a local nginx, with a tinyproxy standing in for the engine's mixed port, and
 * tells the route of each request from the tinyproxy log.
 */
#include "app/controller/http_proxy.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkReply>
#include <QTimer>

#include "app/controller/testing/recording_controller.h"
#include "tests/support/nginx.h"

namespace veyra::app::controller {
namespace {

// The app's log lines that begin with "[veyra] find ".
std::vector<std::string> FindLines(GlobalState& state) {
  // findProxy queues its log line to the UI thread, so the queue has to run before the ring is
  // read. The result covers the whole ring, which is why the counts in the test below grow from 2
  // to 4.
  QCoreApplication::processEvents();
  std::vector<std::string> out;
  for (const auto& log : *state.appState().logs)
    if (log.payload && log.payload->rfind("[veyra] find ", 0) == 0) out.push_back(*log.payload);
  return out;
}

TEST(FindProxy, FollowsTheRunTimeAndThePortAndLogsOnlyTheMaskedOrigin) {
  testing::StateFixture f;
  auto& p = f.state.providers();
  EXPECT_EQ(findProxy(f.state, QUrl("http://127.0.0.1:9090/")), "DIRECT");
  // A run time of 0 still counts as running, because only a missing value means stopped.
  p.runTimeProvider.Set(0);
  EXPECT_EQ(findProxy(f.state, QUrl("http://127.0.0.1:9090/")), "DIRECT");
  EXPECT_TRUE(FindLines(f.state).empty());

  EXPECT_EQ(findProxy(f.state, QUrl("http://localhost/")), "PROXY localhost:7890");
  auto vorne = p.patchVorneConfigProvider.Read();
  vorne.mixedPort = 7891;
  p.patchVorneConfigProvider.Set(vorne);
  EXPECT_EQ(findProxy(f.state, QUrl("http://localhost/")), "PROXY localhost:7891");
  auto lines = FindLines(f.state);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" proxy:true")) << lines[0];

  p.runTimeProvider.Set(std::nullopt);
  // The IPv6 loopback has no exemption of its own: it is direct here because the proxy is stopped,
  // and it is logged, unlike 127.0.0.1.
  EXPECT_EQ(findProxy(f.state, QUrl("http://[::1]:80/")), "DIRECT");
  EXPECT_EQ(findProxy(f.state, QUrl("http://panel.example.com/s/abc?token=t#frag")), "DIRECT");
  lines = FindLines(f.state);
  // Two lines from before and two new ones: index 2 is the IPv6 request and index 3 the one with a
  // path, a token and a fragment.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].ends_with(" proxy:false")) << lines[2];
  EXPECT_EQ(lines[3].find("abc"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find("token"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find("frag"), std::string::npos) << lines[3];
}

TEST(FindProxy, DirectivesBecomeQtProxies) {
  auto proxy = proxyOfDirective("PROXY localhost:7890");
  EXPECT_EQ(proxy.type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(proxy.hostName(), "localhost");
  EXPECT_EQ(proxy.port(), 7890);
  // In turn: no prefix, no port, a port below the range, one above it, and an empty directive.
  for (const char* d : {"DIRECT", "PROXY localhost", "PROXY localhost:0", "PROXY h:99999", ""})
    EXPECT_EQ(proxyOfDirective(d).type(), QNetworkProxy::NoProxy) << d;
}

// Debian's tinyproxy on a free loopback port, logging every request to its folder.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::filesystem::path& dir) : dir_(dir) {}
  ~Tinyproxy() {
    if (pid_ > 0) {
      // The negative id signals the whole process group, which Start made the child the leader of.
      // The wait then reaps the child, so no zombie stays behind.
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Returns true once the port accepts connections; otherwise `why` says what failed. The
  // destructor stops a child that is still running after a failure.
  bool Start(std::uint16_t port, std::string& why) {
    std::string conf = (dir_ / "tinyproxy.conf").string();
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                        << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n"
                        << "LogLevel Info\nMaxClients 10\nAllow 127.0.0.1\n";
    std::string path = "/usr/bin/tinyproxy";
    // "-d" keeps tinyproxy in the foreground, so the spawned process id stays the one to signal
    // and wait for.
    std::vector<std::string> argv = {path, "-d", "-c", conf};
    std::vector<char*> args;
    // These pointers lead into the strings of `argv`, which must stay unchanged until the spawn;
    // the list itself ends with a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group with the child's own id.
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, path.c_str(), &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (pid_ <= 0) {
      why = "tinyproxy not found";
      return false;
    }
    // Another process cannot be awaited: poll its port briefly.
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      int st = 0;
      // Looked at before the port, so a child that quits at once is reported without waiting out
      // the 10 s. It has been reaped by then, and clearing the id keeps the destructor from
      // signalling a number that may belong to another process.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        why = "tinyproxy exited";
        return false;
      }
      if (veyra::testing::Accepts("127.0.0.1", port)) return true;
    }
    why = "tinyproxy did not listen";
    return false;
  }
  std::string Log() const {
    std::ifstream f(dir_ / "tinyproxy.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// The status of a GET through `manager`, 0 when it failed or took over 10 s.
int Get(QNetworkAccessManager& manager, const QString& url) {
  QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(url)));
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // The loop is the timer's context, so a timer still pending when Get returns is dropped with it.
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  // A reply that has already finished will not emit its signal again, and the loop would then run
  // until the timeout.
  if (!reply->isFinished()) loop.exec();
  // Without a response the attribute is an invalid variant, which converts to 0.
  int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  reply->deleteLater();
  return status;
}

// Both URLs reach the same nginx and differ only in how they name the host, so a 200 alone does
// not tell the route; the tinyproxy log does.
TEST(FindProxy, AppManagersSendLocalhostThroughTheMixedPortAndTheLoopbackAddressDirect) {
  veyra::testing::Nginx nginx;
  const std::uint16_t site = veyra::testing::FreePort();
  nginx.Write("www/index.html", "hello");
  std::string why;
  if (!nginx.Start("server { listen 127.0.0.1:" + std::to_string(site) +
                       "; access_log $DIR/access.log; root $DIR/www; }",
                   {{"127.0.0.1", site}}, why)) {
    // On CI a missing server is a failure, so the test cannot go unrun there unnoticed; elsewhere
    // it is skipped.
    if (veyra::testing::InCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  Tinyproxy proxy(nginx.Dir());
  const std::uint16_t mixed = veyra::testing::FreePort();
  if (!proxy.Start(mixed, why)) {
    if (veyra::testing::InCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }

  testing::StateFixture f;
  auto vorne = f.state.config().patchVorneConfig;
  vorne.mixedPort = mixed;
  f.state.providers().patchVorneConfigProvider.Set(vorne);
  f.state.providers().runTimeProvider.Set(0);
  auto manager = newNetworkAccessManager(f.state);

  const std::string byName = "http://localhost:" + std::to_string(site) + "/";
  const std::string byAddress = "http://127.0.0.1:" + std::to_string(site) + "/";
  EXPECT_EQ(Get(*manager, QString::fromStdString(byAddress)), 200);
  EXPECT_EQ(proxy.Log().find(byAddress), std::string::npos) << proxy.Log();
  EXPECT_EQ(Get(*manager, QString::fromStdString(byName)), 200);
  // A client sends the full URL in the request line to an HTTP proxy, so the log holds it in this
  // form.
  EXPECT_NE(proxy.Log().find("GET " + byName), std::string::npos) << proxy.Log();

  // Stopped: the next request goes direct without a new manager.
  f.state.providers().runTimeProvider.Set(std::nullopt);
  // A path of its own, because the log already holds `byName` from the proxied request.
  const std::string again = byName + "again";
  nginx.Write("www/again", "x");
  EXPECT_EQ(Get(*manager, QString::fromStdString(again)), 200);
  EXPECT_EQ(proxy.Log().find(again), std::string::npos) << proxy.Log();
}

}  // namespace
}  // namespace veyra::app::controller
