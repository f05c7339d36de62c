/*
 * Checks which scheme texts are accepted and which sizes they yield. Where exact sizes matter, the
 * tests pass a fixed source that answers the top or bottom of the range; with the real source they
 * check ranges over many draws.
 */
#include "engine/transport/anytls/padding/padding.h"

#include <gtest/gtest.h>

#include <deque>

namespace veyra::transport::anytls::padding {
namespace {

using Sizes = std::vector<std::int64_t>;

TEST(Padding, DefaultScheme) {
  auto f = DefaultPaddingFactory();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Md5, "02492a42f272ec67da83a511666102e6");
  EXPECT_EQ(f->Stop, 8u);
  EXPECT_EQ(f->RawScheme, kDefaultPaddingScheme);
  // A trailing line feed changes the digest, not the scheme.
  auto g = NewPaddingFactory(std::string(kDefaultPaddingScheme) + "\n");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Md5, "4e2200d1512335f3120edbcd02543cc4");
  EXPECT_EQ(g->scheme, f->scheme);
  // Packet 0 draws one size in [34, 120).
  for (int i = 0; i < 200; ++i) {
    auto s = f->GenerateRecordPayloadSizes(0);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_GE(s[0], 34);
    EXPECT_LT(s[0], 120);
  }
  // Packet 2 has six ranges with a check mark between each two: 11 entries, with the marks at the
  // odd indexes.
  auto two = f->GenerateRecordPayloadSizes(2);
  ASSERT_EQ(two.size(), 11u);
  for (std::size_t i = 1; i < two.size(); i += 2) EXPECT_EQ(two[i], kCheckMark);
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
}

TEST(Padding, Validity) {
  // "stop=8\r\n" fails because the carriage return stays in the value, and the row of nines
  // because it does not fit 64 bits.
  struct Case {
    std::string_view raw;
    bool valid;
    std::uint32_t stop;
  } cases[] = {
      {"stop=8", true, 8},
      {"stop=+3\nx=y", true, 3},
      {"stop=-1", true, 0xffffffffu},  // kept as an unsigned 32-bit count
      {"stop=8\r\n1=100-100", false, 0},
      {"", false, 0},
      {"1=100-400\n2=c", false, 0},
      {"stop=", false, 0},
      {"stop=8x", false, 0},
      {"stop=99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    auto f = NewPaddingFactory(c.raw);
    EXPECT_EQ(bool(f), c.valid) << c.raw;
    if (f) {
      EXPECT_EQ(f->Stop, c.stop) << c.raw;
    }
  }
  // "stop=8" alone pads nothing.
  auto f = NewPaddingFactory("stop=8");
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(f->GenerateRecordPayloadSizes(i).empty());
}

TEST(Padding, Items) {
  // The source records the range it was asked for and answers its top.
  std::vector<std::uint64_t> asked;
  RandomSource top = [&](std::uint64_t n) {
    asked.push_back(n);
    return n - 1;
  };
  auto f = NewPaddingFactory(
      "stop=9\n"
      "1=5,0-0,-5-10,C,120-34,c,100-100,1-2-3,a-9,9-\n"
      "2=300-400\r\n"
      "3=1-9223372036854775807,+7-8");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->GenerateRecordPayloadSizes(1, top), (Sizes{119, kCheckMark, 100}));
  // A single draw: "100-100" gives its size without asking the source.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{86}));
  // The carriage return spoils the last item of a line.
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(2, top).empty());
  // The first range asks for 2^63-2 values, so the top is 1 + 2^63-3 = 2^63-2, without overflow.
  // "+7-8" has one possible value, 7.
  EXPECT_EQ(f->GenerateRecordPayloadSizes(3, top), (Sizes{9223372036854775806, 7}));
  RandomSource bottom = [](std::uint64_t) { return std::uint64_t{0}; };
  EXPECT_EQ(f->GenerateRecordPayloadSizes(1, bottom), (Sizes{34, kCheckMark, 100}));
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(4, bottom).empty());
}

TEST(Padding, SystemRandomStaysInRange) {
  const auto& r = SystemRandom();
  bool seen[3] = {};
  // The chance that 300 fair draws miss one of three values is below 1 in 10^50, so the check
  // below does not fail by bad luck.
  for (int i = 0; i < 300; ++i) {
    auto v = r(3);
    ASSERT_LT(v, 3u);
    seen[v] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
  EXPECT_EQ(r(1), 0u);
}

TEST(Padding, UpdateKeepsHolderOnInvalidText) {
  Holder h(DefaultPaddingFactory());
  EXPECT_FALSE(UpdatePaddingScheme("0=1-2", h));
  // Compares pointers: the holder still has the very same factory, not an equal copy.
  EXPECT_EQ(h.Load(), DefaultPaddingFactory());
  EXPECT_TRUE(UpdatePaddingScheme("stop=3\n1=10-10", h));
  EXPECT_EQ(h.Load()->Stop, 3u);
  EXPECT_EQ(h.Load()->RawScheme, "stop=3\n1=10-10");
}

}  // namespace
}  // namespace veyra::transport::anytls::padding
