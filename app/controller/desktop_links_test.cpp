/*
 * These tests check desktop entries and link hand-over against real processes. Entries are written
 * under a temporary folder and given to desktop-file-validate. For links, a forwarder process
 * connects to a socket served by this process, and its arguments pass from the channel through
 * `onArguments` to the listener, which calls the handler. The channel works on this thread's event
 * loop, so a test has to keep that loop turning while a forwarder runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "app/controller/app_links.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/recording_runner.h"
#include "app/controller/xdg_autostart.h"
#include "app/model/utils.h"
#include "tests/support/ci.h"

namespace veyra::app::controller {
namespace {

namespace fs = std::filesystem;
using testing::Await;
using testing::AwaitVoid;
using testing::SpinUntil;

// A file that cannot be opened reads as an empty string, so a missing entry fails the content
// checks.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// desktop-file-validate's complaints; none when the file passes.
std::optional<std::string> Validate(const std::string& path) {
  QProcess p;
  p.start("desktop-file-validate", {QString::fromStdString(path)});
  if (!p.waitForStarted(5000)) return std::string("cannot start desktop-file-validate");
  p.waitForFinished(10000);
  const std::string out = (p.readAllStandardOutput() + p.readAllStandardError()).toStdString();
  // Output counts as a complaint even with exit status 0, so warnings fail too. A silent failure
  // gets a fixed text, which keeps it apart from a pass.
  if (p.exitCode() != 0 || !out.empty()) return out.empty() ? "exit status" : out;
  return std::nullopt;
}

TEST(DesktopEntry, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  // An Exec value is unescaped twice, first as a string and then as a quoted argument, so escapes
  // double up: `$` becomes `\$` inside the quotes and `\\$` in the file, and one backslash becomes
  // four. A percent sign starts a field code and is doubled, which needs no quotes.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/quillan/veyra_app", "/opt/quillan/veyra_app"},
      {"/opt/my apps/q", R"("/opt/my apps/q")"},
      {"/opt/a'b/q", R"("/opt/a'b/q")"},
      {"/opt/$(x)/q", R"("/opt/\\$(x)/q")"},
      {"/opt/a\"b`c/q", R"("/opt/a\\"b\\`c/q")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/100%/q", "/opt/100%%/q"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(desktopExecArgument(in), out) << in;
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable("desktop-file-validate").isEmpty())
      PEER_UNAVAILABLE("desktop-file-validate is not installed (desktop-file-utils)");
  }
  // The folder is declared first because the service takes its path at construction. It stands in
  // for the user's configuration folder, so the real autostart entries stay untouched. The program
  // path mixes a space, an apostrophe and a dollar sign to exercise the quoting.
  QTemporaryDir config;
  XdgLaunchAtLogin launch{"/opt/my apps/it's $(q)/veyra_app", config.path().toStdString()};
};

TEST_F(Autostart, EnableWritesAValidEntryAndDisableRemovesIt) {
  EXPECT_FALSE(launch.isEnabled());
  EXPECT_TRUE(AwaitVoid(launch.setLaunchAtLogin(true)));
  EXPECT_EQ(launch.path(), config.path().toStdString() + "/autostart/quillan.desktop");
  EXPECT_TRUE(launch.isEnabled());
  EXPECT_EQ(Validate(launch.path()), std::nullopt);
  EXPECT_NE(ReadAll(launch.path()).find(R"(Exec="/opt/my apps/it's \\$(q)/veyra_app")"),
            std::string::npos);
  EXPECT_TRUE(AwaitVoid(launch.setLaunchAtLogin(false)));
  EXPECT_FALSE(fs::exists(launch.path()));
}

TEST_F(Autostart, HiddenCountsAsOffAndSyncingToTheCurrentStateWritesNothing) {
  // Writing through a stream does not create folders, so this one is made first.
  fs::create_directories(config.path().toStdString() + "/autostart");
  // Name and command differ from what the service would write, so a rewrite shows up in the
  // comparison.
  const std::string own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n";
  std::ofstream(launch.path()) << own;
  EXPECT_TRUE(AwaitVoid(launch.setLaunchAtLogin(true)));
  EXPECT_EQ(ReadAll(launch.path()), own);
  // Opening truncates the file, and the temporary stream is closed at the end of the statement, so
  // the next read sees the full text.
  std::ofstream(launch.path()) << own << "Hidden=true\n";
  EXPECT_FALSE(launch.isEnabled());
  // A hidden entry is already off, so disabling leaves the file in place and does not delete it.
  EXPECT_TRUE(AwaitVoid(launch.setLaunchAtLogin(false)));
  EXPECT_EQ(ReadAll(launch.path()), own + "Hidden=true\n");
  EXPECT_TRUE(AwaitVoid(launch.setLaunchAtLogin(true)));
  EXPECT_TRUE(launch.isEnabled());
}

TEST_F(Autostart, TheLinkSchemeEntryIsValidAndMadeTheDefault) {
  testing::RecordingRunner runner;
  EXPECT_EQ(Await(registerLinkScheme(runner, "/opt/q q/veyra_app", config.path().toStdString())),
            true);
  const std::string path = config.path().toStdString() + "/applications/quillan.desktop";
  EXPECT_EQ(Validate(path), std::nullopt);
  EXPECT_NE(ReadAll(path).find("MimeType=x-scheme-handler/quillan;"), std::string::npos);
  // The `%u` field code stands outside the quotes; inside them it would not be a separate
  // argument.
  EXPECT_NE(ReadAll(path).find(R"(Exec="/opt/q q/veyra_app" %u)"), std::string::npos);
  const std::vector<std::vector<std::string>> want = {
      {"xdg-mime", "default", "quillan.desktop", "x-scheme-handler/quillan"}};
  EXPECT_EQ(runner.calls, want);
  // A non-zero exit of xdg-mime makes the whole registration report false.
  runner.answer = [](const auto&) { return testing::Exited(4); };
  EXPECT_EQ(Await(registerLinkScheme(runner, "/q", config.path().toStdString())), false);
}

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log sink is global and captures this fixture, so TearDown has to clear it before the
    // fixture is destroyed.
    model::SetAppLogSink([this](const model::Log& l) { logs.push_back(l.payload.value_or("")); });
    channel.onArguments = [this](std::vector<std::string> args) {
      for (auto& a : args) listener.push(std::move(a));
    };
  }
  void TearDown() override { model::SetAppLogSink(nullptr); }

  // Runs a later process with `args`; its exit status.
  int Forward(const std::vector<std::string>& args) {
    QProcess p;
    QStringList list{QString::fromStdString(socket)};
    for (const auto& a : args) list << QString::fromStdString(a);
    p.start(VEYRA_LINK_FORWARDER, list);
    EXPECT_TRUE(p.waitForStarted(5000));
    // Waiting with `waitForFinished` would block the event loop that serves the channel, and the
    // forwarder would get no answer.
    SpinUntil([&] { return p.state() == QProcess::NotRunning; }, 10000);
    // A crash gives -1, which keeps it apart from the exit codes the tests expect.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

  // Log lines that end with `text`.
  int Logged(const std::string& text) const {
    // Lines are matched by their end, because text may stand before the message. The size check
    // comes first, since the unsigned subtraction would wrap for a line shorter than `text`.
    int n = 0;
    for (const auto& l : logs)
      n += l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    return n;
  }

  QTemporaryDir home;
  std::string socket = home.path().toStdString() + "/" + kLinkSocketName;
  LinkChannel channel{socket};
  LinkListener listener;
  std::vector<std::string> logs;
};

TEST_F(Links, ALaterProcessHandsItsLinkOverAndExitsZero) {
  // The port 8080 appears only in the link's query, so it serves below as a marker for query text
  // that leaked into the log.
  const std::string link = "quillan://install-config?url=http%3A%2F%2F127.0.0.1%3A8080%2Fa.yaml";
  EXPECT_EQ(Forward({link}), 1);  // nobody serves yet
  ASSERT_TRUE(channel.listen());
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Links before the listener starts wait for it.
  EXPECT_EQ(Forward({link}), 0);
  // A link with another host is accepted from the sender and logged, but does not reach the
  // handler.
  EXPECT_EQ(Forward({"quillan://other?url=x"}), 0);
  std::vector<std::string> got;
  listener.startAppLinksListener([&](std::string url) { got.push_back(std::move(url)); });
  // Both waiting links are handled inside the start call, so no spinning is needed before this
  // check.
  ASSERT_EQ(got, std::vector<std::string>{"http://127.0.0.1:8080/a.yaml"});
  // Matching the line's end also proves that nothing of the query follows the host.
  EXPECT_EQ(Logged("onAppLink: quillan://install-config"), 1);
  EXPECT_EQ(Logged("onAppLink: quillan://other"), 1);
  for (const auto& l : logs) EXPECT_EQ(l.find("8080"), std::string::npos) << l;

  // A second listener replaces the first.
  std::vector<std::string> second;
  listener.startAppLinksListener([&](std::string url) { second.push_back(std::move(url)); });
  EXPECT_EQ(Forward({"quillan://install-config?url="}), 0);
  // The sender's exit does not prove that the handler has run, so the test waits for the delivery
  // itself.
  SpinUntil([&] { return !second.empty(); }, 5000);
  // An empty url value is still delivered, as an empty string.
  EXPECT_EQ(second, std::vector<std::string>{""});
  EXPECT_EQ(got.size(), 1u);

  channel.close();
  EXPECT_FALSE(fs::exists(socket));
}

// File permissions are opened up on purpose, so a refusal can only come from the check of the
// peer's user id.
TEST_F(Links, AnotherUsersProcessIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  ASSERT_TRUE(channel.listen());
  listener.startAppLinksListener([&](std::string url) { logs.push_back("handled " + url); });
  // Open the way to the socket, so only the peer check stands between.
  ::chmod(home.path().toUtf8().constData(), 0755);
  ::chmod(socket.c_str(), 0666);
  // The forwarder runs from the opened folder: the checkout's may be closed to other users.
  const std::string forwarder = home.path().toStdString() + "/forwarder";
  fs::copy_file(VEYRA_LINK_FORWARDER, forwarder);
  ::chmod(forwarder.c_str(), 0755);
  QProcess p;
  // This runs in the child before the program starts. The group is changed first, because after
  // giving up root the process may no longer change it. Exit code 9 marks a failed switch, so it
  // is not mistaken for a refusal.
  p.setChildProcessModifier([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
  });
  p.start(QString::fromStdString(forwarder),
          {QString::fromStdString(socket), "quillan://install-config?url=x"});
  ASSERT_TRUE(p.waitForStarted(5000));
  SpinUntil([&] { return p.state() == QProcess::NotRunning; }, 10000);
  ASSERT_NE(p.exitCode(), 9) << "could not become another user";
  // The handler writes to the log list, so a delivered link would show up here as "handled x".
  EXPECT_EQ(Logged("handled x"), 0);
  int refused = 0;
  for (const auto& l : logs) refused += l.find("refused a connection from uid 65534") != l.npos;
  EXPECT_EQ(refused, 1);
}

TEST_F(Links, AStaleSocketIsReplacedAndALiveOneIsNot) {
  { std::ofstream(socket) << "stale"; }
  // A plain file at the path has nobody listening behind it, so it counts as stale and is
  // replaced.
  ASSERT_TRUE(channel.listen());
  LinkChannel another(socket);
  // The first channel still listens, so the second gives way and leaves the socket file alone.
  EXPECT_FALSE(another.listen());
  EXPECT_TRUE(fs::exists(socket));
}

}  // namespace
}  // namespace veyra::app::controller
