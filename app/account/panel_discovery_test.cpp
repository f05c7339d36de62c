/*
 * Runs the selector against two fake panels and a hand-driven clock to pin down who wins each
 * race, and when. A test scripts the routes, spawns the selection, waits in real time until the
 * requests or log lines show that the coroutines have reached their timers, and only then advances
 * the clock. Moving the clock earlier would leave a timer that starts later still waiting. A
 * race's losers outlive the selection, so tests that hold an answer release it and let the
 * remaining timers run out.
 */
#include "app/account/panel_discovery.h"

#include <gtest/gtest.h>

#include "app/account/test_fixture.h"

namespace veyra::app::account {
namespace {

using namespace testing;
using controller::Millis;

// Two panels are needed so that competing links or domains can answer differently. The selector is
// declared last and so is destroyed first, before the values and the opener it points to.
class Discovery : public ::testing::Test, public ClientFixture {
 protected:
  void SetUp() override {
    if (panel.Port() == 0 || second.Port() == 0)
      PEER_UNAVAILABLE("fake_panel.py did not start: " + panel.Server().Lines());
    values = TestValues();
    values.noticeAddress = panel.Origin() + "/getTime";
    // The selector keeps the address of values, so a later change to linkText takes effect without
    // building a new one.
    selector = std::make_unique<PanelDomainSelector>(
        PanelDomainSelectorOptions{client.get(), &state, &values, &opener});
  }
  // The built-in links become `links`, enciphered by python3-cryptography.
  void Links(const std::string& links) {
    values.linkText = Encipher(values, links);
    // An empty result means that the enciphering failed, and a race over it would test nothing.
    ASSERT_FALSE(values.linkText.empty());
  }
  std::string Link(const std::string& name) { return panel.Origin() + "/link/" + name; }
  // Link "c" delivers `config`.
  void Config(const Json& config) {
    Links(Link("c"));
    panel.Script({{"route", "link/c"}, {"config", config}});
  }
  // Spins the event loop until `p` has seen a request for `route`.
  static bool Requested(veyra::testing::FakePanel& p, const std::string& route) {
    // Counts the fake server's own output lines, so it shows that the request arrived and not
    // merely that it was sent.
    return SpinUntil([&] { return p.Server().Count("request " + route) > 0; }, 10000);
  }
  // Waits (real time) until the log ring or the console holds `text`.
  bool Logged(Captured& c, const std::string& text) {
    return SpinUntil([&] { return c.ring.find(text) != std::string::npos; }, 5000);
  }

