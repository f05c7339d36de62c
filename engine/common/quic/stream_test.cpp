#include "engine/common/quic/stream.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>

#include "engine/common/quic/errors.h"

namespace veyra::quic {
namespace {

using std::chrono::milliseconds;
const Instant kT0 = Instant{} + std::chrono::hours(1);

ByteView View(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string ReadAll(RecvStreamState& r) {
  std::string out(r.Readable(), '\0');
  const std::size_t n = r.Read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  out.resize(n);
  return out;
}

std::uint64_t CodeOf(const Error& e) { return QuicOf(e)->code; }

TEST(RecvStream, ReassemblesOverlapsOnceAndChargesGrowthOnly) {
  RecvStreamState r(100, 100);
  EXPECT_EQ(*r.OnData(5, View("fghij"), false), 10u);  // the gap below counts as received
  EXPECT_EQ(r.Readable(), 0u);
  EXPECT_EQ(*r.OnData(3, View("defgh"), false), 0u);  // overlaps both ways
  EXPECT_EQ(*r.OnData(0, View("abcd"), false), 0u);
  EXPECT_EQ(ReadAll(r), "abcdefghij");
  EXPECT_EQ(*r.OnData(0, View("abcdefghij"), false), 0u);  // all old: nothing kept
  EXPECT_EQ(r.Readable(), 0u);
  EXPECT_EQ(*r.OnData(10, View("kl"), true), 2u);
  EXPECT_FALSE(r.Finished());
  EXPECT_EQ(ReadAll(r), "kl");
  EXPECT_TRUE(r.Finished());
  EXPECT_EQ(*r.OnData(8, View("ijkl"), true), 0u);  // a repeat of the end is fine
}

// A retransmission that spans several pieces already held fills every gap between them,
// also those after the first gap closes (which merges the pieces on both sides of it).
TEST(RecvStream, FrameSpanningHeldPiecesFillsEveryGap) {
  const std::string all = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::size_t>> held;  // [start, end) of `all`
    std::size_t from, to;                                    // the spanning frame
  } cases[] = {
      {"touching the first piece", {{2, 4}, {10, 12}, {18, 26}}, 4, 18},
      {"inside the first piece", {{2, 6}, {10, 12}, {18, 20}}, 4, 26},
      {"three gaps", {{0, 3}, {5, 7}, {9, 11}, {13, 15}}, 3, 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecvStreamState r(100, 100);
    std::string got;
    if (c.held.front().first > 0) {
      ASSERT_TRUE(r.OnData(0, View(all.substr(0, c.held.front().first)), false));
    }
    for (const auto& [s, e] : c.held) ASSERT_TRUE(r.OnData(s, View(all.substr(s, e - s)), false));
    ASSERT_TRUE(r.OnData(c.from, View(all.substr(c.from, c.to - c.from)), false));
    ASSERT_TRUE(r.OnData(c.to, View(all.substr(c.to)), true));
    EXPECT_EQ(ReadAll(r), all);
    EXPECT_TRUE(r.Finished());
  }
}

TEST(RecvStream, RejectsDataBeyondLimitsAndChangedFinalSizes) {
  struct Step {
    std::uint64_t offset;
    const char* data;
    bool fin;
    bool reset;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Code code;
  } cases[] = {
      {"beyond the window", {{95, "123456", false, false}}, Code::kFlowControlError},
      {"data past the final size",
       {{0, "ab", true, false}, {2, "c", false, false}},
       Code::kFinalSizeError},
      {"final size below data",
       {{0, "abcd", false, false}, {0, "ab", true, false}},
       Code::kFinalSizeError},
      {"second final size",
       {{0, "ab", true, false}, {0, "abc", true, false}},
       Code::kFinalSizeError},
      {"reset with another size",
       {{0, "abc", true, false}, {4, "", false, true}},
       Code::kFinalSizeError},
      {"reset below data",
       {{0, "abcd", false, false}, {2, "", false, true}},
       Code::kFinalSizeError},
      {"reset beyond the window", {{101, "", false, true}}, Code::kFlowControlError},
  };
  for (const auto& c : cases) {
    RecvStreamState r(100, 100);
    Result<std::uint64_t> last = 0;
    for (const auto& s : c.steps) {
      last = s.reset ? r.OnReset(s.offset, 7) : r.OnData(s.offset, View(s.data), s.fin);
      if (!last) break;
    }
    ASSERT_FALSE(last) << c.what;
    EXPECT_EQ(CodeOf(last.error()), static_cast<std::uint64_t>(c.code)) << c.what;
  }
  RecvStreamState r(100, 100);
  ASSERT_TRUE(r.OnData(0, View("abc"), false));
  EXPECT_EQ(*r.OnReset(10, 7), 7u);
  EXPECT_EQ(r.ResetCode(), 7u);
  EXPECT_EQ(r.Readable(), 0u);
}

TEST(RecvStream, WindowMovesWithTheReaderAndGrowsWhenDrainedFast) {
  // Window 100, at most 400, a 10 ms RTT. Each step reads up to `readTo` at `at`; a raise
  // comes once a quarter of the window was read (the sender still has three quarters to send),
  // and doubles the window when that quarter went within a round trip of the last raise.
  struct Step {
    std::uint64_t readTo;
    milliseconds at;
    std::optional<std::uint64_t> limit;
  };
  const Step steps[] = {
      {24, milliseconds(0), std::nullopt},  // 76 of 100 left
      {25, milliseconds(0), 125},           // a quarter read: the first raise keeps the window
      {49, milliseconds(5), std::nullopt},
      {50, milliseconds(5), 250},           // within a round trip: 200
      {100, milliseconds(500), 300},        // slowly drained: the window stays
      {150, milliseconds(505), 550},        // 400, the most it may be
      {250, milliseconds(506), 650},
  };
  RecvStreamState r(100, 400);
  std::uint64_t read = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.readTo);
    ASSERT_TRUE(r.OnData(read, View(std::string(s.readTo - read, 'x')), false));
    ReadAll(r);
    read = s.readTo;
    EXPECT_EQ(r.MaybeRaiseLimit(kT0 + s.at, milliseconds(10)), s.limit);
  }
}

TEST(SendStream, RespectsLimitsResendsLossesFirstAndFinishes) {
  SendStreamState s(2500);
  std::string data(3000, '\0');
  std::iota(data.begin(), data.end(), 0);
  s.Write(View(data));
  s.Finish();
  std::vector<StreamChunk> sent;
  while (auto c = s.NextChunk(4, 1000, 1 << 20)) sent.push_back(*c);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].length, 500u);
  EXPECT_FALSE(sent[2].fin);
  EXPECT_TRUE(s.Blocked());
  s.OnMaxStreamData(10000);
  auto tail = s.NextChunk(4, 1000, 100);  // the connection allows 100 new bytes
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->length, 100u);
  tail = s.NextChunk(4, 1000, 1 << 20);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->offset, 2600u);
  EXPECT_TRUE(tail->fin);
  EXPECT_FALSE(s.NextChunk(4, 1000, 1 << 20));

  s.OnAcked(sent[0]);
  s.OnLost(sent[1]);
  s.OnLost(*tail);
  auto again = s.NextChunk(4, 600, 0);  // losses need no new credit
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, 1000u);
  EXPECT_EQ(again->length, 600u);
  std::uint8_t b[2];
  s.CopyOut(1000, 2, b);
  EXPECT_EQ(b[0], static_cast<std::uint8_t>(1000 % 256));
  std::vector<StreamChunk> rest;
  while (auto c = s.NextChunk(4, 1000, 0)) rest.push_back(*c);
  ASSERT_EQ(rest.size(), 2u);  // the rest of the middle chunk, then the tail with its FIN
  EXPECT_TRUE(rest.back().fin);
  EXPECT_FALSE(s.AllAcked());
  for (const auto& c : {sent[2], *again, rest[0], rest[1]}) s.OnAcked(c);
  EXPECT_FALSE(s.AllAcked());  // 2500..2600 still out
  s.OnAcked(StreamChunk{4, 2500, 100, false});
  EXPECT_TRUE(s.AllAcked());
  EXPECT_EQ(s.Buffered(), 0u);
}

