/*
 * Checks the byte count text around the unit limits, and the subscription line for hidden,
 * partial, overfull and dated usage. The date cases each run inside a TimeZone object, which
 * changes TZ for the whole process and puts it back when its scope ends.
 */
#include "app/screens/widgets/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace veyra::app::screens {
namespace {

TEST(FormatTrafficValue, SplitsAtTheUnitsAndDropsTrailingZeros) {
  // A value moves to the next unit only when it exceeds 1024 of the current one: 1024 stays "1024
  // B", while 1025 is 1.00098 KB and prints as "1 KB".
  constexpr std::int64_t kKB = 1024, kMB = kKB << 10, kGB = kMB << 10, kTB = kGB << 10;
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {512, "512 B"},         {1024, "1024 B"},       {1025, "1 KB"},
      {1536, "1.5 KB"},     {kMB, "1024 KB"},       {kMB + 1, "1 MB"},      {2 * kMB + kMB / 4, "2.25 MB"},
      {kGB, "1024 MB"},     {kGB + 1, "1 GB"},      {kTB, "1024 GB"},       {kTB + 1, "1 TB"},
      {3 * kTB / 2, "1.5 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTrafficValue(c.bytes), c.text) << c.bytes;
}

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the changed TZ again.
    tzset();
  }
  ~TimeZone() {
    // old_ stays empty when TZ was not set, so the variable is removed again and not left behind
    // as empty text.
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

TEST(SubscriptionLine, EmptyWithoutTotalElseUsageTotalAndExpiry) {
  constexpr std::int64_t kGiB = 1LL << 30;
  const QString infinite = QStringLiteral("Long term effective");
  // total 0 shows nothing, whatever was used
  EXPECT_FALSE(subscriptionLine({kGiB, kGiB, 0, 0}, infinite).shown);

  const auto line = subscriptionLine({kGiB, kGiB / 2, 10 * kGiB, 0}, infinite);
  EXPECT_TRUE(line.shown);
  // 1 GiB up and 0.5 GiB down are 1.5 of 10.
  EXPECT_DOUBLE_EQ(line.progress, 0.15);
  EXPECT_EQ(line.text, QStringLiteral("1.5 GB / 10 GB · Long term effective"));

  // used beyond the total fills the bar, no more
  EXPECT_DOUBLE_EQ(subscriptionLine({20 * kGiB, 0, 10 * kGiB, 0}, infinite).progress, 1.0);

  // 2024-12-31 16:00 UTC is the next day in Shanghai: the date is local
  constexpr std::int64_t kExpire = 1735660800;
  {
    TimeZone tz("UTC");
    EXPECT_EQ(subscriptionLine({0, 0, kGiB, kExpire}, infinite).text,
              QStringLiteral("0 B / 1024 MB · 2024-12-31"));
  }
  {
    // Shanghai is eight hours ahead of UTC, so 16:00 becomes exactly midnight, the first moment of
    // the new date.
    TimeZone tz("Asia/Shanghai");
    EXPECT_EQ(subscriptionLine({0, 0, kGiB, kExpire}, infinite).text,
              QStringLiteral("0 B / 1024 MB · 2025-01-01"));
  }
}

}  // namespace
}  // namespace veyra::app::screens
