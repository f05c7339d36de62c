/*
 * Tests the stream wrapper over an in-memory pipe, and the shared errors. The first test blocks a
 * write by leaving the far end unread, closes the wrapper, and checks that the write fails while
 * the close succeeds and its side effects happen once. The second checks that errors are told
 * apart by identity and which QUIC errors count as network failures.
 */
#include "engine/transport/tuic/common/stream_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "engine/common/net/pipe.h"
#include "engine/common/quic/errors.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/tuic/common/common.h"

namespace veyra::transport::tuic::common {
namespace {

namespace asio = boost::asio;

// A pipe end as the QUIC stream: a write waits until the other end reads, like a stream
// without flow-control credit.
class PipeQuicStream final : public QuicStream {
 public:
  explicit PipeQuicStream(std::unique_ptr<net::PipeEnd> p) : p_(std::move(p)) {}
  constant::Executor GetExecutor() override { return p_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return p_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override { return p_->Write(d); }
  Result<void> CloseWrite() override {
    // Counted and not passed to the pipe, so the test can tell how often the send side was
    // finished.
    ++closeWrites;
    return {};
  }
  void Close() override { p_->Close(); }
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline t) override { p_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { p_->SetWriteDeadline(t); }
  void CancelRead(std::uint64_t code) override { cancelRead = code; }
  void CancelWrite(std::uint64_t) override {}
  std::uint64_t StreamID() const override { return 4; }

  // Unset until the first CancelRead, so a stop with code 0 differs from no stop at all.
  std::optional<std::uint64_t> cancelRead;
  int closeWrites = 0;

 private:
  std::unique_ptr<net::PipeEnd> p_;
};

TEST(TuicStreamConnTest, CloseFreesBlockedWriteOnce) {
  auto ex = asio::make_strand(runtime::DefaultExecutor());
  auto [a, b] = net::Pipe(ex);
  // The wrapper takes ownership; this pointer serves to read the counters while `c` lives.
  auto* raw = new PipeQuicStream(std::move(a));
  int hooks = 0;
  QuicStreamConn c(std::unique_ptr<QuicStream>(raw), nullptr, nullptr, [&] { ++hooks; });
  auto run = [](QuicStreamConn& c) -> Task<std::pair<Result<std::size_t>, Result<void>>> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<std::size_t>> written;
    std::vector<std::byte> data(10);
    // The lambda takes references as parameters because the closure is destroyed at the end of
    // this statement, and captures would dangle in the running coroutine.
    asio::co_spawn(
        ex,
        [](QuicStreamConn& c, std::vector<std::byte>& d,
           std::optional<Result<std::size_t>>& out) -> Task<void> { out = co_await c.Write(d); }(
            c, data, written),
        asio::detached);
    // Each post gives up one turn on the strand, which lets the spawned write take the lock and
    // block.
    for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(written.has_value());  // blocked: nobody reads the other end
    auto closed = co_await c.CloseAsync();
    // The close can finish before the writer has stored its result, so it gets up to ten more
    // turns.
    for (int i = 0; i < 10 && !written; ++i) co_await asio::post(ex, asio::use_awaitable);
    // A write that never returned is reported as a success of 0 bytes, which fails the
    // EXPECT_FALSE below.
    co_return std::pair{written ? *written : Result<std::size_t>(0), closed};
  };
  auto [w, closed] = runtime::RunSync(run(c), ex);
  EXPECT_FALSE(w);
  EXPECT_TRUE(closed);
  EXPECT_EQ(raw->cancelRead, 0u);
  EXPECT_EQ(raw->closeWrites, 1);
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(runtime::RunSync(c.CloseAsync(), ex));
  c.Close();
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(raw->closeWrites, 1);
  std::vector<std::byte> more(1);
  EXPECT_TRUE(runtime::RunSync(c.Write(more), ex).error().Is(ErrNetClosing()));
  EXPECT_EQ(c.StreamID(), 4u);
}

TEST(TuicCommonTest, ErrorsByIdentity) {
  EXPECT_EQ(ErrTooManyOpenStreams().Message(), "tuic: too many open streams");
  EXPECT_EQ(ErrClientClosed().Message(), "tuic: client closed");
  // Same text but a separate object, so it must not match.
  EXPECT_FALSE(Error::New("tuic: too many open streams").Is(ErrTooManyOpenStreams()));
  EXPECT_TRUE(IsNetworkError(quic::IdleTimeoutError()));
  EXPECT_TRUE(IsNetworkError(quic::StreamLimitError()));
  // The QUIC error has to be found through the wrapping error.
  EXPECT_TRUE(IsNetworkError(Error::Wrap("dial", {quic::StatelessResetError()})));
  EXPECT_FALSE(IsNetworkError(quic::CloseError(true, true, 0xFFFFFFF1, 0, "AuthenticationFailed")));
  EXPECT_FALSE(IsNetworkError(quic::StreamResetError(0)));
}

}  // namespace
}  // namespace veyra::transport::tuic::common
