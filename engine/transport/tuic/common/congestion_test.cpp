/*
 * Checks which names yield a controller and with what starting window, using 1252-byte packets.
 */
#include "engine/transport/tuic/common/congestion.h"

#include <gtest/gtest.h>

#include "engine/transport/tuic/congestion/cubic_sender.h"

namespace veyra::transport::tuic::common {
namespace {

TEST(TuicCongestionTest, ByName) {
  // 40064 is 32 * 1252, so the cubic and new_reno rows show that the window argument has no effect
  // on them; 12520 is 10 * 1252 and 12800 is 10 * 1280.
  struct Case {
    const char* name;
    int window;
    quic::ByteCount initial;  // 0: nothing installed
  } cases[] = {
      {"cubic", 0, 40064},       {"cubic", 10, 40064},      {"new_reno", 7, 40064},
      {"bbr", 0, 40064},         {"bbr_nimb_v2", 10, 12520}, {"bbr_nimb_v1", 10, 12800},
      {"BBR", 0, 0},             {"reno", 0, 0},            {"", 0, 0},
  };
  for (const auto& c : cases) {
    auto cc = NewCongestionController(c.name, 1252, c.window);
    if (c.initial == 0) {
      EXPECT_EQ(cc, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(cc, nullptr) << c.name;
    EXPECT_EQ(cc->GetCongestionWindow(), c.initial) << c.name << " " << c.window;
  }
  // The cap is 20000 packets: 20000 * 1252 = 25,040,000 bytes.
  auto cubic = NewCongestionController("cubic", 1252, 0);
  EXPECT_EQ(static_cast<congestion::CubicSender&>(*cubic).MaxCongestionWindow(), 25'040'000);
}

}  // namespace
}  // namespace veyra::transport::tuic::common
