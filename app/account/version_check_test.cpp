/*
 * Checks the version comparison, the choice of an announced version and the whole dialog flow of
 * the update check. The flow tests share a fixture that puts a configuration into a client, runs
 * the check to its end and then looks at what the recording dialogs and opener collected. They run
 * as version 1.2.3 under the key linux, so the announced versions are to be read against that.
 */
#include "app/account/version_check.h"

#include <gtest/gtest.h>

#include "app/account/panel_discovery.h"
#include "app/account/test_fixture.h"

namespace veyra::app::account {
namespace {

using testing::Await;
using testing::AwaitVoid;

TEST(CompareVersions, NumericPartsMissingPartsAndBuildNumbers) {
  // The first pair tells numbers from text: as text "1.2.10" would sort before "1.2.9". The last
  // shows that a higher major part outweighs everything after it, the build number included.
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.2.10", "1.2.9", 1}, {"1.3", "1.2.99", 1}, {"1.2.3+5", "1.2.3", 1},
               {"1.2", "1.2.0", 0},    {"1.2.0+0", "1.2", 0}, {"1.2.9", "1.2.10", -1},
               {"2", "1.99.99+9", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto order = compareVersions(c.a, c.b);
    ASSERT_TRUE(order) << order.error().Message();
    EXPECT_EQ(*order, c.order);
  }
  // One input for each way to fail: a letter in a part, an empty part between dots, an empty text,
  // a letter in the build number, and a minus sign, which parses as a number and is refused for
  // being negative.
  for (const char* bad : {"1.x", "1..2", "", "1.2+b", "-1.2"}) {
    SCOPED_TRACE(bad);
    // Tried on both sides, since the two texts are read one after the other and either may fail.
    EXPECT_FALSE(compareVersions(bad, "1.2.3"));
    EXPECT_FALSE(compareVersions("1.2.3", bad));
  }
}

// The defaults give a download and no notes; a test passes nullopt for the piece it wants to be
// missing.
PanelBootstrapConfig Announcing(std::optional<std::map<std::string, std::string>> version,
                                std::optional<std::string> download = "https://dl.test/app",
                                std::optional<std::string> notes = std::nullopt) {
  PanelBootstrapConfig c;
  c.version = std::move(version);
  c.download = std::move(download);
  c.notes = std::move(notes);
  return c;
}

TEST(FindNewerVersion, OnlyANewerVersionForThePlatformKeyWithADownload) {
  // macos carries the higher version, so a lookup that ignored the key could return 9.0.0.
  const std::map<std::string, std::string> map = {{"linux", "1.2.4"}, {"macos", "9.0.0"}};
  auto found = findNewerVersion(Announcing(map, "https://dl.test/app", "n"), "1.2.3", "linux");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (AppVersionInfo{"1.2.4", "https://dl.test/app", "n"}));

