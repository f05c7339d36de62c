/*
 * Checks AppPaths with a map in place of the platform's answers and a handler that records fatal
 * calls in place of ending the process. The default handler is covered as well, in a death test,
 * because it exits.
 */
#include "app/controller/app_paths.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <map>

namespace veyra::app::controller {
namespace {

using Kind = QStandardPaths::StandardLocation;

// A kind not in the map yields an empty string, which is how the look-up says that the platform
// has no answer.
AppPaths::Lookup From(std::map<Kind, std::string> answers) {
  return [answers](Kind k) {
    auto it = answers.find(k);
    return it == answers.end() ? std::string() : it->second;
  };
}

TEST(AppPaths, AsksThePlatformOnce) {
  // A real directory is needed, since the constructor drops a downloads path that does not exist.
  QTemporaryDir downloads;
  int fatal = 0;
  AppPaths paths(From({{QStandardPaths::AppDataLocation, "/home/u/.local/share/app"},
                       {QStandardPaths::TempLocation, "/tmp"},
                       {QStandardPaths::DownloadLocation, downloads.path().toStdString()}}),
                 [&](const std::string&) { ++fatal; });
  EXPECT_TRUE(paths.ok());
  EXPECT_EQ(paths.homeDirectory(), "/home/u/.local/share/app");
  EXPECT_EQ(paths.temporaryDirectory(), "/tmp");
  EXPECT_EQ(paths.downloadDirectory(), downloads.path().toStdString());
  EXPECT_EQ(fatal, 0);

  // No downloads directory, or one that does not exist: none.
  for (std::string d : {std::string(), std::string("/nonexistent/Downloads")}) {
    AppPaths p(From({{QStandardPaths::AppDataLocation, "/h"},
                     {QStandardPaths::TempLocation, "/tmp"},
                     {QStandardPaths::DownloadLocation, d}}),
               [&](const std::string&) { ++fatal; });
    EXPECT_EQ(p.downloadDirectory(), std::nullopt) << d;
  }
  EXPECT_EQ(fatal, 0);
}

TEST(AppPaths, NoHomeDirectoryIsAClearFatalError) {
  std::vector<std::string> messages;
  // Only the temporary directory is answered, so the single message must be the one about the
  // home.
  AppPaths p(From({{QStandardPaths::TempLocation, "/tmp"}}),
             [&](const std::string& m) { messages.push_back(m); });
  EXPECT_FALSE(p.ok());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("application-data directory"), std::string::npos);

  // The default handler tells the user and exits with a non-zero status instead of waiting.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the exit does not end the test run.
  EXPECT_EXIT(AppPaths(From({{QStandardPaths::TempLocation, "/tmp"}})),
              ::testing::ExitedWithCode(1), "no application-data directory");
}

}  // namespace
}  // namespace veyra::app::controller
