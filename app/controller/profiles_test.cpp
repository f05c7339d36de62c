/*
 * Tests label numbering, file naming, the update interval and the download path of profiles. The
 * label and interval tests are plain calls, while the download tests fetch from a local nginx
 * through a real network manager into a temporary home. Two globals stand for the engine: one
 * holds the verdict it gives and the other counts how often it is asked, which shows whether a
 * download got as far as validation. Controller tests then look at the provider list, the log and
 * the dialogs.
 */
#include "app/controller/profiles.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QDir>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "app/controller/testing/recording_controller.h"
#include "app/controller/testing/recording_dialogs.h"
#include "tests/support/nginx.h"

namespace veyra::app::controller {
namespace {

using model::Profile;

// Sets only id and label; the other fields keep the model's defaults, on which some tests rely.
Profile Labelled(std::string id, std::optional<std::string> label) {
  Profile p;
  p.id = std::move(id);
  p.label = std::move(label);
  return p;
}

TEST(ProfileLabels, NextLabelAndUniqueLabels) {
  // The less obvious rows: "Work(99)" carries into a new digit, "A(1)B" has its number in the
  // middle, "()" has no digits to raise, and "(7)" has nothing before the parenthesis.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"Work", "Work(1)"}, {"Work(1)", "Work(2)"}, {"Work(9)", "Work(10)"},
           {"Work(99)", "Work(100)"}, {"A(1)B", "A(1)B(1)"}, {"()", "()(1)"}, {"(7)", "(8)"}})
    EXPECT_EQ(nextLabel(in), out) << in;

  std::vector<Profile> list{Labelled("1", "Work")};
  list = setProfile(list, Labelled("2", "Work"));
  EXPECT_EQ(list[1].label, "Work(1)");
  // Two steps are needed here: "Work" belongs to profile 1 and "Work(1)" to profile 2, so the
  // search ends at "Work(2)".
  list = setProfile(list, Labelled("3", "Work"));
  EXPECT_EQ(list[2].label, "Work(2)");
  list = setProfile(list, Labelled("4", "A(1)B"));
  list = setProfile(list, Labelled("5", "A(1)B"));
  EXPECT_EQ(list[4].label, "A(1)B(1)");
  // A replace by the same id keeps its label and its place.
  auto replaced = setProfile(list, Labelled("2", "Work(1)"));
  ASSERT_EQ(replaced.size(), list.size());
  EXPECT_EQ(replaced[1].label, "Work(1)");
  // No label stays none unless another profile carries the id as its label.
  EXPECT_EQ(uniqueLabel(list, std::nullopt, "9"), std::nullopt);
  // The id stands in for the missing label, and since it is taken it is numbered like one: "9"
  // becomes "9(1)".
  EXPECT_EQ(uniqueLabel({Labelled("1", "9")}, std::nullopt, "9"), "9(1)");
  EXPECT_EQ(removeProfileById(list, "2").size(), list.size() - 1);
}