  struct Case {
    const char* what;
    PanelBootstrapConfig config;
  } none[] = {{"equal", Announcing({{{"linux", "1.2.3"}}})},
              {"older", Announcing({{{"linux", "1.2.2"}}})},
              {"other platform only", Announcing({{{"macos", "9.0.0"}}})},
              {"no download", Announcing(map, std::nullopt)},
              {"no version map", Announcing(std::nullopt)}};
  for (const auto& c : none) {
    SCOPED_TRACE(c.what);
    auto r = findNewerVersion(c.config, "1.2.3", "linux");
    // Having nothing to offer is a success holding an empty optional, not an error, so both layers
    // are tested.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(*r);
  }
  testing::Captured captured;
  EXPECT_FALSE(findNewerVersion(Announcing({{{"linux", "1.x"}}}), "1.2.3", "linux"));
  EXPECT_NE(captured.Stop().find("Error checking for update: "), std::string::npos);
}

TEST(ServiceValuesFile, UpdatePlatformKeyIsLinux) {
  EXPECT_EQ(testing::TestValues().updatePlatformKey, "linux");
}

// Answers at once without a real dialog: calls are appended to shown in order, and confirm returns
// what answer holds at that time.
class RecordingDialogs final : public UpdateDialogs {
 public:
  bool hasContext() const override { return context; }
  QCoro::Task<bool> confirm(std::string title, std::vector<std::string> content,
                            std::string confirmText, std::string cancelText) override {
    shown.push_back({title, content, {confirmText, cancelText}});
    co_return answer;
  }
  QCoro::Task<> inform(std::string title, std::string text, std::string confirmText) override {
    shown.push_back({title, {text}, {confirmText}});
    co_return;
  }
  // A confirmation stores two buttons, the confirming one first, and inform stores one, so
  // comparing the list also tells which kind was shown.
  struct Shown {
    std::string title;
    std::vector<std::string> content;
    std::vector<std::string> buttons;
    bool operator==(const Shown&) const = default;
  };
  std::vector<Shown> shown;
  bool context = true;
  bool answer = true;
};

class CheckForUpdate : public ::testing::Test, public testing::ClientFixture {
 protected:
  // Waits for the check to finish, so expectations after it see the final state. Passing nullopt
  // leaves the client without a configuration.
  void Run(std::optional<PanelBootstrapConfig> config) {
    client->setBootstrapConfig(std::move(config));
    AwaitVoid(checkForUpdate({client.get(), &dialogs, &opener, "1.2.3", "linux"}));
  }
  const RecordingDialogs::Shown kFailed{
      "Check for updates", {"Could not check for updates"}, {"确定"}};
  RecordingDialogs dialogs;
  testing::RecordingOpener opener;
};

TEST_F(CheckForUpdate, NewerVersionOffersTheDownloadWithNotesDecodedAsUtf8) {
  testing::Captured captured(false);
  // The notes go in with one character per byte, and the dialog must show them decoded.
  Run(Announcing({{{"linux", "1.3.0"}}}, "https://dl.test/app", byteCharsFromBytes("修复")));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0], (RecordingDialogs::Shown{
                                  "Discover the new version", {"1.3.0", "修复"},
                                  {"Go to download", "取消"}}));
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://dl.test/app"});
  ASSERT_TRUE(client->newerVersion());
  EXPECT_EQ((*client->newerVersion())["version"], "1.3.0");

  // The same version declined: the dialog appears but the opener stays unused. The lists are
  // emptied first because they still hold the first round.
  dialogs.answer = false;
  dialogs.shown.clear();
  opener.opened.clear();
  Run(Announcing({{{"linux", "1.3.0"}}}));
  EXPECT_EQ(dialogs.shown.size(), 1u);
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(CheckForUpdate, NothingToOfferShowsNothing) {
  // An equal version, a newer one without a download (the {} is an empty optional), and no version
  // map.
  for (auto config : {Announcing({{{"linux", "1.2.3"}}}), Announcing({{{"linux", "1.3"}}}, {}),
                      Announcing(std::nullopt)}) {
    Run(config);
  }
  // Here a newer version does exist; only the missing context keeps the dialog away.
  dialogs.context = false;
  Run(Announcing({{{"linux", "1.3.0"}}}));
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(CheckForUpdate, FailuresShowTheCheckFailedDialog) {
  // In the notes case C3 opens a two-byte UTF-8 sequence but 28 is not a continuation byte, so
  // strict decoding fails after the newer version was already found.
  struct Case {
    const char* what;
    std::optional<PanelBootstrapConfig> config;
  } cases[] = {
      {"no configuration", std::nullopt},
      {"unreadable version", Announcing({{{"linux", "1.x"}}})},
      {"notes not UTF-8", Announcing({{{"linux", "1.3"}}}, "https://dl.test/app",
                                     byteCharsFromBytes("\xC3\x28"))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    dialogs.shown.clear();
    testing::Captured captured;
    Run(c.config);
    EXPECT_EQ(dialogs.shown, std::vector<RecordingDialogs::Shown>{kFailed});
    EXPECT_NE(captured.Stop().find("Error checking for updates: "), std::string::npos);
  }
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(CheckForUpdate, OnlyWebDownloadsAreOpened) {
  testing::Captured captured(false);
  for (const char* download : {"file:///x", "javascript:alert(1)", "https://"}) {
    SCOPED_TRACE(download);
    Run(Announcing({{{"linux", "1.3"}}}, download));
  }
  // One confirmation per address: the address is tested after the user agrees, so the dialog still
  // appears.
  EXPECT_EQ(dialogs.shown.size(), 3u);
  EXPECT_TRUE(opener.opened.empty());
}

}  // namespace
}  // namespace veyra::app::account
