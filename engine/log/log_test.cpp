/*
 * Tests the level words, the JSON forms, the level gate, the subscriber queues, the platform
 * bridge, fatal exit and timestamps. The fixture routes printed lines into a vector through
 * SetOutput, while events are read from subscriptions, so a test can compare what was printed with
 * what was published. Several tests read a queue right after logging and so rely on the event
 * being queued before the log call returns. Level and sink are process-wide, which is why TearDown
 * resets them.
 */
#include "engine/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/common/observable/async.h"
#include "engine/common/runtime/sync.h"
#include "engine/log/bridge.h"
#include "engine/log/json.h"

namespace veyra::log {
namespace {

using namespace std::chrono_literals;

// Captures printed lines and restores the process-wide state afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutput([this](std::string_view line) {
      // The sink runs on whichever thread logs, so the vector needs the lock.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures this, so it must be removed before the fixture is destroyed.
    SetOutput(nullptr);
    SetLevel(LogLevel::Info);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LogLevelTest, TextForms) {
  struct Case {
    std::string_view text;
    int want;  // -1: "invalid mode"
  } cases[] = {
      {"debug", 0},  {"Debug", 0}, {"info", 1},   {"WARNING", 2}, {"Warning", 2}, {"error", 3},
      {"silent", 4}, {"warn", -1}, {"trace", -1}, {"", -1},       {"none", -1},
  };
  for (const auto& c : cases) {
    auto r = ParseLogLevel(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), "invalid mode");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(static_cast<int>(*r), c.want);
    }
  }
  // 7 lies outside the enum and so takes the fallback after the switch.
  EXPECT_EQ(ToString(static_cast<LogLevel>(7)), "unknown");
  EXPECT_EQ(MarshalJSON(static_cast<LogLevel>(7)).dump(), "\"unknown\"");
  EXPECT_EQ(MarshalJSON(LogLevel::Warning).dump(), "\"warning\"");
  EXPECT_EQ(*UnmarshalJSON(nlohmann::ordered_json("Error")), LogLevel::Error);
  // A number is refused even though 2 is Warning's numeric value: a value that is not a string is
  // parsed as empty text.
  auto num = UnmarshalJSON(nlohmann::ordered_json(2));
  ASSERT_FALSE(num);
  EXPECT_EQ(num.error().Message(), "invalid mode");
}

TEST(LogLevelTest, EventJson) {
  Event e{static_cast<LogLevel>(2), "x"};
  EXPECT_EQ(MarshalJSON(e).dump(), R"({"LogLevel":"warning","Payload":"x"})");
  EXPECT_EQ(e.Type(), "warning");
}

TEST_F(LogTest, LevelGatesPrintingButNotPublishing) {
  // Must come before the first message, since the expected list at the end includes it.
  auto sub = Subscribe();
  SetLevel(LogLevel::Silent);
  Debugln("d %d", 1);
  Errorln("e");
  EXPECT_TRUE(Lines().empty());

  SetLevel(LogLevel::Warning);
  Infoln("hidden %s", "info");
  // %q adds quotes to the message and the printed line escapes them again, so the line shows \"q\"
  // while the payload holds "q".
  Warnln("shown %v and %q", Errorf("boom"), "q");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=warning"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"(msg="shown boom and \"q\"")"), std::string::npos) << lines[0];
  // rfind with position 0 can only match at the start, which makes it a prefix test.
  EXPECT_EQ(lines[0].rfind("time=\"", 0), 0u);
  EXPECT_EQ(lines[0].back(), '\n');
  // The control byte is printed as \x01, while the two UTF-8 bytes of ü are above 0x7f and pass
  // through unchanged.
  Errorln("two\nlines\tand \\ \x01 ü");
  EXPECT_NE(Lines().back().find(R"(msg="two\nlines\tand \\ \x01 ü")"), std::string::npos)
      << Lines().back();

  std::vector<Event> got;
  while (auto e = sub->TryReceive()) got.push_back(*e);
  // Holds the messages hidden by the level too, in logging order, and without the escapes of the
  // printed line.
  std::vector<Event> want = {{LogLevel::Debug, "d 1"},
                             {LogLevel::Error, "e"},
                             {LogLevel::Info, "hidden info"},
                             {LogLevel::Warning, "shown boom and \"q\""},
                             {LogLevel::Error, "two\nlines\tand \\ \x01 ü"}};
  EXPECT_EQ(got, want);
  UnSubscribe(sub);
}

