/*
 * Checks the matchers that New makes: which texts each type accepts, how String names it, and that
 * expressions RE2 cannot compile come back as errors.
 */
#include "engine/component/geodata/strmatcher/matchers.h"

#include <gtest/gtest.h>

namespace veyra::component::geodata::strmatcher {
namespace {

TEST(StrMatchers, MatchAndString) {
  struct Case {
    Type type;
    std::string_view pattern, text;
    bool want;
    // Left empty where a row tests the match alone; String is then not compared.
    std::string_view str;
  };
  const Case cases[] = {
      {Type::Full, "example.com", "example.com", true, "full:example.com"},
      {Type::Full, "example.com", "a.example.com", false, ""},
      {Type::Full, "example.com", "EXAMPLE.COM", false, ""},  // byte-exact
      {Type::Substr, "ample", "example.com", true, "keyword:ample"},
      {Type::Substr, "AMPLE", "example.com", false, ""},
      {Type::Domain, "example.com", "example.com", true, "domain:example.com"},
      {Type::Domain, "example.com", "a.example.com", true, ""},
      {Type::Domain, "example.com", "aexample.com", false, ""},
      {Type::Domain, "example.com", "example.co", false, ""},
      {Type::Regex, "^a+\\.com$", "aaa.com", true, "regexp:^a+\\.com$"},
      {Type::Regex, "goo", "www.google.com", true, ""},  // unanchored
      {Type::Regex, "^goo", "www.google.com", false, ""},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    // Stops the test on a failed build, since the result is dereferenced next.
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->Match(c.text), c.want) << c.pattern << " " << c.text;
    if (!c.str.empty()) {
      EXPECT_EQ((*m)->String(), c.str);
    }
  }
}

TEST(StrMatchers, BadRegexGivesCompilerError) {
  // An unclosed group, a doubled repeat operator, and a lookbehind and a backreference, two forms
  // RE2 does not support.
  for (auto p : {"(", "a**", "(?<=a)b", "(a)\\1"}) {
    auto m = New(Type::Regex, p);
    ASSERT_FALSE(m) << p;
    // Only the presence of a message is checked, because its wording belongs to RE2.
    EXPECT_FALSE(m.error().Message().empty());
  }
}

}  // namespace
}  // namespace veyra::component::geodata::strmatcher
