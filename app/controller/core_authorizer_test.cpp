/*
 * Runs the authorisation of the engine file on a real file with real capabilities, as root, and
 * reads the resulting set back from the file system. The fixture copies a system binary into a
 * folder whose name holds shell syntax, so a command line that went through a shell would leave a
 * file named pwned behind. A recording runner keeps the argument lists and lets setcap run without
 * its pkexec prefix. Refusals are tried with runners of their own, which keeps the fixture's call
 * list out of them.
 */
#include "app/controller/core_authorizer.h"

#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>

#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/recording_runner.h"

namespace veyra::app::controller {
namespace {

namespace fs = std::filesystem;
using model::AuthorizeCode;
using testing::Await;
using testing::RecordingRunner;

// Gives the empty text both for a file without capabilities and for one that cannot be read. The
// set and its text are separate libcap allocations, and each needs its own cap_free.
std::string CapText(const std::string& path) {
  cap_t caps = cap_get_file(path.c_str());
  if (!caps) return "";
  char* text = cap_to_text(caps, nullptr);
  std::string out = text;
  cap_free(text);
  cap_free(caps);
  return out;
}

// False when the text does not parse or when the set cannot be written to the file.
bool SetCaps(const std::string& path, const char* text) {
  cap_t caps = cap_from_text(text);
  const bool ok = caps && cap_set_file(path.c_str(), caps) == 0;
  if (caps) cap_free(caps);
  return ok;
}

// A copy of /bin/true as the engine file, in a folder whose name the shell would run.
class EngineFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "setting file capabilities needs root";
    folder = dir.path().toStdString() + "/a b'c $(touch pwned)";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0700));
    engine = folder + "/veyraCore";
    fs::copy_file("/bin/true", engine);
    fs::permissions(engine, fs::perms(0755));
    // This is only a probe for file system support; the attribute is removed again so that a test
    // starts without capabilities.
    if (!SetCaps(engine, "cap_net_raw=ep")) {
      GTEST_SKIP() << "this file system does not take file capabilities";
    }
    ::removexattr(engine.c_str(), "security.capability");
    runner.passThrough = true;  // no polkit daemon here: run setcap directly
    // Dropping the first word leaves setcap with the arguments it would get under pkexec.
    runner.rewrite = [](std::vector<std::string> argv) {
      if (!argv.empty() && argv[0] == "pkexec") argv.erase(argv.begin());
      return argv;
    };
  }
  // Searches the working directory as well, because touch with a relative name creates the file
  // wherever the command runs.
  bool Pwned() const {
    for (const auto& e : fs::recursive_directory_iterator(dir.path().toStdString()))
      if (e.path().filename() == "pwned") return true;
    return fs::exists("pwned");
  }

  QTemporaryDir dir;
  std::string folder, engine;
  RecordingRunner runner;
};

TEST_F(EngineFile, AuthorisesOnceWithExactlyTheThreeCapabilities) {
  EXPECT_FALSE(isCoreHelperAuthorized(engine));
  EXPECT_EQ(Await(authorizeCoreHelper(runner, engine)), AuthorizeCode::success);
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0][0], "pkexec");
  EXPECT_EQ(runner.calls[0][2], kCoreCapabilities);
  EXPECT_EQ(runner.calls[0][3], engine);
  // libcap writes the names by capability number (10, 12, 13), so the order differs from
  // kCoreCapabilities although the set is the same.
  EXPECT_EQ(CapText(engine), "cap_net_bind_service,cap_net_admin,cap_net_raw=ep");
  EXPECT_EQ(fs::status(engine).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_TRUE(isCoreHelperAuthorized(engine));
  EXPECT_EQ(Await(authorizeCoreHelper(runner, engine)), AuthorizeCode::none);
  EXPECT_EQ(runner.calls.size(), 1u);
  EXPECT_FALSE(Pwned());
}

TEST_F(EngineFile, OnlyTheExactSetCountsWhateverOrderItIsWrittenIn) {
  // Each refused case departs from the wanted set in one respect: no effective flag, one
  // capability too few, one too many, or an added inheritable flag.
  const std::pair<const char*, bool> cases[] = {
      {"cap_net_raw,cap_net_admin,cap_net_bind_service=ep", true},
      {"cap_net_admin,cap_net_bind_service,cap_net_raw=p", false},
      {"cap_net_admin,cap_net_bind_service=ep", false},
      {"cap_net_admin,cap_net_bind_service,cap_net_raw,cap_sys_admin=ep", false},
      {"cap_net_admin,cap_net_bind_service,cap_net_raw=eip", false}};
  for (const auto& [text, authorised] : cases) {
    ASSERT_TRUE(SetCaps(engine, text)) << text;
    EXPECT_EQ(isCoreHelperAuthorized(engine), authorised) << text;
  }
}

TEST_F(EngineFile, ARefusedPromptOrAnUnsafeFileIsAnErrorAndChangesNothing) {
  RecordingRunner refused;
  refused.answer = [](const auto&) { return testing::Exited(126); };
  EXPECT_EQ(Await(authorizeCoreHelper(refused, engine)), AuthorizeCode::error);
  EXPECT_EQ(CapText(engine), "");

  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"folder writable by others", [&] { fs::permissions(folder, fs::perms(0777)); }},
      {"engine of another user, writable by its group",
       [&] {
         // Only a file the app owns is tightened to 0700, so a change of owner keeps the loose
         // mode in place for the check.
         ASSERT_EQ(::chown(engine.c_str(), 65534, 65534), 0);
         fs::permissions(engine, fs::perms(0770));
       }},
      {"engine of another user, runnable by others",
       [&] {
         ASSERT_EQ(::chown(engine.c_str(), 65534, 65534), 0);
         fs::permissions(engine, fs::perms(0755));
       }},
  };
  for (const auto& c : cases) {
    // Restores the good state first, since the previous case may have left a changed folder mode
    // or owner.
    fs::permissions(folder, fs::perms(0700));
    ASSERT_EQ(::chown(engine.c_str(), 0, 0), 0);
    fs::permissions(engine, fs::perms(0755));
    c.make();
    RecordingRunner unsafe;
    EXPECT_EQ(Await(authorizeCoreHelper(unsafe, engine)), AuthorizeCode::error) << c.name;
    // The refusal has to come before any command is run.
    EXPECT_TRUE(unsafe.calls.empty()) << c.name;
    EXPECT_EQ(CapText(engine), "") << c.name;
  }
}

}  // namespace
}  // namespace veyra::app::controller
