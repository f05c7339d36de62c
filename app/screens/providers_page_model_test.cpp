/*
 * Checks the time-ago wording, the path check, the page's rows and the three provider actions
 * against a fake engine that the tests answer by hand. A launched action runs until it waits for
 * the engine; the test then takes the pending request, replies, and spins until the action's slot
 * is set. The actions reach the outside through the fixture's ProviderActionsDeps, which records
 * failures, messages and picker folders for the tests to read.
 */
#include "app/screens/providers_page_model.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/controller/app_controller.h"
#include "app/controller/core_message_listener.h"
#include "app/controller/link_test_fixture.h"
#include "app/controller/testing/recording_controller.h"

namespace veyra::app::screens {
namespace {

using controller::Millis;
using Json = nlohmann::ordered_json;

// Starts the action; the slot is set once it ended.
std::shared_ptr<std::optional<bool>> Launch(QCoro::Task<> task) {
  // The task is a parameter, not a capture: the lambda object is gone once Launch returns, while a
  // parameter lives in the coroutine's own frame until it ends.
  return controller::testing::Spawn([](QCoro::Task<> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

model::DateTime Ago(std::int64_t seconds, const model::DateTime& now) {
  return {now.microsSinceEpoch - seconds * 1'000'000, false};
}

TEST(ProvidersTimeAgo, WholeUnitsByTheTable) {
  const auto now = model::DateTime::Now();
  const std::int64_t day = 86400;
  // The rows show where division truncates: 61 minutes is 1 hour, 45 / 30 days is 1 month, 364
  // days is under a year and gives 364 / 30 = 12 months. The unit stays plural for 1.
  struct Row {
    std::int64_t seconds;
    const char* text;
  } rows[] = {
      {59, "Just"},
      {-60, "Just"},  // in the future
      {60, "1 Minutes Ago"},
      {61 * 60, "1 Hours Ago"},
      {3 * day, "3 Days Ago"},
      {29 * day, "29 Days Ago"},
      {45 * day, "1 Months Ago"},
      {364 * day, "12 Months Ago"},
      {400 * day, "1 Years Ago"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(formatTimeAgo(Ago(r.seconds, now), now), r.text) << r.seconds;

  model::ExternalProvider p;
  p.updateAt = Ago(3 * day, now);
  EXPECT_EQ(providerInfoLine(p, now), "3 Days Ago");
  p.count = 120;
  EXPECT_EQ(providerInfoLine(p, now), "3 Days Ago  ·  120 entries");
}

TEST(ProvidersPath, OnlyInsideTheHomesProviderFolders) {
  const QString home = "/h/app";
  // Paths are judged after normalising: ../app/rules/r against /h/app lands in /h/app/rules/r and
  // passes. The folder itself is refused, and so is /h/app/providersx/p, which shares only leading
  // letters with a folder.
  struct Row {
    const char* path;
    const char* checked;  // "" when refused
  } rows[] = {
      {"/h/app/providers/1/p.yaml", "/h/app/providers/1/p.yaml"},
      {"/h/app/proxies/0a1b", "/h/app/proxies/0a1b"},
      {"/h/app/rules/r.txt", "/h/app/rules/r.txt"},
      {"providers/1/p.yaml", "/h/app/providers/1/p.yaml"},  // relative to the home
      {"/h/app/providers/./1//p.yaml", "/h/app/providers/1/p.yaml"},
      {"/h/app/providers/../../x", ""},
      {"/h/app/providers/../config.yaml", ""},
      {"/h/app/providers", ""},
      {"/h/app/providersx/p", ""},
      {"/etc/passwd", ""},
      {"../app/rules/r", "/h/app/rules/r"},
  };
  for (const auto& r : rows) {
    auto checked = checkedProviderPath(home, r.path);
    if (*r.checked) {
      ASSERT_TRUE(checked) << r.path;
      EXPECT_EQ(*checked, r.checked) << r.path;
    } else {
      EXPECT_FALSE(checked) << r.path;
    }
  }
}

TEST(ProvidersPath, ALinkOutOfTheFolderIsRefused) {
  QTemporaryDir home, outside;
  ASSERT_TRUE(QDir(home.path()).mkpath("rules"));
  // By the time of the check the link resolves to a real file in the other directory. Its own path
  // lies under rules, so comparing the text alone would accept it.
  ASSERT_TRUE(QFile::link(outside.path() + "/x", home.path() + "/rules/l"));
  QFile target(outside.path() + "/x");
  ASSERT_TRUE(target.open(QIODevice::WriteOnly));
  target.close();
  EXPECT_FALSE(checkedProviderPath(home.path(), home.path() + "/rules/l"));
}

// Providers over the fake engine: the page's rows and the three actions.
class Providers : public controller::StateLinkTest {
 protected:
  void SetUp() override {
    StateLinkTest::SetUp();
    StartState(1200, 6);
    state->setAppController(&recording);
    auto d = std::make_shared<ProviderActionsDeps>();
    d->state = state.get();
    d->core = core.get();
    d->home = home.path();
    // Records the action's error, with a missing title as "tip". `action` is taken by value, so
    // its captures stay in this coroutine's frame during the wait. `this` is read through the
    // closure afterwards, so the function in deps must live until the action ends.
    d->safeRun = [this](std::function<QCoro::Task<Result<>>()> action, std::optional<QString> title,
                        bool silent) -> QCoro::Task<bool> {
      auto r = co_await action();
      if (!r)
        failures.push_back(
            {silent, title.value_or("tip"), QString::fromStdString(r.error().Message())});
      co_return r.has_value();
    };
    d->showMessage = [this](QString title, QString text) { messages.emplace_back(title, text); };
    d->pickFile = [this](QString dir) -> QCoro::Task<controller::PickedFile> {
      pickedIn.push_back(dir);
      co_return controller::PickedFile{picked, {}};
    };
    d->updateGroupsDebounced = [this] { controller::updateGroupsDebounced(*state); };
    controller::ControllerDeps cd;
    cd.core = core.get();
    app = std::make_unique<controller::AppController>(*state, std::move(cd));
    d->refreshProviders = [this] { return app->refreshProviders(); };
    deps = d;
  }
  void TearDown() override {
    // The controller was built on a reference to *state, so it goes before the base class tears
    // down.
    app.reset();
    StateLinkTest::TearDown();
  }

  // One provider as the engine's JSON. Without `path` the key is left out, which the upload test
  // uses for a provider with no file.
  static Json Record(const std::string& name, const std::string& type, const std::string& vehicle,
                     std::int64_t count = 0, std::optional<std::string> path = std::nullopt) {
    Json j{{"name", name},
           {"type", type},
           {"vehicle-type", vehicle},
           {"count", count},
           {"update-at", "2024-01-02T03:04:05Z"},
           {"subscription-info", nullptr}};
    if (path) j["path"] = *path;
    return j;
  }
  // The ASSERT leaves only this function; the calling test would go on with the old list.
  void Set(const Json& list) {
    auto read = controller::ReadExternalProviders(list.dump());
    ASSERT_TRUE(read);
    state->providers().providersProvider.Set(*read);
  }
  // Answers the next read, which must be `method`; its data.
  Json Answer(const std::string& method, Json data) {
    auto read = control.TakeRead();
    EXPECT_TRUE(read);
    // A missing request is reported without stopping here, because ASSERT macros need a void
    // function.
    if (!read) return {};
    EXPECT_EQ((*read)["action"]["method"], method);
    control.Reply(*read, std::move(data));
    return (*read)["action"]["data"];
  }
  // Flattens the page for comparing: "# " and the title for a header, the provider's name for a
  // row, "-" for anything else, such as the divider between two rows.
  std::vector<std::string> Kinds(const ProvidersPageModel& page) {
    std::vector<std::string> out;
    for (const auto& e : page.entries()) {
      const auto m = e.toMap();
      const QString kind = m["kind"].toString();
      out.push_back((kind == "header" ? "# " + m["title"].toString()
                     : kind == "row"  ? m["value"].toMap()["name"].toString()
                                      : QString("-"))
                        .toStdString());
    }
    return out;
  }
  QString FileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString("<none>");
  }
  struct Failure {
    bool silent;
    QString title, text;
  };
  QTemporaryDir home;
  controller::testing::RecordingController recording;
  std::unique_ptr<controller::AppController> app;
  std::shared_ptr<const ProviderActionsDeps> deps;
  std::vector<Failure> failures;
  std::vector<std::pair<QString, QString>> messages;
  std::vector<QString> pickedIn;
  std::optional<QByteArray> picked;
};

TEST_F(Providers, SectionsByTypeInListOrder) {
  ProvidersPageModel page(deps, clock);
  struct Row {
    const char* name;
    Json list;
    std::vector<std::string> shown;
  } rows[] = {
      {"none", Json::array(), {}},
      {"no rule providers",
       Json::array({Record("a", "Proxy", "HTTP"), Record("b", "Proxy", "File")}),
       {"# Proxy providers", "a", "-", "b"}},
      {"both, another type left out",
       Json::array({Record("r", "Rule", "HTTP"), Record("o", "Other", "HTTP"),
                    Record("a", "Proxy", "File")}),
       {"# Proxy providers", "a", "# Rule providers", "r"}},
  };
  for (const auto& r : rows) {
    Set(r.list);
    EXPECT_EQ(Kinds(page), r.shown) << r.name;
  }
  // A file provider has only Upload; HTTP has Sync too.
  const auto row = [&](int i) { return page.entries()[i].toMap()["value"].toMap(); };
  // These indexes rest on the last table row, shown as header, a, header, r: 1 is the file
  // provider and 3 the HTTP one.
  EXPECT_FALSE(row(1)["canSync"].toBool());
  EXPECT_TRUE(row(3)["canSync"].toBool());

  // The engine's empty answer (a time-out) empties the page.
  page.refresh();
  Answer("getExternalProviders", "");
  ASSERT_TRUE(controller::testing::SpinUntil([&] { return page.entries().isEmpty(); }));
}

TEST_F(Providers, UpdateAllOneDialogWithTheFailuresInFinishingOrder) {
  Set(Json::array({Record("p1", "Proxy", "HTTP"), Record("p2", "Proxy", "File"),
                   Record("r1", "Rule", "HTTP")}));
  auto done = Launch(updateAllProviders(deps));
  // No reply has been given yet, so the flag is set before the action first waits.
  for (const auto& p : state->providers().providersProvider.Read()) EXPECT_TRUE(p.isUpdating);
  std::map<std::string, Json> reads;
  // Taking three requests before any reply proves that the updates run side by side. Keying them
  // by provider name makes the order of sending irrelevant.
  for (int i = 0; i < 3; ++i) {
    auto read = control.TakeRead();
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["action"]["method"], "updateExternalProvider");
    reads[(*read)["action"]["data"]] = *read;
  }
  // Replies come as r1, p2, p1 while the list is p1, p2, r1, so the message matches only if
  // failures are gathered as they finish. A non-empty reply is the error text, and a failed
  // provider is still read again from the engine.
  control.Reply(reads["r1"], "r1 failed");
  Answer("getExternalProvider", Record("r1", "Rule", "HTTP", 5).dump());
  control.Reply(reads["p2"], "");
  Answer("getExternalProvider", Record("p2", "Proxy", "File", 6).dump());
  control.Reply(reads["p1"], "p1 failed");
  Answer("getExternalProvider", Record("p1", "Proxy", "HTTP", 7).dump());
  ASSERT_TRUE(controller::testing::SpinUntil([&] { return done->has_value(); }));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "tip");
  EXPECT_EQ(messages[0].second, "r1: r1 failed \np1: p1 failed \n");
  for (const auto& p : state->providers().providersProvider.Read()) {
    EXPECT_FALSE(p.isUpdating) << p.name;
    // The records started with a count of 0, so this shows that the second read replaced each row,
    // the failed ones too.
    EXPECT_NE(p.count, 0) << p.name;
  }
  // The whole batch leads to one group update, held back until the debounce runs out on the test
  // clock.
  EXPECT_EQ(recording.count("updateGroups"), 0u);
  clock.Advance(Millis(600));
  EXPECT_EQ(recording.count("updateGroups"), 1u);
}

TEST_F(Providers, SyncFailureIsShownUnderTipAndTheRowIsReplaced) {
  Set(Json::array({Record("p1", "Proxy", "HTTP", 1), Record("f", "Proxy", "File", 1)}));
  const auto providers = state->providers().providersProvider.Read();
  // A file provider does not sync.
  auto none = Launch(syncProvider(deps, providers[1]));
  // Already set without spinning, since the action ends without waiting for the engine.
  EXPECT_TRUE(none->has_value());

  auto done = Launch(syncProvider(deps, providers[0]));
  EXPECT_TRUE(state->providers().providersProvider.Read()[0].isUpdating);
  Answer("updateExternalProvider", "download failed");
  Answer("getExternalProvider", Record("p1", "Proxy", "HTTP", 9).dump());
  ASSERT_TRUE(controller::testing::SpinUntil([&] { return done->has_value(); }));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_FALSE(failures[0].silent);
  EXPECT_EQ(failures[0].title, "tip");
  EXPECT_EQ(failures[0].text, "download failed");
  const auto row = state->providers().providersProvider.Read()[0];
  EXPECT_FALSE(row.isUpdating);
  // The count goes from 1 to 9 although the download failed: the row comes from the read after it.
  EXPECT_EQ(row.count, 9);
  clock.Advance(Millis(600));
  EXPECT_EQ(recording.count("updateGroups"), 1u);
}

// The provider's file is written only once the engine took the text, and only inside the
// home's provider folders.
TEST_F(Providers, UploadWritesOnlyAcceptedTextToACheckedPath) {
  const QString file = home.path() + "/providers/1/p.yaml";
  ASSERT_TRUE(QDir().mkpath(home.path() + "/providers/1"));
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
  }
  // Runs one upload with cleared records. No `reply` means no request is expected; an empty one
  // means the engine accepted the text, after which the provider is read back; any other is the
  // engine's error. A `reply` needs `bytes`, which are compared with the request.
  const auto upload = [&](std::optional<std::string> path, std::optional<QByteArray> bytes,
                          std::optional<std::string> reply) {
    failures.clear();
    pickedIn.clear();
    picked = bytes;
    Set(Json::array({Record("p", "Proxy", "File", 1, path)}));
    auto done = Launch(uploadProviderFile(deps, state->providers().providersProvider.Read()[0]));
    if (reply) {
      const Json data = Answer("sideLoadExternalProvider", *reply);
      // The action's data is itself JSON held in a string, so it is parsed a second time.
      const Json request = Json::parse(data.get<std::string>());
      EXPECT_EQ(request["providerName"], "p");
      EXPECT_EQ(request["data"], bytes->toStdString());
      if (reply->empty()) Answer("getExternalProvider", Record("p", "Proxy", "File", 4).dump());
    }
    EXPECT_TRUE(controller::testing::SpinUntil([&] { return done->has_value(); }));
  };

  // The bytes ff and fe cannot occur in UTF-8, so decoding fails before the engine is asked.
  upload(file.toStdString(), QByteArray("bad \xff\xfe"), std::nullopt);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].silent);
  EXPECT_EQ(FileText(file), "old");

