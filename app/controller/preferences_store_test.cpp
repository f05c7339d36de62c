/*
 * Checks the preference store, the start-up load and the check after sign-in against real files in
 * a temporary directory. Where persistence matters, a test writes through one store and reads
 * through a second one opened on the same path, because a store reads its file when it is
 * constructed. The state fixture receives the loaded configuration, and a scripted dialog answers
 * the question about a corrupt file.
 */
#include "app/controller/preferences_store.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/controller/testing/recording_controller.h"
#include "app/l10n/catalogue.h"

namespace veyra::app::controller {
namespace {

// Answers each message with `confirm` and records title and text in order, so a test can check
// both the wording and the number of questions.
class Dialogs final : public AppDialogs {
 public:
  QCoro::Task<bool> showMessage(std::string title, std::string message) override {
    shown.emplace_back(std::move(title), std::move(message));
    co_return confirm;
  }
  QCoro::Task<Result<>> runWithLoading(std::function<QCoro::Task<Result<>>()> work,
                                       std::string) override {
    co_return co_await work();
  }
  bool confirm = false;
  std::vector<std::pair<std::string, std::string>> shown;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Preferences : public ::testing::Test {
 protected:
  // Gives the same path on each call, so stores built one after another in a test share one file;
  // the directory itself is new for each test.
  std::string File() { return dir.filePath("preferences.json").toStdString(); }
  QTemporaryDir dir;
  testing::StateFixture f;
};

TEST_F(Preferences, AnEmptyStoreLoadsTheDefaultsWithIpv6OnAndWritesNothing) {
  PreferencesStore store(File());
  EXPECT_TRUE(store.isStoreReady());
  loadConfig(store, f.state);
  EXPECT_TRUE(f.state.config().vpnProps.ipv6);
  EXPECT_TRUE(f.state.config().patchVorneConfig.ipv6);
  EXPECT_EQ(f.state.config().patchVorneConfig.mixedPort, 7890);
  // Had the load saved the defaults, the file would exist by now.
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_EQ(l10n::localizedText("tip", "x"), "tip");  // the catalogue is loaded
}

TEST_F(Preferences, AConfigThatDoesNotReadIsKeptAsideAndDefaultsLoad) {
  {
    PreferencesStore store(File());
    // The two texts fail differently: "{" is incomplete JSON, while "[1]" parses but is an array
    // and not an object.
    ASSERT_TRUE(store.Write("config", "{"));
    ASSERT_TRUE(store.Write("vorne_config", "[1]"));
  }
  PreferencesStore store(File());
  loadConfig(store, f.state);
  EXPECT_EQ(f.state.config().profiles.size(), 0u);
  EXPECT_TRUE(f.state.config().vpnProps.ipv6);
  EXPECT_EQ(store.Read("config"), std::nullopt);
  EXPECT_EQ(store.Read("config.unreadable"), "{");
  EXPECT_EQ(store.Read("vorne_config"), std::nullopt);
  EXPECT_EQ(store.Read("vorne_config.unreadable"), "[1]");
  // What was aside survives the next start.
  EXPECT_EQ(PreferencesStore(File()).Read("config.unreadable"), "{");
}

TEST_F(Preferences, SavedSettingsComeBackWithTheSecretOutsideTheFile) {
  model::InMemoryCredentialStore secrets;
  model::JsonContext ctx{&secrets};
  model::Config saved = model::copyWith(model::defaultConfig(), [](model::Config& c) {
    c.dav = model::DAV{"https://dav.example", "me", "pa55word", "backup.zip"};
    c.patchVorneConfig.mixedPort = 7899;
  });
  {
    PreferencesStore store(File());
    ASSERT_TRUE(model::saveConfig(store, saved, ctx));
  }
  const std::string bytes = Slurp(File());
  // The raw bytes are searched, so the password would be found under whatever key it had been
  // written.
  EXPECT_EQ(bytes.find("pa55word"), std::string::npos);
  EXPECT_EQ(secrets.Read(model::kDavPasswordCredential), "pa55word");
  EXPECT_EQ(std::filesystem::status(File()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  PreferencesStore store(File());
  // The same `ctx` is needed again: the file lacks the password, which comes back from `secrets`.
  loadConfig(store, f.state, ctx);
  ASSERT_TRUE(f.state.config().dav);
  EXPECT_EQ(f.state.config().dav->password, "pa55word");
  EXPECT_EQ(f.state.config().patchVorneConfig.mixedPort, 7899);
}

TEST_F(Preferences, AnUnreadableFileAsksAfterSignInAndQuits) {
  // Each round writes the broken file anew. The refusal comes first and the confirmation last, so
  // the file is gone after the loop and `fresh` below starts as an empty, ready store.
  for (bool confirm : {false, true}) {
    std::ofstream(File(), std::ios::trunc) << "not json";
    PreferencesStore store(File());
    EXPECT_FALSE(store.isStoreReady());
    EXPECT_EQ(store.Read("config"), std::nullopt);
    EXPECT_FALSE(store.Write("config", "{}"));
    loadConfig(store, f.state);  // the defaults
    EXPECT_TRUE(f.state.config().patchVorneConfig.ipv6);

    Dialogs dialogs;
    dialogs.confirm = confirm;
    int quits = 0;
    bool ok = QCoro::waitFor(checkPreferencesOnStart(store, dialogs, [&] { ++quits; }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(quits, 1);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].first, "tip");
    EXPECT_EQ(dialogs.shown[0].second, "The cache is corrupt. Do you want to clear it?");
    EXPECT_EQ(std::filesystem::exists(File()), !confirm);
    if (!confirm) {
      // Neither the failed Write nor the load may have replaced the broken content.
      EXPECT_EQ(Slurp(File()), "not json");
    }
  }
  PreferencesStore fresh(File());
  Dialogs dialogs;
  EXPECT_TRUE(QCoro::waitFor(checkPreferencesOnStart(fresh, dialogs, [] { FAIL(); })));
  EXPECT_TRUE(dialogs.shown.empty());
}

}  // namespace
}  // namespace veyra::app::controller
