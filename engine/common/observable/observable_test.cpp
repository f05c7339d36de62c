/*
 * Covers a subscriber queue that overflows and one whose source closes, all on a single thread, so
 * the order of events is fixed.
 */
#include "engine/common/observable/observable.h"

#include <gtest/gtest.h>

namespace veyra::observable {
namespace {

TEST(Observable, BoundedQueueDropsAndCounts) {
  Observable<int> obs(3);
  auto sub = *obs.Subscribe();
  for (int i = 0; i < 5; ++i) obs.Publish(i);
  // Capacity 3 holds 0, 1 and 2; events 3 and 4 are dropped.
  EXPECT_EQ(sub->Dropped(), 2u);
  EXPECT_EQ(*sub->TryReceive(), 0);
  obs.Publish(9);  // room again
  std::vector<int> rest;
  while (auto v = sub->TryReceive()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{1, 2, 9}));
}

TEST(Observable, CloseEndsSubscribersAndRefusesNewOnes) {
  Observable<int> obs;
  auto sub = *obs.Subscribe();
  obs.Publish(1);
  obs.Close();
  obs.Close();
  // Closing keeps queued events readable, so the end shows only on the second call.
  EXPECT_EQ(*sub->Receive(), 1);
  EXPECT_FALSE(sub->Receive());
  auto again = obs.Subscribe();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "observable is closed");
  obs.UnSubscribe(sub);  // already gone: nothing happens
}

}  // namespace
}  // namespace veyra::observable
