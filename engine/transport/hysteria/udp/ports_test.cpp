/*
 * Runs ParsePorts over tables of lists, comparing the exact ports or the exact error text.
 */
#include "engine/transport/hysteria/udp/ports.h"

#include <gtest/gtest.h>

namespace veyra::transport::hysteria::udp {
namespace {

using V = std::vector<std::uint16_t>;

TEST(ParsePorts, Lists) {
  struct Case {
    const char* in;
    V want;
  } cases[] = {
      {"443", {443}},
      {"1000-1002,1005", {1000, 1001, 1002, 1005}},
      {"1002-1000", {1000, 1001, 1002}},  // either order
      {"0", {0}},
      {"65530-65535", {65530, 65531, 65532, 65533, 65534, 65535}},  // stops at the top
      {"443,443", {443, 443}},                                      // duplicates stay
  };
  for (const auto& c : cases) {
    auto r = ParsePorts(c.in);
    // ASSERT leaves the test on failure, so *r below is read only from a good result; the message
    // calls r.error() only when there is one.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// An entry with a dash reports a range error even when it looks like a negative number, as "-5"
// does; "443," fails despite its good first port.
TEST(ParsePorts, Errors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1000-1002-1004", "invalid port range"},
      {"1000-", "invalid port range"},
      {"-5", "invalid port range"},
      {"1-70000", "invalid port range"},
      {"abc", "invalid port"},
      {"70000", "invalid port"},
      {"", "invalid port"},
      {",", "invalid port"},
      {"443,", "invalid port"},
      {"+5", "invalid port"},
  };
  for (const auto& c : cases) {
    auto r = ParsePorts(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace veyra::transport::hysteria::udp
