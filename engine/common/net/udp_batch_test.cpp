/*
 * Checks batched UDP I/O over real loopback sockets: that a long run of datagrams survives
 * batching unchanged, and that a wrapper around a socket is refused. Each test runs as a coroutine
 * to its end, building its connections with one helper and, where content matters, datagrams whose
 * bytes depend on their index.
 */
#include "engine/common/net/udp_batch.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "engine/common/net/test_util.h"
#include "engine/common/net/udp_conn.h"

namespace veyra::net {
namespace {

using namespace testing;
using Datagram = std::vector<std::uint8_t>;

// Port 0 lets the kernel choose a free port, so tests do not collide; LocalAddr then tells the
// peer where to send.
Task<std::unique_ptr<UdpConn>> BatchBound() {
  asio::ip::udp::socket s(co_await asio::this_coro::executor,
                          asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  co_return std::make_unique<UdpConn>(std::move(s));
}

// The multiplier alone repeats every 256 bytes. The shifted term adds 1 after each 1024, so byte
// 1024 is seed + 1 where byte 0 is seed, and data displaced by 1024 bytes does not compare equal.
Datagram BatchPattern(std::size_t n, std::uint8_t seed) {
  Datagram b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed + (i >> 10));
  return b;
}

// A run of equal datagrams and a shorter last one leave in batched sends and arrive, split
// again, with their boundaries, bytes and sender.
TEST(UdpBatch, RunsKeepTheirDatagramBoundaries) {
  runtime::RunSync([]() -> Task<void> {
    auto a = co_await BatchBound();
    auto b = co_await BatchBound();
    auto sendSide = UdpBatch::For(*a);
    auto recvSide = UdpBatch::For(*b);
    CO_ASSERT_TRUE(sendSide && recvSide);
    // 100 datagrams of 1200 bytes and one of 300: more than one call's worth.
    constexpr std::size_t kSeg = 1200, kCount = 100, kLast = 300;
    Datagram run;
    for (std::size_t i = 0; i < kCount; ++i) {
      const Datagram d = BatchPattern(kSeg, static_cast<std::uint8_t>(i));
      run.insert(run.end(), d.begin(), d.end());
    }
    const Datagram last = BatchPattern(kLast, 200);
    run.insert(run.end(), last.begin(), last.end());
    // The whole run is sent before the first Receive, so it has to wait in the receiver's socket
    // buffer. recvSide is created earlier, so its larger buffer has been asked for by then.
    EXPECT_TRUE(co_await sendSide->Send(run, kSeg, b->LocalAddr()));
    std::vector<Datagram> got;
    // One Receive hands over only what has arrived, so it is repeated until all 101 are in.
    while (got.size() < kCount + 1) {
      auto r = co_await recvSide->Receive(
          [&](std::span<std::uint8_t> d, const constant::Addr& from) {
            EXPECT_EQ(from->String(), a->LocalAddr()->String());
            // The bytes are copied, because the span's buffer is reused by the next Receive.
            got.emplace_back(d.begin(), d.end());
          });
      CO_ASSERT_TRUE(r);
    }
    CO_ASSERT_TRUE(got.size() == kCount + 1);
    for (std::size_t i = 0; i < kCount; ++i)
      EXPECT_EQ(got[i], BatchPattern(kSeg, static_cast<std::uint8_t>(i))) << i;
    EXPECT_EQ(got.back(), last);
    a->Close();
    b->Close();
  }());
}

// A wrapped connection keeps plain I/O: the batch would bypass what the wrapper does.
TEST(UdpBatch, WrappedConnectionHasNone) {
  runtime::RunSync([]() -> Task<void> {
    auto a = co_await BatchBound();
    // It derives from PacketConn alone, so the cast inside For fails, even though Upstream still
    // leads to the real socket.
    struct Wrapped final : constant::PacketConn {
      explicit Wrapped(constant::PacketConn& in) : in(in) {}
      constant::PacketConn& in;
      void AppendToChains(const constant::ProxyAdapter&) override {}
      const constant::Chain& Chains() const override { return in.Chains(); }
      std::string RemoteDestination() const override { return {}; }
      constant::Executor GetExecutor() override { return in.GetExecutor(); }
      Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> b) override {
        return in.ReadFrom(b);
      }
      Task<Result<constant::WaitReadResult>> WaitReadFrom() override { return in.WaitReadFrom(); }
      Task<Result<std::size_t>> WriteTo(std::span<const std::byte> d,
                                        const constant::Addr& to) override {
        return in.WriteTo(d, to);
      }
      void Close() override { in.Close(); }
      constant::Addr LocalAddr() const override { return in.LocalAddr(); }
      void SetReadDeadline(constant::Deadline t) override { in.SetReadDeadline(t); }
      void SetWriteDeadline(constant::Deadline t) override { in.SetWriteDeadline(t); }
      constant::PacketConn* Upstream() override { return &in; }
    } w(*a);
    EXPECT_TRUE(UdpBatch::For(*a));
    EXPECT_FALSE(UdpBatch::For(w));
    a->Close();
  }());
}

}  // namespace
}  // namespace veyra::net
