/*
 * Checks the small text helpers by feeding tables of inputs and comparing the results, plus one
 * scenario for the app log. Masking, rounding and data-URI decoding are pure calls, so their cases
 * are independent. The log test shares a process-wide sink and captured standard output, so there
 * the order of calls matters.
 */
#include "app/model/utils.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veyra::app::model {
namespace {

TEST(MaskText, MasksLongHostsAndShortensOtherTexts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://abcdefghijk/path?q=1", "https://abc***ijk/path?q=1"},  // 11-character host
      {"https://sub.example.com:8443/x", "https://sub***com:8443/x"},
      {"http://abcdef/x", "http://abcdef/x"},  // 6 characters stay
      {"this is not an address!!!", "this is no..."},
      {"not a url!", "not a url!"},  // 10 characters stay
  };
  for (const auto& c : cases) EXPECT_EQ(maskText(c.in), c.out) << c.in;
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. Numeric texts follow the same
// rule after blanks are trimmed; a boolean, a non-finite text or a value beyond 64 bits such as
// 1e300 gives none.
TEST(RoundToIntOrNull, NumbersAndNumericTexts) {
  struct Case {
    Json in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {7, 7},        {7.5, 8},         {"7.5", 8},    {-2.5, -3},    {2.5, 3},
      {"1e3", 1000}, {" 42 ", 42},     {"seven", {}}, {nullptr, {}}, {true, {}},
      {"NaN", {}},   {"Infinity", {}}, {"0x10", {}},  {1e300, {}},   {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(roundToIntOrNull(c.in), c.out) << c.in.dump();
}

TEST(DecodeDataUriBase64, FindsAndDecodes) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(decodeDataUriBase64("data:image/png;base64,aGk="), (Bytes{'h', 'i'}));
  // The payload ends at the line break; "rest" is neither decoded nor an error.
  EXPECT_EQ(decodeDataUriBase64("data:image/png;base64,aGk\nrest"), (Bytes{'h', 'i'}));
  EXPECT_EQ(decodeDataUriBase64("https://example.com/icon.png"), std::nullopt);
  EXPECT_EQ(decodeDataUriBase64("data:image/png;base64,"), std::nullopt);
  EXPECT_EQ(decodeDataUriBase64("data:;base64,a*b="), std::nullopt);
  // One base64 character carries 6 bits, less than a byte.
  EXPECT_EQ(decodeDataUriBase64("data:;base64,a"), std::nullopt);
  // Three characters need exactly one "=" to fill the group of four, so a second one is refused.
  EXPECT_EQ(decodeDataUriBase64("data:;base64,aGk=="), std::nullopt);
}

TEST(AppLog, WritesTheSameLineToConsoleAndSink) {
  std::vector<Log> logs;
  SetAppLogSink([&](const Log& l) { logs.push_back(l); });
  testing::internal::CaptureStdout();
  appLog("started");
  std::string console = testing::internal::GetCapturedStdout();
  // The sink holds a reference to the local logs, so it is removed before the first ASSERT, which
  // may leave the test early.
  SetAppLogSink(nullptr);
  EXPECT_EQ(console, "[veyra] started\n");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].payload, "[veyra] started");
  EXPECT_EQ(logs[0].logLevel, LogLevel::info);
  testing::internal::CaptureStdout();
  appLog("again");  // without a sink: console only
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[veyra] again\n");
  EXPECT_EQ(logs.size(), 1u);
}

}  // namespace
}  // namespace veyra::app::model