  veyra::testing::FakePanel panel{VEYRA_FAKE_PANEL, {}};
  veyra::testing::FakePanel second{VEYRA_FAKE_PANEL, {}};
  ServiceValues values;
  RecordingOpener opener;
  std::unique_ptr<PanelDomainSelector> selector;
};

TEST_F(Discovery, FirstLinkToCompleteDecidesAndAFailureCompletesFiveSecondsLater) {
  // Link a fails at once and its failure completes at 5 s. An answer from b at 3 s is therefore in
  // time; in the other round b is still held when the 5 s are over.
  for (int releaseAt : {3, 7}) {
    SCOPED_TRACE(releaseAt);
    panel.Reset();
    second.Reset();
    const std::string b = second.Origin() + "/link/b";
    // The bar separates the links in the deciphered text.
    Links(Link("a") + "|" + b);
    panel.Script({{"route", "link/a"}, {"status", 404}});
    second.Script({{"route", "link/b"},
                  {"hold", true},
                  {"config", {{"domain", {panel.Origin()}}, {"api_path", "api/v1"}}}});
    Captured captured;
    auto selected = controller::testing::Spawn(selector->selectPanelDomain());
    // Both conditions must hold before the clock moves: b's request is open, and a's failure has
    // been logged, which happens just before its delay starts.
    ASSERT_TRUE(Requested(second, "link/b"));
    ASSERT_TRUE(Logged(captured, "Link " + model::maskText(Link("a")) +
                                     " access failed: Invalid status code"));
    if (releaseAt == 3) {
      // At 3000 ms a's failure still has 2 s to wait, so b's answer is the first to complete.
      clock.Advance(Millis(3000));
      second.Release("link/b");
      ASSERT_TRUE(SpinUntil([&] { return selected->has_value(); }, 10000));
      ASSERT_TRUE(**selected);
      EXPECT_EQ((**selected)->selectedDomain, QUrl(QString::fromStdString(panel.Origin())));
      EXPECT_TRUE(client->guestConfig());
    } else {
      // Exactly the failure delay: a's failure completes first and the selection ends without a
      // configuration, although b could still have answered.
      clock.Advance(Millis(5000));
      ASSERT_TRUE(SpinUntil([&] { return selected->has_value(); }, 10000));
      EXPECT_FALSE(**selected);
      EXPECT_NE(captured.Stop().find("链接 " + Link("a") + " 测试失败"), std::string::npos);
      // Lets the held request finish, so that the loser can reach its end below.
      second.Release("link/b");
    }
    // The loser runs to its end too.
    EXPECT_TRUE(SpinUntil(
        [&] {
          // The clock moves inside the condition because a loser may start new timers while it
          // finishes; the loop ends when none is pending.
          clock.Advance(Millis(1000));
          return clock.PendingTimers() == 0;
        },
        5000));
  }
}

// Checks where each part of a failure goes: the cause appears in the log at once, while the
// returned error names only the link and comes 5 s later.
TEST_F(Discovery, BootstrapDocumentFailures) {
  struct Case {
    Json script;
    const char* error;
  };
  // One case for each stage: the body is not base64, the document lacks its required field, and
  // the status is not 200.
  const Case cases[] = {
      {{{"body", "???"}}, "Invalid base64 data"},
      {{{"config", {{"api_path", "x"}}}}, "Domain field is required"},
      {{{"status", 500}}, "Invalid status code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Json script = c.script;
    script["route"] = "link/x";
    panel.Script(script);
    Captured captured;
    auto got = controller::testing::Spawn(selector->fetchBootstrapConfig(Link("x")));
    ASSERT_TRUE(Logged(captured, std::string(" access failed: ") + c.error)) << captured.ring;
    // The failure is already logged, but the fetch must still be waiting out its delay.
    EXPECT_FALSE(got->has_value());
    clock.Advance(Millis(5000));
    ASSERT_TRUE(SpinUntil([&] { return got->has_value(); }, 5000));
    ASSERT_FALSE(**got);
    EXPECT_EQ((*got)->error().Message(), "链接 " + Link("x") + " 测试失败");
  }
  // The document's bytes are read one per character: a byte that is not UTF-8 reads too, and
  // the notes turn back into their text.
  const QByteArray doc("{\"domain\":[\"http://127.0.0.1:1\"],\"notes\":\"\xe6\x96\xb0 \xff\"}");
  panel.Script({{"route", "link/x"}, {"body", doc.toBase64().toStdString()}});
  auto read = Await(selector->fetchBootstrapConfig(Link("x")));
  ASSERT_TRUE(read && *read) << (*read).error().Message();
  // The three bytes of the first character come back unchanged, and the lone \xff, which is not
  // valid UTF-8, turns into the replacement character U+FFFD.
  EXPECT_EQ(utf8FromByteChars(*(*read)->notes), "\xe6\x96\xb0 \xef\xbf\xbd");

  // A text that does not decipher: one empty link, none 5 s later.
  values.linkText = "%%%";
  auto selected = controller::testing::Spawn(selector->selectPanelDomain());
  // Gives the fetch 50 ms of real time to fail and start its delay. After that the limit is exact:
  // still waiting at 4999 ms, done at 5000 ms.
  SpinUntil([] { return false; }, 50);
  clock.Advance(Millis(4999));
  SpinUntil([] { return false; }, 50);
  EXPECT_FALSE(selected->has_value());
  clock.Advance(Millis(1));
  ASSERT_TRUE(SpinUntil([&] { return selected->has_value(); }, 5000));
  EXPECT_FALSE(**selected);
}

// Three rounds on one fixture: a slow success beats a quick failure, two failures fall back to the
// first domain, and two stalled probes time out. Each round leaves a loser behind, so counts are
// compared with those taken just before the round.
TEST_F(Discovery, DomainRaces) {
  const std::string a = panel.Origin(), b = second.Origin();
  Config({{"domain", {a, b}}});
  // The first fails at once, the second answers at 2 s.
  panel.Script({{"route", "guest/comm/config"}, {"status", 500}});
  second.Script({{"route", "guest/comm/config"}, {"hold", true}});
  Captured captured;
  auto selected = controller::testing::Spawn(selector->selectPanelDomain());
  ASSERT_TRUE(Requested(second, "guest/comm/config"));
  clock.Advance(Millis(2000));
  second.Release("guest/comm/config");
  ASSERT_TRUE(SpinUntil([&] { return selected->has_value(); }, 10000));
  ASSERT_TRUE(**selected);
  // The second domain answers at 2 s, while the first one's failure would not complete until 5 s.
  EXPECT_EQ((**selected)->selectedDomain, QUrl(QString::fromStdString(b)));
  EXPECT_NE(captured.ring.find("Selected best domain: " + model::maskText(b)), std::string::npos);
  EXPECT_EQ(client->bootstrapConfig()->selectedDomain, QUrl(QString::fromStdString(b)));
  EXPECT_TRUE(client->guestConfig());

  // Both fail: the first, after 5 s. (The loser above completes first.)
  clock.Advance(Millis(5000));
  // Adds up both panels, because the count is used to see that each has received one more request.
  auto guestRequests = [&] {
    return panel.Server().Count("request guest/comm/config") +
           second.Server().Count("request guest/comm/config");
  };
  // Probes fill the guest configuration only when there is none, so the earlier round's value
  // would stay and hide the failure of this one.
  client->setGuestConfig(std::nullopt);
  second.Script({{"route", "guest/comm/config"}, {"status", 500}});
  std::size_t before = captured.Count("Error getting guest config");
  selected = controller::testing::Spawn(selector->selectPanelDomain());
  // Two new error lines mean that both probes have failed and are in their delay, so a single
  // advance of 5 s completes them.
  ASSERT_TRUE(SpinUntil([&] { return captured.Count("Error getting guest config") == before + 2; },
                        10000));
  clock.Advance(Millis(5000));
  ASSERT_TRUE(SpinUntil([&] { return selected->has_value(); }, 10000));
  ASSERT_TRUE(**selected);
  // The first domain of the list is the fallback, although neither of them answered.
  EXPECT_EQ((**selected)->selectedDomain, QUrl(QString::fromStdString(a)));
  EXPECT_NE(captured.ring.find("All domain tests failed: "), std::string::npos);
  EXPECT_FALSE(client->guestConfig());

  // Stalled probes time out after 15 s and fail, so they cannot hold the selection.
  clock.Advance(Millis(5000));
  panel.Script({{"route", "guest/comm/config"}, {"hold", true}});
  second.Script({{"route", "guest/comm/config"}, {"hold", true}});
  before = guestRequests();
  const std::size_t failed = captured.Count("Error getting guest config");
  selected = controller::testing::Spawn(selector->selectPanelDomain());
  // Two requests open and exactly two timers pending: these are the transfer time-outs, so the
  // advance of 15 s is sure to reach both.
  ASSERT_TRUE(SpinUntil([&] { return guestRequests() == before + 2 && clock.PendingTimers() == 2; },
                        10000));
  clock.Advance(Millis(15000));
  ASSERT_TRUE(SpinUntil([&] { return captured.Count("Error getting guest config") == failed + 2; },
                        10000));
  // The time-out alone does not end the race, since the failure delay comes on top: 15 s and 5 s
  // make 20 s in all.
  EXPECT_FALSE(selected->has_value());
  clock.Advance(Millis(5000));
  ASSERT_TRUE(SpinUntil([&] { return selected->has_value(); }, 10000));
  ASSERT_TRUE(**selected);
  EXPECT_EQ((**selected)->selectedDomain, QUrl(QString::fromStdString(a)));
  EXPECT_EQ(captured.Count("TimeoutError"), 2u);
  panel.Release("guest/comm/config");
  second.Release("guest/comm/config");
}

TEST_F(Discovery, OneDomainIsSelectedEvenWithoutItsGuestConfiguration) {
  Config({{"domain", {panel.Origin()}}});
  panel.Script({{"route", "guest/comm/config"}, {"status", 503}});
  // A single domain is not probed in a race and has no failure delay, so the test need not move
  // the clock.
  auto selected = Await(selector->selectPanelDomain());
  ASSERT_TRUE(selected && *selected);
  EXPECT_EQ((*selected)->selectedDomain, QUrl(QString::fromStdString(panel.Origin())));
  EXPECT_FALSE(client->guestConfig());
  // A port other than the default stays in the guest route's address.
  EXPECT_EQ(panel.Raw("guest/comm/config").size(), 1u);
}

TEST_F(Discovery, AFailingCustomDomainIsDropped) {
  // panel.test is known to no resolver; the request gets to the second panel only because ip.test
  // is mapped to the loopback address.
  const std::string custom = "http://panel.test:" + std::to_string(second.Port());
  names["ip.test"] = "127.0.0.1";
  Config({{"domain", {panel.Origin()}},
          {"cust_domain", {{"status", true}, {"ipDomain", "ip.test"}, {"domain", custom}}}});
  second.Script({{"route", "guest/comm/config"}, {"status", 500}});
  auto selected = Await(selector->selectPanelDomain());
  ASSERT_TRUE(selected && *selected);
  EXPECT_EQ((*selected)->selectedDomain, QUrl(QString::fromStdString(panel.Origin())));
  // The custom entry is gone from the returned configuration, which is what ends the rewriting
  // checked next.
  EXPECT_FALSE((*selected)->custDomain);
  ASSERT_EQ(second.Raw("guest/comm/config").size(), 1u);  // the custom attempt, rewritten
  // Later requests for the custom host are not rewritten: panel.test does not resolve.
  auto reply = Await(client->send("GET", QUrl(QString::fromStdString(custom + "/x"))));
  EXPECT_FALSE(reply->status);
  EXPECT_EQ(second.Raw("x").size(), 0u);

  // A custom domain that answers is selected at once.
  second.Script({{"route", "guest/comm/config"}, {"status", 200}});
  // A new selection fetches the bootstrap document again, so the custom domain dropped before is
  // back and gets another try.
  selected = Await(selector->selectPanelDomain());
  ASSERT_TRUE(selected && *selected);
  // The custom domain wins although the list also holds a working one, because it is tried before
  // the list.
  EXPECT_EQ((*selected)->selectedDomain, QUrl(QString::fromStdString(custom)));
}

// The address is opened only when "T" names veyra and "S" is a web address. The cases break one
// condition at a time: another target, an empty address, a file address, no target list.
TEST_F(Discovery, RemoteNoticeOpensOnlyWebAddressesMeantForUs) {
  const std::string web = "https://127.0.0.1:" + std::to_string(panel.Port()) + "/w";
  struct Case {
    Json notice;
    bool opens;
  };
  const Case cases[] = {
      {{{"T", {"veyra"}}, {"S", web}}, true},
      {{{"T", {"other"}}, {"S", web}}, false},
      {{{"T", {"veyra"}}, {"S", ""}}, false},
      {{{"T", {"veyra"}}, {"S", "file:///etc/passwd"}}, false},
      {{{"S", web}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice.dump());
    // The opener records across cases, so its list is emptied before each one.
    opener.opened.clear();
    panel.Script({{"route", "getTime"}, {"notice", c.notice}});
    AwaitVoid(selector->checkRemoteLaunchNotice());
    EXPECT_EQ(opener.opened, c.opens ? std::vector<std::string>{web} : std::vector<std::string>{});
  }
  // A header with the text "null" is treated like a missing one, not as a notice that fails to
  // decipher.
  panel.Script({{"route", "getTime"}, {"notice", "null"}});
  Captured captured;
  AwaitVoid(selector->checkRemoteLaunchNotice());
  EXPECT_NE(captured.Stop().find("Error getting time data: Missing data"), std::string::npos);
  panel.Script({{"route", "getTime"}, {"status", 403}});
  Captured again;
  AwaitVoid(selector->checkRemoteLaunchNotice());
  EXPECT_NE(again.Stop().find("Error getting time data: Failed to fetch time data"),
            std::string::npos);
  // The last loop case opened nothing, so an empty list here speaks for the two failing answers as
  // well.
  EXPECT_TRUE(opener.opened.empty());
}

TEST(FirstToComplete, LosersKeepRunning) {
  controller::ManualClock clock;
  // The clock is captured by reference in the lambda object, not in the coroutine's frame, so the
  // lambda must live as long as its tasks. The counter is passed by value, which lets each task
  // share its ownership.
  auto slow = [&](int ms, int v, std::shared_ptr<int> done) -> QCoro::Task<int> {
    co_await controller::Sleep(clock, Millis(ms));
    *done += 1;
    co_return v;
  };
  auto done = std::make_shared<int>(0);
  std::vector<QCoro::Task<int>> tasks;
  // The slower task goes in first, so that winning by position would give 2 instead of 1.
  tasks.push_back(slow(200, 2, done));
  tasks.push_back(slow(100, 1, done));
  auto first = controller::testing::Spawn(firstToComplete(std::move(tasks)));
  clock.Advance(Millis(100));
  ASSERT_TRUE(SpinUntil([&] { return first->has_value(); }, 2000));
  EXPECT_EQ(**first, 1);
  clock.Advance(Millis(100));
  // At 200 ms the loser finishes too and raises the count to 2, which it could not do if the race
  // had destroyed it.
  EXPECT_TRUE(SpinUntil([&] { return *done == 2; }, 2000));
}

}  // namespace
}  // namespace veyra::app::account