  upload(file.toStdString(), QByteArray("proxies: []"), std::string("parse error"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].text, "parse error");
  EXPECT_EQ(FileText(file), "old");

  upload(file.toStdString(), QByteArray("proxies: [] # ü"), std::string());
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(FileText(file), "proxies: [] # ü");
  EXPECT_EQ(state->providers().providersProvider.Read()[0].count, 4);
  EXPECT_EQ(pickedIn, std::vector<QString>{home.path()});

  // An HTTP provider's file without a path of its own, in a folder not made yet.
  const QString hashed = home.path() + "/proxies/0a1b2c";
  upload(hashed.toStdString(), QByteArray("x"), std::string());
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(FileText(hashed), "x");

  QTemporaryDir outsideDir;
  // Both paths end in outsideDir. The second begins under providers, but its two `..` steps lead
  // to the home's parent, where the other temporary directory sits too.
  for (const QString& outside :
       {outsideDir.path() + "/elsewhere.yaml",
        home.path() + "/providers/../../" + QFileInfo(outsideDir.path()).fileName() + "/x"}) {
    upload(outside.toStdString(), QByteArray("y"), std::nullopt);
    ASSERT_EQ(failures.size(), 1u) << outside.toStdString();
    // The refusal comes before the picker opens, so no file is asked for in vain.
    EXPECT_TRUE(pickedIn.empty());
    EXPECT_FALSE(QFile::exists(QDir::cleanPath(outside)));
  }

  // No path, or a cancelled picker: nothing at all.
  upload(std::nullopt, QByteArray("z"), std::nullopt);
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(pickedIn.empty());
  upload(file.toStdString(), std::nullopt, std::nullopt);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(FileText(file), "proxies: [] # ü");
  EXPECT_FALSE(control.TakeRead(200));  // nothing was sent
}

}  // namespace
}  // namespace veyra::app::screens
