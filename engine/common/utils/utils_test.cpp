/*
 * Checks the utility functions through their public interface: range lists, UUIDs, hashes, string
 * lists, callbacks, time stamps and Base64. Expected values are mostly literal texts, including
 * exact error messages, so a change of wording fails here too. The time test changes the
 * process-wide TZ variable and unsets it at the end, and the callback test waits for work done on
 * another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/common/utils/base64.h"
#include "engine/common/utils/callback.h"
#include "engine/common/utils/hash.h"
#include "engine/common/utils/ranges.h"
#include "engine/common/utils/slice.h"
#include "engine/common/utils/uuid.h"

namespace veyra::utils {
namespace {

TEST(IntRanges, Grammar) {
  auto r = NewUnsignedRanges<std::uint16_t>("1000-2000, 80/443");
  ASSERT_TRUE(r);
  // Both separators are accepted and String joins with "/"; the blank before 80 is trimmed when
  // the bound is read.
  EXPECT_EQ(r->String(), "1000-2000/80/443");
  EXPECT_TRUE(r->Check(443));
  EXPECT_FALSE(r->Check(444));
  EXPECT_EQ(NewUnsignedRanges<std::uint16_t>("2000-1000")->String(), "1000-2000");
  // Outer blanks are removed before the comparison with "*", which leaves an empty list: Check
  // then accepts any number and String prints "*".
  auto star = NewUnsignedRanges<std::uint16_t>("  *  ");
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->Check(1));
  EXPECT_EQ(star->String(), "*");
  EXPECT_EQ(NewUnsignedRanges<std::uint16_t>("[80]")->String(), "80");

  std::string items;
  // Builds "1/2/.../28", exactly the limit; the "/29" appended below makes it one item too many.
  for (int i = 0; i < 28; ++i) items += (i ? "/" : "") + std::to_string(i + 1);
  EXPECT_TRUE(NewUnsignedRanges<std::uint16_t>(items));
  auto tooMany = NewUnsignedRanges<std::uint16_t>(items + "/29");
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Message(),
            "intRanges error, too many ranges to use, maximum support 28 ranges");
  // The longer message wraps the base error, so Is must still find it.
  EXPECT_TRUE(tooMany.error().Is(ErrIntRanges()));
  // In turn: three parts, no digits, an empty first bound, an empty second bound.
  for (const char* bad : {"1-2-3", "abc", "-5", "[1-"}) {
    auto e = NewUnsignedRanges<std::uint16_t>(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().Message(), "intRanges error") << bad;
  }
  int visited = 0;
  // The range ends at the largest uint16 value. ForEach compares with the end before incrementing;
  // a plain v <= end loop would wrap to 0 and never finish.
  NewUnsignedRanges<std::uint16_t>("65534-65535")->ForEach([&](std::uint16_t) {
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, 2);
  // The list form skips the empty item but does not split at "/", so the second bound is "2/3" and
  // fails.
  EXPECT_EQ(NewUnsignedRangesFromList<std::uint16_t>({"80", "", "1-2/3"}).error().Message(),
            "intRanges error");
}

TEST(UUID, FormsAndMapping) {
  const std::string text = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
  // The accepted spellings below all come back in the lower-case hyphenated form.
  EXPECT_EQ(UUIDMap(text)->String(), text);
  EXPECT_EQ(UUIDMap("{" + text + "}")->String(), text);
  EXPECT_EQ(UUIDMap("urn:uuid:" + text)->String(), text);
  EXPECT_EQ(UUIDMap("f81d4fae7dec11d0a76500a0c91e6bf6")->String(), text);
  EXPECT_EQ(UUIDMap("{f81d4fae7dec11d0a76500a0c91e6bf6}")->String(), text);
  // Seven characters match no UUID length, so the text is hashed as a name in the all-zero
  // namespace.
  auto named = UUIDMap("my-user");
  EXPECT_EQ(named->Version(), 5);
  EXPECT_EQ(named->String(), NewUUIDV5(UUID(), "my-user").String());
  // Published vector: v5 of "www.example.com" in the DNS namespace.
  auto dns = UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewUUIDV5(*dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(NewUUIDV4().Version(), 4);
  // Both values may fall in the same 100 ns tick; the generator then moves the second one forward,
  // which keeps the strict order below.
  auto a = NewUUIDV6(), b = NewUUIDV6();
  EXPECT_EQ(a.Version(), 6);
  EXPECT_LT(a, b);  // time-ordered
  EXPECT_NE(NewUUIDV4(), NewUUIDV4());
}

TEST(HashType, TextAndBinary) {
  HashType zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.String(), std::string(32, '0'));
  HashType h = MakeHash(std::string_view("abc"));
  // The well-known MD5 test value for "abc".
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  HashType back;
  // Upper-case digits are accepted as well.
  ASSERT_TRUE(back.UnmarshalText("900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_TRUE(back.Equal(h));
  EXPECT_EQ(back.UnmarshalText("abc").error().Message(), "invalid hash length");
  // The length is right here, so it is the final digit that fails.
  EXPECT_FALSE(back.UnmarshalText(std::string(31, '0') + "g"));
  std::uint8_t two[2] = {};
  EXPECT_EQ(back.UnmarshalBinary(two).error().Message(), "invalid hash length");
  // The failed calls above must leave the earlier value in place.
  EXPECT_TRUE(back.Equal(h));
  // The seed changes between runs, so only equality within one run can be checked, not a fixed
  // value.
  EXPECT_EQ(MapHash("x"), MapHash("x"));
}

TEST(ToStringSlice, Values) {
  EXPECT_EQ(ToStringSlice(nlohmann::ordered_json::parse(R"([5, "a", true])")).value(),
            (std::vector<std::string>{"5", "a", "true"}));
  // The literal converts to a JSON string, which gives a list of one.
  EXPECT_EQ(ToStringSlice("x").value(), std::vector<std::string>{"x"});
  EXPECT_EQ(ToStringSlice(5).error().Message(), "value format error, must be string or array");
  EXPECT_FALSE(ToStringSlice(nullptr));
}

TEST(Callback, EmitRunsEveryRegisteredFunction) {
  Callback<int> cb;
  std::atomic<int> sum = 0;
  auto c1 = cb.Register([&](int v) { sum += v; });
  auto c2 = cb.Register([&](int v) { sum += 10 * v; });
  c2->Close();
  // A second Close must return early, because the stored list iterator is no longer valid after
  // the first erase.
  c2->Close();
  cb.Emit(2);
  // Emit does not wait, so the sum is polled for about a second at most. Only the first callback
  // should run and add 2; the closed one would have added 20.
  for (int i = 0; i < 500 && sum.load() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(sum.load(), 2);
}

}  // namespace
}  // namespace veyra::utils

#include "engine/common/utils/timefmt.h"

namespace veyra::utils {
namespace {

TEST(TimeFormat, RFC3339NanoDropsTrailingZeros) {
  // TZ is read again by tzset, so each change of the variable is followed by a call to it.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  system_clock::time_point t{seconds(1700000000)};
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t + milliseconds(500)), "2023-11-14T22:13:20.5Z");
  // Leading zeros of the fraction stay: 123 ns is .000000123.
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(123)), "2023-11-14T22:13:20.000000123Z");
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // Nine hours after 22:13:20 UTC falls on the next day.
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-15T07:13:20+09:00");
  unsetenv("TZ");
  tzset();
}

TEST(Base64, DecodeAndEncodeForms) {
  struct Case {
    std::string in;
    Base64 enc;
    std::string want;  // decoded text, or the error
    bool ok;
  };
  // The failing rows fix the reported offset: an incomplete group without padding is reported at
  // its start (0 for "aGk"), a missing second "=" at the end of the input (3 for "aG="), and a
  // character that does not belong at its own position (4 for "aGk=x").
  const Case cases[] = {
      {"aGk=", Base64::Std, "hi", true},
      {"aGk", Base64::RawStd, "hi", true},
      {"aGk\r\n=", Base64::Std, "hi", true},  // line breaks are skipped, even before padding
      {"+/8=", Base64::Std, "\xfb\xff", true},
      {"-_8", Base64::RawURL, "\xfb\xff", true},
      {"", Base64::Std, "", true},
      {"aGk", Base64::Std, "illegal base64 data at input byte 0", false},  // padding missing
      {"aGk=", Base64::RawURL, "illegal base64 data at input byte 3", false},
      {"a", Base64::RawURL, "illegal base64 data at input byte 0", false},
      {"aGk=x", Base64::Std, "illegal base64 data at input byte 4", false},
      {"aG==", Base64::Std, "h", true},
      {"a===", Base64::Std, "illegal base64 data at input byte 1", false},
      {"aG=", Base64::Std, "illegal base64 data at input byte 3", false},
      {"-_8=", Base64::Std, "illegal base64 data at input byte 0", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64(c.in, c.enc);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.want) << c.in;
    }
  }
  for (auto enc : {Base64::Std, Base64::RawStd, Base64::URL, Base64::RawURL}) {
    // Lengths 0 to 4 cover a full group and both partial ones. The bytes fb ff encode to
    // characters that differ between the alphabets, and the explicit length keeps the zero byte in
    // the string.
    for (const std::string& s :
         std::vector<std::string>{"", "h", "hi", "hi!", std::string("\xfb\xff\x00\x01", 4)}) {
      auto text = EncodeBase64(s, enc);
      auto back = DecodeBase64(text, enc);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, s) << text;
    }
  }
  // The prefix form keeps the whole groups before a bad byte.
  EXPECT_EQ(DecodeBase64Prefix("aGVsbG8h!x", Base64::RawStd), "hello!");
  // Nine characters make two whole groups, six bytes; the ninth holds only 6 bits and yields
  // nothing.
  EXPECT_EQ(DecodeBase64Prefix("aGVsbG8hd", Base64::RawStd), "hello!");
  EXPECT_EQ(DecodeBase64Prefix("aGk", Base64::RawStd), "hi");
  EXPECT_EQ(EncodeBase64("hi", Base64::Std), "aGk=");
  EXPECT_EQ(EncodeBase64("\xfb\xff", Base64::RawURL), "-_8");
}

}  // namespace
}  // namespace veyra::utils