// Writes of uneven sizes across the send buffer's 64 KiB blocks, chunks that span blocks,
// acknowledgements that free whole blocks out of order and a retransmission from a block
// behind them: every byte read back in order through a reader taking less than is ready,
// whose buffer's blocks also go back as it reads. With a cache both sides share, blocks one
// side gave back (holding its old bytes) fill again on the other.
class LargeBuffer : public ::testing::TestWithParam<bool> {};

TEST_P(LargeBuffer, CopiesAcrossBlocksAndAfterAcks) {
  constexpr std::size_t kTotal = 300 * 1024 + 17;
  std::string data(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  BlockCache cache;
  BlockCache* shared = GetParam() ? &cache : nullptr;
  SendStreamState s(kTotal, shared);
  RecvStreamState r(kTotal, kTotal, shared);
  // A block of stale bytes waits in the cache before anything is written.
  if (shared) shared->Give(Bytes(BlockCache::kBlock, 0xee));
  for (std::size_t at = 0, n = 1; at < kTotal; at += n, n = n * 3 % 40000 + 1)
    s.Write(View(data.substr(at, std::min(n, kTotal - at))));
  s.Finish();
  EXPECT_EQ(s.Buffered(), kTotal);
  std::vector<StreamChunk> sent;
  while (auto c = s.NextChunk(0, 1400, kMaxVarint)) sent.push_back(*c);
  auto deliver = [&](const StreamChunk& c) {
    std::string buf(c.length, '\0');
    s.CopyOut(c.offset, c.length, reinterpret_cast<std::uint8_t*>(buf.data()));
    ASSERT_TRUE(r.OnData(c.offset, View(buf), c.fin));
  };
  // Every fifth chunk is lost; the others arrive and are acknowledged newest first.
  std::vector<StreamChunk> lost;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (i % 5 == 1) {
      lost.push_back(sent[i]);
      continue;
    }
    deliver(sent[i]);
  }
  for (std::size_t i = sent.size(); i-- > 0;)
    if (i % 5 != 1) s.OnAcked(sent[i]);
  for (const auto& c : lost) s.OnLost(c);
  std::string got;
  std::uint8_t part[3000];
  while (auto c = s.NextChunk(0, 1400, 0)) {
    deliver(*c);
    for (std::size_t n; (n = r.Read(part)) > 0;) got.append(reinterpret_cast<char*>(part), n);
    s.OnAcked(*c);
  }
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(r.Finished());
  EXPECT_TRUE(s.AllAcked());
  EXPECT_EQ(s.Buffered(), 0u);
  if (shared) EXPECT_GT(cache.Spare(), 0u);
}

