#include "engine/transport/anytls/util/string_map.h"

#include <gtest/gtest.h>

namespace veyra::transport::anytls::util {
namespace {

TEST(StringMap, FromBytes) {
  struct Case {
    std::string_view in;
    StringMap want;
  } cases[] = {
      // Split at the first "=" only; lines without one dropped; CR kept.
      {"a=b=c\nx\nk=v\r", {{"a", "b=c"}, {"k", "v\r"}}},
      // A later key wins; empty keys and values are entries too.
      {"k=1\nk=2\n=e\nz=", {{"k", "2"}, {"", "e"}, {"z", ""}}},
      {"", {}},
      {"\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(StringMapFromBytes(c.in), c.want) << c.in;
}

TEST(StringMap, ToBytesRoundTrips) {
  StringMap m{{"v", "1"}, {"client", "ravlin/1.10.0"}, {"x", "a=b"}};
  std::string text = ToBytes(m);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(StringMapFromBytes(text), m);
  EXPECT_EQ(ToBytes({}), "");
  EXPECT_EQ(ToBytes({{"a", "b"}}), "a=b");
}

}  // namespace
}  // namespace veyra::transport::anytls::util
