/*
 * Checks the formatter against literal expected texts and then the errors built through it. The
 * formatting tests cover verbs, flags, durations and float notation, including a missing argument
 * and a verb that does not fit its type. The error tests follow causes through Errorf and Join,
 * and confirm that codes and payloads can still be reached from an outer error.
 */
#include "engine/common/errors/gofmt.h"

#include <gtest/gtest.h>

namespace veyra {
namespace {

// Has String but no other supported trait, so it reaches the formatter through the HasString
// branch.
struct Named {
  std::string String() const { return "named"; }
};

TEST(GoFormat, Verbs) {
  using namespace std::chrono_literals;
  // Holds both texts by value. All the Sprintf calls run while the table is built, before the
  // first comparison.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s-%d-%v", "a", 5, true), "a-5-true"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%02d:%03d", 7, 5), "07:005"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", std::string("hi")), "6869"},
      {Sprintf("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {Sprintf("%t %%", false), "false %"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v %v %v", 1e21, 100000.0, 1e6), "1e+21 100000 1e+06"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%v", Named{}), "named"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%d", -42), "-42"},
      {Sprintf("%+d", 42), "+42"},
      {Sprintf("%#x", 0x1f), "0x1f"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%v", 90500ms), "1m30.5s"},
      {Sprintf("%v", 250ms), "250ms"},
      {Sprintf("%v", 1500ns), "1.5\xC2\xB5s"},
      {Sprintf("%v", 0s), "0s"},
      {Sprintf("%v", std::chrono::hours(2)), "2h0m0s"},
      {Sprintf("%s", -1500ms), "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFormat, FloatForms) {
  EXPECT_EQ(FormatFloat(1.5, 'E', -1), "1.5E+00");
  EXPECT_EQ(FormatFloat(0.0001, 'g', -1), "0.0001");
  // One decimal place below the previous value, this crosses the exponent limit of -4 and switches
  // notation.
  EXPECT_EQ(FormatFloat(0.00001, 'g', -1), "1e-05");
  EXPECT_EQ(FormatFloat(123456789.0, 'g', -1), "1.23456789e+08");
  EXPECT_EQ(FormatFloat(-2.0, 'f', -1), "-2");
}

TEST(Errors, WrapIsAndJoin) {
  Error base = Error::New("couldn't find ip");
  Error wrapped = Errorf("%w: %s", base, "h");
  EXPECT_EQ(wrapped.Message(), "couldn't find ip: h");
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_FALSE(base.Is(wrapped));
  Error outer = Errorf("connect failed: %w", wrapped);
  EXPECT_TRUE(outer.Is(base));
  EXPECT_FALSE(outer.Is(Error::New("couldn't find ip")));  // identity, not text

  // The empty Error in the middle leaves no blank line in the joined message.
  Error joined = Error::Join({Error::New("a"), Error(), Error::New("b"), base});
  EXPECT_EQ(joined.Message(), "a\nb\ncouldn't find ip");
  EXPECT_TRUE(joined.Is(base));
  EXPECT_TRUE(Error::Join({}).IsNil());
}

TEST(Errors, SystemCodes) {
  Error e = Error::FromCode(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(e.Message(), "connection refused");
  // The two errors are built separately, so the match rests on the system code, unlike the
  // identity comparison of errors made by New.
  EXPECT_TRUE(Errorf("dial: %w", e).Is(Error::FromCode(std::make_error_code(std::errc::connection_refused))));
  EXPECT_EQ(Errorf("dial: %w", e).Code(), boost::system::error_code(std::make_error_code(std::errc::connection_refused)));
}

TEST(Errors, Payload) {
  struct Detail {
    int code;
  };
  Error e = Errorf("outer: %w", Error::WithPayload("inner", Detail{7}));
  // Uses ASSERT so that the test stops here on a null pointer and does not dereference it in the
  // next check.
  ASSERT_NE(e.As<Detail>(), nullptr);
  EXPECT_EQ(e.As<Detail>()->code, 7);
  EXPECT_EQ(Error::New("x").As<Detail>(), nullptr);
}

}  // namespace
}  // namespace veyra