TEST_F(LogTest, UnSubscribeClosesOnce) {
  auto sub = Subscribe();
  Infoln("before");
  UnSubscribe(sub);
  UnSubscribe(sub);
  Infoln("after");
  EXPECT_FALSE(sub->Closed());  // the queued event can still be read
  EXPECT_EQ(sub->Receive()->Payload, "before");
  // Once closed and drained, Receive returns empty instead of waiting, and only then does Closed
  // turn true.
  EXPECT_FALSE(sub->Receive());
  EXPECT_TRUE(sub->Closed());
}

TEST_F(LogTest, StalledSubscriberNeitherBlocksNorLosesOthersEvents) {
  // Keeps 100,000 lines out of the sink; publishing is not affected.
  SetLevel(LogLevel::Silent);
  auto stalled = Subscribe();
  auto reader = Subscribe();
  // Must exceed kSubscriberCapacity, or the stalled subscriber would drop nothing.
  constexpr int kEvents = 100'000;
  std::vector<std::string> got;
  got.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    Debugln("%d", i);
    // The reader keeps up; the stalled subscriber never reads.
    if (i % 100 == 99)
      while (auto e = reader->TryReceive()) got.push_back(e->Payload);
  }
  while (auto e = reader->TryReceive()) got.push_back(e->Payload);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(reader->Dropped(), 0u);
  EXPECT_EQ(stalled->Dropped(),
            static_cast<std::uint64_t>(kEvents - observable::kSubscriberCapacity));
  // A full queue refuses the new event and keeps the old ones, so the very first is still at the
  // front.
  EXPECT_EQ(stalled->TryReceive()->Payload, "0");
  UnSubscribe(stalled);
  UnSubscribe(reader);
}

TEST_F(LogTest, SubscribersSeeOneOrderAcrossThreads) {
  SetLevel(LogLevel::Silent);
  auto a = Subscribe();
  auto b = Subscribe();
  constexpr int kThreads = 8, kPer = 2000;
  auto drain = [](const Subscription& s, std::vector<std::string>& out) {
    while (auto e = s->Receive()) out.push_back(e->Payload);
  };
  std::vector<std::string> gotA, gotB;
  // std::thread copies its arguments, so std::ref is needed for the readers to fill these vectors.
  std::thread ra(drain, a, std::ref(gotA)), rb(drain, b, std::ref(gotB));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([t] {
      for (int i = 0; i < kPer; ++i) Infoln("%d/%d", t, i);
    });
  // The order matters: with the producers joined, each event has been queued or counted as
  // dropped. Closing the queues then ends the drain loops, without which the readers could not be
  // joined.
  for (auto& p : producers) p.join();
  UnSubscribe(a);
  UnSubscribe(b);
  ra.join();
  rb.join();
  // A slow reader may drop; what both received must be in the same order.
  std::set<std::string> inA(gotA.begin(), gotA.end()), inB(gotB.begin(), gotB.end());
  // Keeps what both readers got, in each one's own order: from 1 2 4 and 1 3 4 both lists become 1
  // 4. The texts are unique, so a set is enough for the lookup.
  std::vector<std::string> commonA, commonB;
  for (auto& s : gotA)
    if (inB.count(s)) commonA.push_back(s);
  for (auto& s : gotB)
    if (inA.count(s)) commonB.push_back(s);
  EXPECT_EQ(commonA, commonB);
  EXPECT_EQ(gotA.size() + a->Dropped(), static_cast<std::size_t>(kThreads * kPer));
  EXPECT_EQ(gotB.size() + b->Dropped(), static_cast<std::size_t>(kThreads * kPer));
  // Each producer's own lines stay in order.
  std::vector<int> next(kThreads, -1);
  for (auto& s : gotA) {
    // stoi stops at the slash, so "3/17" gives t = 3, and the part after the slash gives i = 17.
    int t = std::stoi(s), i = std::stoi(s.substr(s.find('/') + 1));
    // Greater rather than exactly one more, because dropped events leave gaps; the start value -1
    // lets 0 pass.
    EXPECT_GT(i, next[t]);
    next[t] = i;
  }
}

