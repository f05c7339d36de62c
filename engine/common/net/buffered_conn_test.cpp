/*
 * Runs a buffered connection over scripted in-memory streams and checks what its read buffer and
 * held writes do. A test supplies chunks, then peeks, reads, discards or appends, and compares the
 * text it gets with the order the chunks were given in. The write test keeps a pointer to the
 * stream below, to compare what was written with what has arrived there. Coroutine bodies run to
 * their end inside RunSync.
 */
#include "engine/common/net/buffered_conn.h"

#include <gtest/gtest.h>

#include "engine/common/net/test_util.h"

namespace veyra::net {
namespace {

using namespace testing;

// `*fake` is a borrowed pointer: the returned connection owns the stream, so it is valid while
// that connection lives.
std::unique_ptr<BufferedConn> Over(std::deque<std::string> chunks, FakeStream** fake = nullptr) {
  auto f = std::make_unique<FakeStream>(std::move(chunks));
  if (fake) *fake = f.get();
  return NewBufferedConn(std::move(f));
}

TEST(BufferedConn, PeekThenReadAndCached) {
  runtime::RunSync([]() -> Task<void> {
    auto c = Over({"hello", " world", "!!"});
    EXPECT_FALSE(c->Peeked());
    auto p = co_await c->Peek(1);
    CO_ASSERT_TRUE(p);
    EXPECT_EQ(Text(*p), "h");
    EXPECT_TRUE(c->Peeked());
    // Unread bytes sit in the buffer, so a relay that went straight to the stream below would lose
    // them.
    EXPECT_FALSE(c->ReaderReplaceable());
    // Peeking across chunks reads ahead more.
    p = co_await c->Peek(8);
    CO_ASSERT_TRUE(p);
    EXPECT_EQ(Text(*p), "hello wo");
    std::byte b[2];
    // Of the 11 bytes read ahead from two chunks this takes 2, which leaves the 9 that are
    // discarded below.
    auto n = co_await c->Read(b);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text(std::span(b, *n)), "he");
    // The cached bytes are the rest of what was read ahead.
    EXPECT_EQ(Text(c->PeekCached()), "llo world");
    c->DiscardCached(9);
    EXPECT_TRUE(c->ReaderReplaceable());
    EXPECT_TRUE(c->PeekCached().empty());  // drops the buffer for good
    n = co_await c->Read(b);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text(std::span(b, *n)), "!!");
    c->ResetPeeked();
    EXPECT_FALSE(c->Peeked());
  }());
}

// Counts the writes that reach the stream.
class CountingStream final : public FakeStream {
 public:
  using FakeStream::FakeStream;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    ++writes;
    return FakeStream::Write(data);
  }
  int writes = 0;
};

TEST(BufferedConn, HeldWritesLeaveTogetherBeforeTheNextWaitForThePeer) {
  runtime::RunSync([]() -> Task<void> {
    auto f = std::make_unique<CountingStream>(std::deque<std::string>{"ab", "cd"});
    auto* fake = f.get();
    auto c = NewBufferedConn(std::move(f));
    // Fills the buffer with "ab", so the first read below can be answered without the stream.
    auto r1 = co_await c->Peek(2);
    CO_ASSERT_TRUE(r1);
    c->HoldWrites();
    const std::string x = "x", y = "y";
    auto w = co_await c->Write(Bytes(x));
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, 1u);
    auto r2 = co_await c->Write(Bytes(y));
    CO_ASSERT_TRUE(r2);
    EXPECT_FALSE(c->WriterReplaceable());  // a relay must not pass the held bytes
    std::byte b[2];
    auto r3 = co_await c->Read(b);
    CO_ASSERT_TRUE(r3);  // from the buffer: the peer is not waited for
    EXPECT_EQ(fake->writes, 0);
    auto n = co_await c->Read(b);  // goes to the stream: what is held leaves first, in one write
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text(std::span(b, *n)), "cd");
    EXPECT_EQ(fake->written, "xy");
    EXPECT_EQ(fake->writes, 1);
    // The read already sent everything held, so this adds no write; it ends the hold, and "z" then
    // goes straight out.
    auto r4 = co_await c->FlushWrites();
    CO_ASSERT_TRUE(r4);
    EXPECT_EQ(fake->writes, 1);
    EXPECT_TRUE(c->WriterReplaceable());
    const std::string z = "z";
    auto r5 = co_await c->Write(Bytes(z));
    CO_ASSERT_TRUE(r5);  // no longer held
    EXPECT_EQ(fake->written, "xyz");

    // Held writes past the bound go out with the one that overflows them.
    c->HoldWrites();
    auto r6 = co_await c->Write(Bytes(x));
    CO_ASSERT_TRUE(r6);
    const std::string big(2000, 'b');
    // One held byte plus 2000 passes the bound. Both leave in a single write, the third after "xy"
    // and "z".
    auto r7 = co_await c->Write(Bytes(big));
    CO_ASSERT_TRUE(r7);
    EXPECT_EQ(fake->written, "xyzx" + big);
    EXPECT_EQ(fake->writes, 3);
    auto r8 = co_await c->FlushWrites();
    CO_ASSERT_TRUE(r8);
  }());
}

