/*
 * Runs real programs through ProcessRunner and checks what comes back for normal, failing,
 * crashed, unstartable and overdue commands.
 */
#include "app/controller/command_runner.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>

#include "app/controller/testing/fake_engine_control.h"

namespace veyra::app::controller {
namespace {

using testing::Await;

TEST(ProcessRunner, ArgumentsGoOverAsTheyAreAndTheStatusIsKept) {
  QTemporaryDir dir;
  // The folder is new, so this file can exist at the end only if something ran the touch inside
  // the argument.
  const std::string marker = dir.path().toStdString() + "/pwned";
  ProcessRunner runner;
  struct Case {
    std::vector<std::string> argv;
    bool started;
    int exitCode;
    std::string out;
  };
  const Case cases[] = {
      // a shell would run the substitution; printf prints it
      {{"printf", "%s|%s", "$(touch " + marker + ")", "a 'b' \"c\""},
       true,
       0,
       "$(touch " + marker + ")|a 'b' \"c\""},
      {{"sh", "-c", "exit 3"}, true, 3, ""},
      {{"sh", "-c", "kill -KILL $$"}, true, -1, ""},  // a crash has no exit status
      {{"/nonexistent/program"}, false, -1, ""},
      {{}, false, -1, ""},
  };
  for (const auto& c : cases) {
    const auto r = Await(runner.run(c.argv));
    // Stops here when no result came, since the lines below dereference it.
    ASSERT_TRUE(r) << describeCommand(c.argv);
    EXPECT_EQ(r->started, c.started) << describeCommand(c.argv);
    EXPECT_EQ(r->exitCode, c.exitCode) << describeCommand(c.argv);
    EXPECT_EQ(r->out, c.out) << describeCommand(c.argv);
    EXPECT_EQ(r->ok(), c.started && c.exitCode == 0);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The 200 ms limit strikes long before the 30 seconds are up. The killed program still counts as
// started, but its exit code stays -1, so ok() is false.
TEST(ProcessRunner, ACommandPastItsTimeIsKilled) {
  ProcessRunner runner(200);
  const auto r = Await(runner.run({"sleep", "30"}), 10000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->started);
  EXPECT_FALSE(r->ok());
}

}  // namespace
}  // namespace veyra::app::controller