TEST(ProfileFiles, IdsArePlainNamesAndUniqueInTheList) {
  QTemporaryDir home;
  const std::string h = home.path().toStdString();
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_FALSE(profileFilePath(h, bad)) << bad;
    EXPECT_FALSE(profileProvidersDirectory(h, bad)) << bad;
    EXPECT_FALSE(writeProfileFile(h, bad, "x")) << bad;
  }
  // A refused write must not even create the profiles directory, so the home stays empty, hidden
  // entries included.
  EXPECT_TRUE(QDir(home.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(h).parent_path() / "x.yaml"));

  Profile a = newProfileIn({}, "u");
  Profile b = newProfileIn({a}, "u");
  EXPECT_NE(a.id, b.id);
  Profile first = newProfileIn({}, "u");
  // The list occupies the id one above that of `first`, so a new id that lands on it has to move
  // on.
  Profile later = newProfileIn({Labelled(std::to_string(std::stoll(first.id) + 1), "x")}, "u");
  EXPECT_NE(later.id, std::to_string(std::stoll(first.id) + 1));

  // Reading a missing file's time creates nothing.
  EXPECT_EQ(profileFileModified(h, "7"), std::nullopt);
  EXPECT_FALSE(profileFileExists(h, "7"));
  ASSERT_TRUE(writeProfileFile(h, "7", "mixed-port: 1\n"));
  EXPECT_TRUE(profileFileModified(h, "7").has_value());
  auto perms = std::filesystem::status(*profileFilePath(h, "7")).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ProfileUpdate, DueAfterTheIntervalHasPassed) {
  const auto now = model::DateTime{1'700'000'000'000'000};
  // One hour in microseconds, too large for a signed 32-bit integer.
  const std::int64_t hour = 3'600'000'000;
  // `autoUpdate` is not set before the first two checks, which therefore rely on its default being
  // on.
  Profile p = Labelled("1", std::nullopt);
  p.url = "http://127.0.0.1/";
  p.autoUpdateDuration = std::chrono::hours(24);
  // With a 24-hour interval this is due in one hour; the 25 hours below put the due time one hour
  // into the past.
  p.lastUpdateDate = model::DateTime{now.microsSinceEpoch - 23 * hour};
  EXPECT_FALSE(profileDue(p, now));
  p.lastUpdateDate = model::DateTime{now.microsSinceEpoch - 25 * hour};
  EXPECT_TRUE(profileDue(p, now));
  p.autoUpdate = false;
  EXPECT_FALSE(profileDue(p, now));
  p.autoUpdate = true;
  p.url.clear();
  EXPECT_FALSE(profileDue(p, now));
  // Any text will do: profileDue asks only whether the address is empty and does not parse it.
  p.url = "x";
  p.lastUpdateDate.reset();
  EXPECT_TRUE(profileDue(p, now));
}

// The engine's verdict for the next validateConfig calls.
std::string g_verdict;
int g_validations = 0;
// Stands in for the engine. It ignores the text, so a test decides the outcome through `g_verdict`
// alone.
QCoro::Task<std::string> Validate(std::string) {
  ++g_validations;
  std::string verdict = g_verdict;  // a copy: g++ 12 moves from a co_returned global
  co_return verdict;
}

using testing::RecordingDialogs;

class ProfileDownload : public ::testing::Test {
 protected:
  // The verdict and the counter are globals that outlive a test, so they are reset before each
  // one. The port is picked before nginx starts because both its configuration and Url() need it.
  void SetUp() override {
    g_verdict.clear();
    g_validations = 0;
    port_ = veyra::testing::FreePort();
    nginx_.Write("www/plain.yaml", "mixed-port: 7890\n");
    nginx_.Write("www/named.yaml", "proxies: []\n");
    // The bytes 0xff and 0xfe never occur in valid UTF-8, so this body fails the encoding check
    // before the engine is asked.
    nginx_.Write("www/bad.yaml", std::string("a: \xff\xfe\n"));
    std::string why;
    // Only named.yaml gets the two headers; plain.yaml goes without them, to exercise the
    // fallbacks for label and usage.
    if (!nginx_.Start("server { listen 127.0.0.1:" + std::to_string(port_) +
                          "; access_log $DIR/access.log; root $DIR/www;"
                          " location = /named.yaml { add_header Content-Disposition"
                          " \"attachment; filename*=UTF-8''Mon%20Profil.yaml\";"
                          " add_header subscription-userinfo"
                          " \"upload=1; download=2; total=10; expire=3\"; } }",
                      {{"127.0.0.1", port_}}, why)) {
      // A server that does not start fails the test in CI, where a skip could go unnoticed, and
      // skips it elsewhere. Both macros return from SetUp, and the test body does not run.
      if (veyra::testing::InCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    ctx_.home = home_.path().toStdString();
    ctx_.validate = Validate;
    // The fixture owns this manager, so `ownedNetwork` stays empty.
    ctx_.network = &network_;
    ctx_.userAgent = "BgVorne/v1.0.0 vorne-nimb Platform/macos";
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  std::string FileOf(const std::string& id) {
    std::ifstream f(*profileFilePath(ctx_.home, id), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  veyra::testing::Nginx nginx_;
  std::uint16_t port_ = 0;
  QTemporaryDir home_;
  QNetworkAccessManager network_;
  ProfileContext ctx_;
};

TEST_F(ProfileDownload, HeadersGiveLabelAndUsageAndTheBodyIsWrittenAsItCame) {
  Profile named = Labelled("11", std::nullopt);
  named.url = Url("named.yaml");
  auto got = QCoro::waitFor(fetchProfile(ctx_, named));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->label, "Mon Profil.yaml");
  ASSERT_TRUE(got->subscriptionInfo);
  // The values follow the order upload, download, total, expire, which is also the order in the
  // header.
  EXPECT_EQ(*got->subscriptionInfo, (model::SubscriptionInfo{1, 2, 10, 3}));
  EXPECT_TRUE(got->lastUpdateDate.has_value());
  EXPECT_EQ(FileOf("11"), "proxies: []\n");
  EXPECT_NE(nginx_.Read("access.log").find("BgVorne/v1.0.0 vorne-nimb Platform/macos"),
            std::string::npos);

  Profile plain = Labelled("12", std::nullopt);
  plain.url = Url("plain.yaml");
  got = QCoro::waitFor(fetchProfile(ctx_, plain));
  ASSERT_TRUE(got) << got.error().Message();
  // With neither a label of its own nor a file name from the server, the profile is named after
  // its id.
  EXPECT_EQ(got->label, "12");
  // The usage is present but holds default values when the header is missing.
  EXPECT_EQ(*got->subscriptionInfo, model::SubscriptionInfo{});
}

TEST_F(ProfileDownload, FailuresRaiseAndLeaveTheOldFile) {
  // Gives the failing downloads below something to destroy: the file must still read "old" after
  // them.
  ASSERT_TRUE(writeProfileFile(ctx_.home, "13", "old\n"));
  Profile p = Labelled("13", "L");
  p.url = Url("plain.yaml");
  g_verdict = "yaml: line 1: did not find expected key";
  auto got = QCoro::waitFor(fetchProfile(ctx_, p));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), g_verdict);
  EXPECT_EQ(FileOf("13"), "old\n");

  // With an accepting engine again, the encoding check is the only thing left that can refuse the
  // body.
  g_verdict.clear();
  p.url = Url("bad.yaml");
  got = QCoro::waitFor(fetchProfile(ctx_, p));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("UTF-8"), std::string::npos);

  // A missing page with a token in its query: the text names only scheme and host.
  p.url = Url("missing.yaml?token=s3cret");
  got = QCoro::waitFor(fetchProfile(ctx_, p));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos) << got.error().Message();
  // The path is checked as well as the query, since it can identify a subscription too.
  EXPECT_EQ(got.error().Message().find("missing"), std::string::npos) << got.error().Message();
  EXPECT_NE(got.error().Message().find("http://127.0.0.1"), std::string::npos);
  EXPECT_EQ(FileOf("13"), "old\n");
}

TEST_F(ProfileDownload, AStalledServerFailsAfterTheInactivityTimeOut) {
  // The connection is established but no byte ever comes back, so only the transfer timeout can
  // end the request.
  QTcpServer stalled;
  ASSERT_TRUE(stalled.listen(QHostAddress::LocalHost, 0));
  // Replaces the default of 30 seconds to keep the test short.
  ctx_.inactivityTimeout = std::chrono::milliseconds(300);
  Profile p = Labelled("14", std::nullopt);
  p.url = "http://127.0.0.1:" + std::to_string(stalled.serverPort()) + "/slow";
  auto got = QCoro::waitFor(fetchProfile(ctx_, p));
  ASSERT_FALSE(got);
  EXPECT_FALSE(profileFileExists(ctx_.home, "14"));
}

TEST_F(ProfileDownload, EnsureProfileFileDownloadsAMissingOrEmptyFileOnly) {
  Profile p = Labelled("15", std::nullopt);
  p.url = Url("plain.yaml");
  EXPECT_EQ(profileFileModified(ctx_.home, "15"), std::nullopt);
  ASSERT_TRUE(QCoro::waitFor(ensureProfileFile(ctx_, p)));
  EXPECT_EQ(FileOf("15"), "mixed-port: 7890\n");
  EXPECT_EQ(g_validations, 1);
  ASSERT_TRUE(QCoro::waitFor(ensureProfileFile(ctx_, p)));
  // An unchanged count shows that a file with content was not downloaded again.
  EXPECT_EQ(g_validations, 1);
  // Opening with trunc and closing at once leaves an existing file of size 0, which has to count
  // as missing.
  std::ofstream(*profileFilePath(ctx_.home, "15"), std::ios::trunc);
  ASSERT_TRUE(QCoro::waitFor(ensureProfileFile(ctx_, p)));
  EXPECT_EQ(g_validations, 2);
  EXPECT_EQ(FileOf("15"), "mixed-port: 7890\n");
}

// Three cases in list order: "21" was never updated and its page is missing, "22" was updated 23
// hours ago and is not due, "23" was updated 25 hours ago and is. The failing one comes first, so
// the update of "23" proves that the loop goes on.
TEST_F(ProfileDownload, AutoUpdateLogsFailuresAndGoesOn) {
  testing::StateFixture f;
  RecordingDialogs dialogs;
  const auto now = model::DateTime::Now();
  // A fixed clock lets the stored update time be compared exactly with `now` below.
  ctx_.now = [now] { return now; };
  Profile broken = Labelled("21", "a");
  broken.url = Url("missing.yaml");
  broken.autoUpdateDuration = std::chrono::hours(24);
  Profile fresh = Labelled("22", "b");
  fresh.url = Url("plain.yaml");
  fresh.autoUpdateDuration = std::chrono::hours(24);
  fresh.lastUpdateDate = model::DateTime{now.microsSinceEpoch - 23LL * 3'600'000'000};
  Profile stale = fresh;
  stale.id = "23";
  stale.label = "c";
  stale.lastUpdateDate = model::DateTime{now.microsSinceEpoch - 25LL * 3'600'000'000};
  f.state.providers().profilesProvider.Set({broken, fresh, stale});
  // The current profile is the one that gets updated, which is what schedules the re-apply checked
  // at the end.
  f.state.providers().currentProfileIdProvider.Set(std::string("23"));
  ProfileController profiles(f.state, ctx_, dialogs);
  QCoro::waitFor(profiles.autoUpdateProfiles());

  EXPECT_FALSE(profileFileExists(ctx_.home, "22"));
  EXPECT_EQ(FileOf("23"), "mixed-port: 7890\n");
  const auto& list = f.state.providers().profilesProvider.Read();
  // Index 2 also shows that an update leaves a profile at its place in the list.
  EXPECT_EQ(list[2].lastUpdateDate, now);
  ASSERT_EQ(f.state.appState().logs->size(), 1u);
  const auto& log = *f.state.appState().logs->begin();
  EXPECT_EQ(log.logLevel, model::LogLevel::info);
  EXPECT_NE(log.payload->find("404"), std::string::npos) << *log.payload;
  // The apply is only scheduled at this point; pending() shows that it has not been run directly.
  EXPECT_TRUE(f.state.debouncer().pending(model::DebounceTag::applyProfile));
}

TEST_F(ProfileDownload, AProfileLinkAsksThenDownloadsAndBecomesCurrent) {
  testing::StateFixture f;
  RecordingDialogs dialogs;
  ProfileController profiles(f.state, ctx_, dialogs);
  // Needed for the download: addProfileFromUrl returns early while no home frame is there.
  f.state.homeFrame = true;
  dialogs.confirm = false;
  const std::string url = Url("named.yaml");
  QCoro::waitFor(profiles.confirmProfileLink(url));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].first, "AddProfile");
  EXPECT_EQ(dialogs.shown[0].second, "Do you want to pass " + url + " CreateProfile");
  // After a refusal the list is still empty, so the question comes before any change to it.
  EXPECT_TRUE(f.state.providers().profilesProvider.Read().empty());

  dialogs.confirm = true;
  QCoro::waitFor(profiles.confirmProfileLink(url));
  const auto& list = f.state.providers().profilesProvider.Read();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "Mon Profil.yaml");
  // No profile was current and no `addProfile` hook is set, so the default path makes the new one
  // current.
  EXPECT_EQ(f.state.config().currentProfileId, list[0].id);

  // A failed download is shown under the same title; nothing is added.
  QCoro::waitFor(profiles.confirmProfileLink(Url("missing.yaml")));
  EXPECT_EQ(dialogs.shown.back().first, "AddProfile");
  EXPECT_EQ(f.state.providers().profilesProvider.Read().size(), 1u);
}

}  // namespace
}  // namespace veyra::app::controller
