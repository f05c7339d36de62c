/*
 * Exercises the providers against a real holder: starting values, which Set calls count as a
 * change, and what reaches the holder afterwards. The fixture sets both records first, while the
 * last test leaves them unset to show the failure.
 */
#include "app/model/state_providers.h"

#include <gtest/gtest.h>

namespace veyra::app::model {
namespace {

class StateProvidersTest : public testing::Test {
 protected:
  StateProvidersTest() {
    holder_.SetAppState(InitialAppState(420, 14));
    holder_.SetConfig(defaultConfig());
  }
  // The holder is declared before the providers because members are initialised in that order and
  // the providers keep a reference to it.
  StateHolder holder_;
  StateProviders providers_{holder_};
};

TEST_F(StateProvidersTest, StartValues) {
  EXPECT_FALSE(providers_.initProvider.Read());
  EXPECT_EQ(providers_.currentPageLabelProvider.Read(), PageLabel::dashboard);
  EXPECT_TRUE(providers_.groupsProvider.Read().empty());
  EXPECT_EQ(providers_.viewWidthProvider.Read(), 420);
  EXPECT_EQ(providers_.versionProvider.Read(), 14);
  EXPECT_EQ(ToString(providers_.totalTrafficProvider.Read()), "0B↑ 0B↓");
  EXPECT_EQ(providers_.patchVorneConfigProvider.Read(), defaultVorneConfig());
  EXPECT_EQ(providers_.sortNumProvider.name(), "sortNumProvider");
}

TEST_F(StateProvidersTest, SameNumberNotifiesNobody) {
  int calls = 0;
  providers_.sortNumProvider.Listen([&](std::int64_t, std::int64_t) { ++calls; });
  const AppState* before = &holder_.appState();
  // The field starts at 0, and numbers compare by value, so this call returns before it copies the
  // record or reaches the listener.
  providers_.sortNumProvider.Set(0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(&holder_.appState(), before);
  providers_.sortNumProvider.Set(5);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(holder_.appState().sortNum, 5);
  EXPECT_EQ(providers_.sortNumProvider.Read(), 5);
}

TEST_F(StateProvidersTest, NewRecordsAlwaysNotifyAndWriteBack) {
  int calls = 0;
  providers_.totalTrafficProvider.Listen([&](const auto&, const auto&) { ++calls; });
  TrafficSample same = providers_.totalTrafficProvider.Read();
  // A TrafficSample is not one of the kinds compared by value or identity, so SameValue gives
  // false even for an equal copy and the listener runs.
  providers_.totalTrafficProvider.Set(same);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(holder_.appState().totalTraffic, same);
}

TEST_F(StateProvidersTest, BoundedListsAreTheHoldersOwn) {
  int calls = 0;
  providers_.logsProvider.Listen([&](const auto&, const auto&) { ++calls; });
  // The entry is added to the shared list itself without passing through Set, so the holder sees
  // it at once but no listener is told.
  providers_.logsProvider.Read()->Add(Log(LogLevel::info, "x"));
  EXPECT_EQ(holder_.appState().logs->size(), 1u);
  EXPECT_EQ(calls, 0);
  providers_.logsProvider.Set(holder_.appState().logs);  // the same list: no change
  EXPECT_EQ(calls, 0);
}

TEST_F(StateProvidersTest, OptionalFieldsClearAndStayCleared) {
  providers_.currentProfileIdProvider.Set(std::string("a"));
  EXPECT_EQ(holder_.config().currentProfileId, "a");
  int calls = 0;
  providers_.currentProfileIdProvider.Listen([&](const auto&, const auto&) { ++calls; });
  // Going from a set value to none is a change, since SameValue treats two optionals as equal
  // without comparing contents only when both are empty.
  providers_.currentProfileIdProvider.Set(std::nullopt);
  EXPECT_EQ(holder_.config().currentProfileId, std::nullopt);
  EXPECT_EQ(calls, 1);
  providers_.currentProfileIdProvider.Set(std::nullopt);  // none is none
  EXPECT_EQ(calls, 1);
  // New providers have no values of their own, so this one reads the cleared field from the
  // holder's Config.
  StateProviders rebuilt(holder_);
  EXPECT_EQ(rebuilt.currentProfileIdProvider.Read(), std::nullopt);
}

TEST(StateHolder, ReadingBeforeStartUpFails) {
  StateHolder holder;
  // Building the providers reads no record, so it succeeds over an empty holder; the exception
  // comes from Read.
  StateProviders providers(holder);
  EXPECT_THROW(providers.sortNumProvider.Read(), StateNotReady);
  EXPECT_THROW(providers.appSettingProvider.Read(), StateNotReady);
}

}  // namespace
}  // namespace veyra::app::model