INSTANTIATE_TEST_SUITE_P(SendStream, LargeBuffer, ::testing::Bool());

TEST(RangeSet, RemoveCutsSplitsAndDrops) {
  struct Case {
    std::uint64_t start, end;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  } cases[] = {
      {0, 5, {{10, 20}, {30, 40}, {50, 60}}},          // below all
      {15, 17, {{10, 15}, {17, 20}, {30, 40}, {50, 60}}},  // splits one
      {5, 35, {{35, 40}, {50, 60}}},                     // drops one, cuts another
      {12, 55, {{10, 12}, {55, 60}}},                    // cuts both ends
      {0, 100, {}},                                      // all
      {20, 30, {{10, 20}, {30, 40}, {50, 60}}},          // exactly a gap
      {40, 51, {{10, 20}, {30, 40}, {51, 60}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    RangeSet s;
    for (std::uint64_t b : {10, 30, 50}) s.Add(b, b + 10);
    s.Remove(c.start, c.end);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& r : s.Ranges()) got.emplace_back(r.start, r.end);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConnectionFlow, ChargesAndCredits) {
  ConnectionFlow f(1000, 1000, 500);
  EXPECT_TRUE(f.OnReceived(600));
  EXPECT_TRUE(f.OnReceived(400));
  auto over = f.OnReceived(1);
  ASSERT_FALSE(over);
  EXPECT_EQ(CodeOf(over.error()), static_cast<std::uint64_t>(Code::kFlowControlError));
  EXPECT_EQ(f.Credit(), 500u);
  f.OnSent(500);
  EXPECT_EQ(f.Credit(), 0u);
  f.OnMaxData(400);  // lower limits are ignored
  EXPECT_EQ(f.Credit(), 0u);
  f.OnMaxData(800);
  EXPECT_EQ(f.Credit(), 300u);
}

}  // namespace
}  // namespace veyra::quic