TEST(BufferedConn, PeekErrors) {
  runtime::RunSync([]() -> Task<void> {
    auto c = Over({"abc"});
    auto p = co_await c->Peek(kBufferedConnSize + 1);
    EXPECT_TRUE(!p && p.error().Is(ErrBufferFull()));
    p = co_await c->Peek(5);  // only 3 bytes before the end of stream
    EXPECT_TRUE(!p && p.error().Is(ErrEOF()));
    // The failed peeks consumed nothing, so dropping 2 of "abc" leaves 'c'.
    auto d = co_await c->Discard(2);
    CO_ASSERT_TRUE(d);
    auto b = co_await c->ReadByte();
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(static_cast<char>(*b), 'c');
    EXPECT_TRUE(c->UnreadByte());
    EXPECT_FALSE(c->UnreadByte());  // only once
    b = co_await c->ReadByte();
    EXPECT_TRUE(b && static_cast<char>(*b) == 'c');
  }());
}

TEST(BufferedConn, AppendData) {
  // In the first case 4090 + 10 = 4100 bytes are too many. In the second, 16 + 4080 = 4096 bytes
  // are buffered, and 10 more fit once the 16 discarded ones are reclaimed: 4080 + 10 = 4090.
  struct Case {
    const char* name;
    std::size_t unread, readPos, add;
    bool ok;
  } cases[] = {
      {"does not fit", 4090, 0, 10, false},
      {"fits after compaction", 4080, 16, 10, true},
      {"fits at the end", 100, 0, 10, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    runtime::RunSync([&]() -> Task<void> {
      std::string head(tc.readPos, 'h'), body(tc.unread, 'b');
      auto c = Over({head + body, "tail"});
      auto p = co_await c->Peek(tc.readPos + tc.unread);
      CO_ASSERT_TRUE(p);
      CO_ASSERT_TRUE(co_await c->Discard(tc.readPos));
      std::string extra(tc.add, 'x');
      // A refused append must leave the buffer as it was; an accepted one lands after the buffered
      // bytes and before "tail", the next chunk.
      EXPECT_EQ(c->AppendData(Bytes(extra)), tc.ok);
      std::string want = body + (tc.ok ? extra : "") + "tail";
      EXPECT_EQ(co_await ReadAll(*c), want);
    }());
  }
}

TEST(BufferedConn, Constructors) {
  auto c = Over({});
  auto* raw = c.get();
  // A connection that is already buffered comes back as it is, not wrapped twice.
  EXPECT_EQ(NewBufferedConn(std::move(c)).get(), raw);

  auto plain = std::make_unique<FakeStream>();
  auto* plainRaw = plain.get();
  // With no unread bytes there is nothing to replay, so the stream is returned unwrapped.
  EXPECT_EQ(WarpConnWithBioReader(std::move(plain), {}).get(), plainRaw);

  runtime::RunSync([]() -> Task<void> {
    std::string lead = "GET";
    std::vector<std::byte> unread(lead.size());
    std::memcpy(unread.data(), lead.data(), lead.size());
    auto w = WarpConnWithBioReader(std::make_unique<FakeStream>(std::deque<std::string>{" /"}),
                                   std::move(unread));
    EXPECT_TRUE(dynamic_cast<BufferedConn*>(w.get())->Peeked());
    EXPECT_EQ(co_await ReadAll(*w), "GET /");
  }());
}

}  // namespace
}  // namespace veyra::net
