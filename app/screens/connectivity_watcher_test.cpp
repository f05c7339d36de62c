/*
 * Drives the watcher with a hand-fed stream that keeps the event callback and counts
 * cancellations.
 */
#include "app/screens/connectivity_watcher.h"

#include <gtest/gtest.h>

namespace veyra::app::screens {
namespace {

TEST(Connectivity, RepeatedListsAreSkippedAndCancelOnDestruction) {
  std::function<void(ConnectivityWatcher::Kinds)> emit;
  int cancels = 0;
  auto stream = [&](std::function<void(ConnectivityWatcher::Kinds)> onEvent) {
    emit = std::move(onEvent);
    return std::function<void()>([&] { ++cancels; });
  };
  int calls = 0;
  {
    ConnectivityWatcher watcher([&] { ++calls; }, stream);
    emit({"wifi"});
    emit({"wifi"});
    emit({"ethernet"});
    EXPECT_EQ(calls, 2);
    // Whole lists are compared, so adding "wifi" to "ethernet" counts as a change and raises the
    // calls from 2 to 3.
    emit({"ethernet", "wifi"});
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(cancels, 0);
  }
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace veyra::app::screens
