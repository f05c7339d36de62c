/*
 * Checks the connection wrappers against fakes that record what reaches them. FakeStream supplies
 * scripted chunks for the stream wrappers, while FakeConn counts closes and can fail its writes
 * for the callback wrappers. The tests look at both sides of a wrapper: what the caller gets back,
 * and how often the callback or the layer below was called. The context and masking tests need no
 * coroutine and run directly.
 */
#include "engine/common/net/conns.h"

#include <gtest/gtest.h>

#include "engine/common/net/pipe.h"
#include "engine/common/net/test_util.h"

namespace veyra::net {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

std::vector<std::byte> Vec(std::string_view s) {
  auto b = Bytes(s);
  return {b.begin(), b.end()};
}

// An engine Conn over a fake stream.
class FakeConn : public constant::Conn {
 public:
  // With `failWrites` set, writes fail with "broken", which lets a test see the error that a
  // callback is given.
  explicit FakeConn(bool failWrites = false) : failWrites_(failWrites) {}
  Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Unexpected(ErrEOF()); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    if (failWrites_) co_return Unexpected("broken");
    co_return d.size();
  }
  void Close() override { ++closes; }
  Addr LocalAddr() const override { return nullptr; }
  Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return "example.com:443"; }
  int closes = 0;

 private:
  bool failWrites_;
  constant::Chain chain_;
};

TEST(CachedConn, CachedBytesComeFirst) {
  runtime::RunSync([]() -> Task<void> {
    CachedConn c(std::make_unique<FakeStream>(std::deque<std::string>{"conn"}), Vec("abc"));
    EXPECT_FALSE(c.ReaderReplaceable());
    // The buffer is smaller than the 3 cached bytes, so one of them stays behind for PeekCached
    // and DiscardCached.
    std::byte b[2];
    auto n = co_await c.Read(b);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text(std::span(b, *n)), "ab");
    EXPECT_EQ(Text(c.PeekCached()), "c");
    c.DiscardCached(1);
    EXPECT_TRUE(c.PeekCached().empty());
    EXPECT_TRUE(c.ReaderReplaceable());
    EXPECT_EQ(co_await ReadAll(c), "conn");
  }());
}

TEST(EarlyConn, ResponseRunsOnceAndItsErrorStays) {
  runtime::RunSync([]() -> Task<void> {
    int runs = 0;
    EarlyConn c(std::make_unique<FakeStream>(std::deque<std::string>{"data"}),
                [&]() -> Task<Result<void>> {
                  // Counts the runs, to show that three reads share a single response.
                  ++runs;
                  co_return Unexpected("bad handshake");
                });
    CO_ASSERT_TRUE(co_await c.Write(Bytes("first")));  // writes do not wait
    EXPECT_EQ(runs, 0);
    std::byte b[4];
    // Both reads are awaited together: one starts the response, and the other waits for it or
    // finds it done. A failure is a returned value and not an exception, so it does not cancel the
    // other read.
    auto both = co_await (c.Read(b) && c.Read(b));
    for (auto* r : {&std::get<0>(both), &std::get<1>(both)}) {
      EXPECT_TRUE(!*r && r->error().Message() == "bad handshake");
    }
    // A read that comes after the response has finished gets the stored error, without a new run.
    auto r = co_await c.Read(b);
    EXPECT_FALSE(r);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(c.Success());
    EXPECT_FALSE(c.ReaderReplaceable());
  }());
}

TEST(CallbackConns, RunOnce) {
  runtime::RunSync([]() -> Task<void> {
    std::vector<std::string> seen;
    auto c = NewFirstWriteCallBackConn(std::make_unique<FakeConn>(true), [&](const Error& e) {
      seen.push_back(e.IsNil() ? "ok" : e.Message());
    });
    EXPECT_FALSE(c->WriterReplaceable());
    EXPECT_FALSE(co_await c->Write(Bytes("x")));
    EXPECT_FALSE(co_await c->Write(Bytes("y")));
    // Two writes failed, yet the callback saw just the first.
    EXPECT_EQ(seen, std::vector<std::string>{"broken"});
    // The first write counts even though it failed: the callback has run, so the wrapper has
    // nothing left to do for writes.
    EXPECT_TRUE(c->WriterReplaceable());
    EXPECT_EQ(c->RemoteDestination(), "example.com:443");

    int calls = 0;
    auto inner = std::make_unique<FakeConn>();
    auto* raw = inner.get();
    auto cc = NewCloseCallbackConn(std::move(inner), [&] { ++calls; });
    cc->Close();
    cc->Close();
    EXPECT_EQ(calls, 1);
    // The callback is limited to one run, but both closes are passed to the connection below.
    EXPECT_EQ(raw->closes, 2);
  }());
}

TEST(SetupContextForConn, ClosesOnlyWhenTheContextEndsFirst) {
  {
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    FakeConn c;
    auto done = SetupContextForConn(ctx, c);
    cancel();  // the context ends during the handshake
    Error slot = Error::New("handshake failed");
    // The context's error replaces what was in the slot, so the caller sees the cancellation and
    // not the handshake failure it caused.
    done(&slot);
    EXPECT_EQ(c.closes, 1);
    EXPECT_TRUE(slot.Is(ErrCanceled()));
  }
  {
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    FakeConn c;
    auto done = SetupContextForConn(ctx, c);
    Error slot = Error::New("kept");
    // The context is still alive here, so done leaves the slot untouched and stops the later
    // cancel from closing the connection.
    done(&slot);
    cancel();  // after done: nothing happens
    EXPECT_EQ(c.closes, 0);
    EXPECT_EQ(slot.Message(), "kept");
  }
}

// Deriving from both bases lets the dynamic_cast in NeedHandshake find the waiter from a plain
// Stream pointer.
class Handshaking : public StreamWrapper, public HandshakeWaiter {
 public:
  using StreamWrapper::StreamWrapper;
  bool NeedHandshake() const override { return true; }
};

TEST(Conns, NeedHandshakeLooksThroughLayers) {
  auto inner = std::make_unique<Handshaking>(std::make_unique<FakeStream>());
  // RefConn is not a HandshakeWaiter itself, so the answer has to come from the layer below it.
  auto outer = NewRefConn(std::move(inner), std::make_shared<int>(1));
  EXPECT_TRUE(NeedHandshake(outer.get()));
  FakeStream plain;
  EXPECT_FALSE(NeedHandshake(&plain));
  auto a = NewCustomAddr("tuic", "tuic-1-2",
                         constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:5")));
  EXPECT_EQ(a->Network(), "tuic");
  EXPECT_EQ(a->String(), "tuic-1-2");
  EXPECT_EQ(a->RawAddr()->String(), "1.2.3.4:5");
}

TEST(MaskWebSocket, MatchesTheByteRule) {
  const std::uint32_t key = 0xa1b2c3d4;
  // Lengths around the 8-byte word: 0 to 7 use the byte loop alone, 8 is exactly one word, and 129
  // is 16 words and one byte left over. A big-endian machine takes the byte loop for all of them.
  for (std::size_t n : {0, 3, 4, 7, 8, 129}) {
    std::vector<std::byte> data(n), want(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = want[i] = std::byte(i * 7 + 1);
    for (std::size_t i = 0; i < n; ++i) want[i] ^= std::byte((key >> (8 * (i % 4))) & 0xff);
    auto orig = data;
    MaskWebSocket(key, data);
    EXPECT_EQ(data, want) << n;
    // XOR with the same key undoes itself, so the second pass must restore the input.
    MaskWebSocket(key, data);
    EXPECT_EQ(data, orig) << n;
  }
}

}  // namespace
}  // namespace veyra::net
