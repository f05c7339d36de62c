/*
 * Covers the queue as a history trimmed by its caller, and its results when empty.
 */
#include "engine/common/queue/queue.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::queue {
namespace {

struct Record {
  int time = 0;
  int delay = 0;
  friend bool operator==(const Record&, const Record&) = default;
};

TEST(Queue, TrimmedHistoryKeepsNewestTen) {
  Queue<Record> q(10);
  for (int i = 1; i <= 11; ++i) {
    // Put never trims, so the caller pops: the eleventh record pushes out time 1, leaving 2 to 11.
    q.Put(Record{i, i * 10});
    while (q.Len() > 10) q.Pop();
  }
  EXPECT_EQ(q.Len(), 10);
  EXPECT_EQ(q.Last(), (Record{11, 110}));
  auto all = q.Copy();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front().time, 2);
  EXPECT_EQ(all.back().time, 11);
}

TEST(Queue, EmptyGivesZeroItem) {
  Queue<std::string> q;
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  // With no arguments Put appends nothing, so "a" is still the first item out.
  q.Put();
  q.Put(std::string("a"), std::string("b"));
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Last(), "b");
  EXPECT_EQ(q.Len(), 1);
}

}  // namespace
}  // namespace veyra::queue