TEST_F(LogTest, CoroutineReaderWakesOnEventAndClose) {
  auto sub = Subscribe();
  auto got = std::async(std::launch::async, [&] {
    // The subscription is a parameter, not a capture, so it is stored in the coroutine frame and
    // lives as long as the coroutine.
    return runtime::RunSync([](Subscription s) -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto e = co_await observable::Next(*s)) out.push_back(e->Payload);
      co_return out;
    }(sub));
  });
  for (int i = 0; i < 50; ++i) Infoln("n%d", i);
  // Closing lets the reader finish after the 50 queued events; without it got.get() would wait
  // forever.
  UnSubscribe(sub);
  auto out = got.get();
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(out.front(), "n0");
  EXPECT_EQ(out.back(), "n49");
}

TEST_F(LogTest, BridgeJoinsValuesWithoutFormatting) {
  auto sub = Subscribe();
  kPlatformLogBridge.Warn("a", "b");
  kPlatformLogBridge.Warn(1, 2);
  kPlatformLogBridge.Error("n=", 5, " %d");
  kPlatformLogBridge.TraceContext(0, "t");
  // Strings join without a space, two numbers get one between them, and "%d" stays literal. The
  // leading 0 given to TraceContext does not appear in the payload.
  std::vector<Event> want = {{LogLevel::Warning, "ab"},
                             {LogLevel::Warning, "1 2"},
                             {LogLevel::Error, "n=5 %d"},
                             {LogLevel::Debug, "t"}};
  std::vector<Event> got;
  while (auto e = sub->TryReceive()) got.push_back(*e);
  EXPECT_EQ(got, want);
  UnSubscribe(sub);
}

TEST(LogFatalTest, PrintsAndExitsEvenWhenSilent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the runtime's threads are up
  // The statement runs in a child process, so its level does not leak into other tests. The empty
  // pattern matches whatever the child wrote, leaving the exit status as the check.
  EXPECT_EXIT(
      {
        SetLevel(LogLevel::Silent);
        Fatalln("cannot go on: %s", "db");
      },
      ::testing::ExitedWithCode(1), "");
  // The line goes to standard output; check it through a sink in a child as well.
  EXPECT_EXIT(
      {
        SetOutput([](std::string_view line) {
          // The pattern is matched against the child's standard error, so the sink copies the line
          // there. The explicit length is needed because a string_view need not end in a null
          // byte.
          std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
        });
        SetLevel(LogLevel::Silent);
        Fatalln("cannot go on: %s", "db");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"cannot go on: db\"");
}

TEST(LogTimestampTest, NineDigitsAndZone) {
  using namespace std::chrono;
  // Nanoseconds convert implicitly only where system_clock counts in nanoseconds, as in libstdc++.
  auto t = sys_days{2024y / 3 / 9} + 7h + 5min + 3s + 120ns;
  EXPECT_EQ(FormatTimestamp(t, 0), "2024-03-09T07:05:03.000000120Z");
  EXPECT_EQ(FormatTimestamp(t, 8 * 3600), "2024-03-09T15:05:03.000000120+08:00");
  EXPECT_EQ(FormatTimestamp(t, -(5 * 3600 + 30 * 60)), "2024-03-09T01:35:03.000000120-05:30");
  EXPECT_EQ(FormatTimestamp(sys_days{2024y / 1 / 1}, 0), "2024-01-01T00:00:00.000000000Z");
}

}  // namespace
}  // namespace veyra::log
