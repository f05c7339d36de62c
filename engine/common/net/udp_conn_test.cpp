/*
 * Runs datagram connections over real loopback sockets, with each test body a coroutine driven to
 * its end by RunSync. Bound supplies the sockets, and their kernel-chosen ports are passed on
 * through LocalAddr. Writes to a loopback socket wait in its receive queue, so most tests send
 * first and read afterwards on the same coroutine. The first tests cover single, burst and batch
 * I/O on UdpConn itself, the later ones deadlines, closing and the adapters that take ownership of
 * a connection. Datagrams handed out with a release function are released by the test once their
 * bytes were checked.
 */
#include "engine/common/net/udp_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/common/net/deadline_packet_conn.h"
#include "engine/common/net/endpoint.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/net/test_util.h"

namespace veyra::net {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;

// Port 0 lets the kernel pick a free port, so tests don't collide. The socket runs on the calling
// coroutine's executor, and its constructor throws when the address can't be bound, which the IPv6
// test relies on to skip itself.
Task<std::unique_ptr<UdpConn>> Bound(const char* ip) {
  udp::socket s(co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address(ip), 0));
  co_return std::make_unique<UdpConn>(std::move(s));
}

// Alike reading one datagram per call and in bursts.
TEST(UdpConn, WaitReadFromCutsAndNamesTheSender) {
  for (bool bursts : {false, true}) {
    SCOPED_TRACE(bursts);
    runtime::RunSync([bursts]() -> Task<void> {
      auto rx = co_await Bound("127.0.0.1");
      auto tx = co_await Bound("127.0.0.1");
      if (bursts) rx->ReadInBursts();
      // 20000 bytes is over the 16384-byte read buffer but still fits one UDP datagram, so the
      // size below shows the cut. The 3616 bytes left over must not turn up in the next read.
      std::string big(20000, 'x');
      CO_ASSERT_TRUE(co_await tx->WriteTo(Bytes(big), rx->LocalAddr()));
      auto r = co_await rx->WaitReadFrom();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->data.size(), 16384u);
      EXPECT_EQ(r->from->String(), tx->LocalAddr()->String());
      CO_ASSERT_TRUE(r->release);
      r->release();
      // An empty datagram: no data, nothing to release, no error.
      CO_ASSERT_TRUE(co_await tx->WriteTo({}, rx->LocalAddr()));
      // An empty datagram is a successful read, so callers can't take empty data for the end of
      // input, and they must test `release` before calling it.
      r = co_await rx->WaitReadFrom();
      CO_ASSERT_TRUE(r);
      EXPECT_TRUE(r->data.empty());
      EXPECT_FALSE(r->release);
      // ReadFrom into a small buffer cuts the datagram as well.
      CO_ASSERT_TRUE(co_await tx->WriteTo(Bytes("hello"), rx->LocalAddr()));
      // Three bytes for a five-byte datagram: the read succeeds with 3.
      std::byte small[3];
      auto rf = co_await rx->ReadFrom(small);
      CO_ASSERT_TRUE(rf);
      EXPECT_EQ(rf->first, 3u);
    }());
  }
}

// A burst read hands datagrams out one per call in the socket's order, from two senders, with
// ReadFrom taking the next one in between; each handed-out datagram keeps its bytes until its
// release while later bursts are read. A past read deadline and a closed socket end reads while
// taken datagrams are left, and a lifted deadline loses none of them.
TEST(UdpConn, ReadInBurstsKeepsOrderAndEachDatagramsBlock) {
  runtime::RunSync([]() -> Task<void> {
    auto rx = co_await Bound("127.0.0.1");
    auto a = co_await Bound("127.0.0.1");
    auto b = co_await Bound("127.0.0.1");
    rx->ReadInBursts();
    // 26 datagrams: three full bursts of 8 and a partial one of 2, so reads cross burst borders
    // and end on a short burst.
    constexpr int kCount = 3 * UdpConn::kReadBurst + 2;
    std::vector<std::string> sent;
    for (int i = 0; i < kCount; ++i) {
      // Datagram 4 is empty and datagram 9 is oversized; the others grow by 13 bytes each, up to
      // 326 at i = 25. Differing sizes expose a length taken from the wrong slot of a burst.
      std::size_t size = i == 4 ? 0 : i == 9 ? 20000 : 1 + i * 13;
      // With 26 datagrams each index has its own letter, so the contents also tell which datagram
      // was received.
      sent.push_back(std::string(size, static_cast<char>('a' + i % 26)));
      // The sender changes every three datagrams: 0 to 2 come from a, 3 to 5 from b. As 3 doesn't
      // divide 8, the senders mix within a burst, and an address belonging to another slot would
      // show.
      auto& tx = (i / 3) % 2 == 0 ? a : b;
      CO_ASSERT_TRUE(co_await tx->WriteTo(Bytes(sent.back()), rx->LocalAddr()));
    }
    std::vector<constant::WaitReadResult> held;
    for (int i = 0; i < kCount; ++i) {
      SCOPED_TRACE(i);
      const std::string want = sent[i].substr(0, 16384);
      const std::string from = ((i / 3) % 2 == 0 ? a : b)->LocalAddr()->String();
      // Datagrams 6, 13 and 20 go through ReadFrom instead. They hold 79, 170 and 261 bytes, so
      // the 50-byte buffer cuts each one, and the following WaitReadFrom must go on with the next
      // datagram.
      if (i % 7 == 6) {
        std::byte small[50];
        auto r = co_await rx->ReadFrom(small);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(small), r->first), want.substr(0, 50));
        EXPECT_EQ(r->second->String(), from);
        continue;
      }
      auto r = co_await rx->WaitReadFrom();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->from->String(), from);
      EXPECT_EQ(r->data.size(), want.size());
      // Kept unreleased while further bursts are read, so a block reused too early would be
      // overwritten before the check below.
      held.push_back(std::move(*r));
    }
    // Every held datagram still has its own bytes.
    for (int i = 0, h = 0; i < kCount; ++i) {
      // The three datagrams taken by ReadFrom were not held, so h moves on only for the other 23.
      if (i % 7 == 6) continue;
      const auto& r = held[h++];
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size()),
                sent[i].substr(0, 16384))
          << i;
      if (r.release) r.release();
    }
    for (const char* d : {"x", "y", "z"})
      CO_ASSERT_TRUE(co_await a->WriteTo(Bytes(d), rx->LocalAddr()));
    auto first = co_await rx->WaitReadFrom();  // takes all three
    CO_ASSERT_TRUE(first);
    if (first->release) first->release();
    // "y" and "z" are already out of the socket at this point. The read must still fail on the
    // passed deadline instead of serving them, and must leave them in place for later.
    rx->SetReadDeadline(constant::DeadlineClock::now() - 1s);
    auto late = co_await rx->WaitReadFrom();
    EXPECT_FALSE(late);
    rx->SetReadDeadline(constant::Deadline());
    auto second = co_await rx->WaitReadFrom();
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->data.data()), second->data.size()),
              "y");
    if (second->release) second->release();
    // "z" is still waiting in the connection, yet a read after Close fails.
    rx->Close();
    EXPECT_FALSE(co_await rx->WaitReadFrom());
  }());
}

// A batch longer than one sendmmsg goes out in order and byte-exact; a datagram without an
// address fails alone. A closed socket sends nothing.
TEST(UdpConn, WriteBatchKeepsOrderAndFailsAlone) {
  runtime::RunSync([]() -> Task<void> {
    auto rx = co_await Bound("127.0.0.1");
    auto tx = co_await Bound("127.0.0.1");
    rx->ReadInBursts();
    // 71 datagrams need three sendmmsg calls of at most 32. Index 40 lies inside the second group,
    // so there are good datagrams before and after the failing one in the same group.
    constexpr std::size_t kCount = 2 * UdpConn::kWriteBatch + 7, kNoAddr = 40;
    const constant::Addr to = rx->LocalAddr(), none;
    std::vector<std::string> data, want;
    std::vector<OutDatagram> batch;
    for (std::size_t i = 0; i < kCount; ++i)
      data.push_back(std::to_string(i) + std::string(i * 7, 'x'));
    // A second loop, because growing `data` moves its strings, and the batch refers to their
    // bytes. The batch also points at `to` and `none`, which have to outlive both WriteBatch
    // calls.
    for (std::size_t i = 0; i < kCount; ++i) {
      batch.push_back({Bytes(data[i]), i == kNoAddr ? &none : &to});
      if (i != kNoAddr) want.push_back(data[i]);
    }
    auto sent = co_await tx->WriteBatch(batch);
    // 70 of 71 went out, and the error is set all the same: a caller has to look at both fields,
    // since an error doesn't mean that nothing was sent.
    EXPECT_EQ(sent.datagrams, kCount - 1);
    EXPECT_FALSE(sent.error.IsNil());
    for (std::size_t i = 0; i < want.size(); ++i) {
      auto r = co_await rx->WaitReadFrom();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data.data()), r->data.size()),
                want[i]);
      if (r->release) r->release();
    }
    tx->Close();
    auto closed = co_await tx->WriteBatch(std::span(batch).first(3));
    EXPECT_EQ(closed.datagrams, 0u);
    EXPECT_TRUE(closed.error.Is(ErrNetClosing()));
  }());
}

TEST(UdpConn, Ipv6SenderZoneIsScopeId) {
  runtime::RunSync([]() -> Task<void> {
    std::unique_ptr<UdpConn> rx, tx;
    // On a host without IPv6 loopback, binding throws; the test then ends without a failure.
    try {
      rx = co_await Bound("::1");
      tx = co_await Bound("::1");
    } catch (const std::exception& e) {
      std::printf("skipped: no IPv6 loopback: %s\n", e.what());
      co_return;
    }
    CO_ASSERT_TRUE(co_await tx->WriteTo(Bytes("six"), rx->LocalAddr()));
    auto r = co_await rx->WaitReadFrom();
    CO_ASSERT_TRUE(r);
    auto ap = constant::EndpointOf(r->from);
    CO_ASSERT_TRUE(ap);
    // The zone is the text "0" and not empty, so this sender doesn't order as equal to an address
    // parsed from "::1".
    EXPECT_EQ(ap->addr().Zone(), "0");
    if (r->release) r->release();
  }());
}

TEST(UdpConn, DeadlineAndCloseEndAWait) {
  runtime::RunSync([]() -> Task<void> {
    auto rx = co_await Bound("127.0.0.1");
    rx->SetReadDeadline(constant::DeadlineClock::now() + 10ms);
    auto r = co_await rx->WaitReadFrom();
    EXPECT_TRUE(!r && r.error().Is(ErrTimeout()));
    // The passed deadline would end the next wait at once, so it is lifted first to leave Close as
    // the sole reason for the read to end.
    rx->SetReadDeadline({});
    auto closer = [&]() -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
      rx->Close();
    };
    // The && runs both coroutines together and waits for both. The read is already waiting when
    // the timer fires after 10 ms, and as closer gives no value, rr is the read's result alone.
    auto rr = co_await (rx->WaitReadFrom() && closer());
    EXPECT_TRUE(!rr && rr.error().Is(ErrNetClosing()));
  }());
}

TEST(PacketAdapters, ThreadSafeWritesAndBoundStream) {
  runtime::RunSync([]() -> Task<void> {
    auto rx = co_await Bound("127.0.0.1");
    auto txRaw = co_await Bound("127.0.0.1");
    auto txAddr = txRaw->LocalAddr();
    auto safe = NewThreadSafePacketConn(std::move(txRaw));
    std::string a(1000, 'a'), b(1000, 'b');
    auto to = rx->LocalAddr();
    // Both writes are started together, so their order isn't fixed; the reads below accept either
    // one but require its 1000 bytes unmixed.
    co_await (safe->WriteTo(Bytes(a), to) && safe->WriteTo(Bytes(b), to));
    for (int i = 0; i < 2; ++i) {
      std::byte buf[2000];
      auto r = co_await rx->ReadFrom(buf);
      CO_ASSERT_TRUE(r);
      std::string got = Text(std::span(buf, r->first));
      EXPECT_TRUE(got == a || got == b);
    }
    // A held reference lives as long as the wrapper.
    auto ref = std::make_shared<int>(7);
    // After the move below, the test itself has just this weak reference, so it expires when the
    // wrapper drops the shared one.
    std::weak_ptr<int> weak = ref;
    {
      auto held = NewRefPacketConn(std::move(safe), std::move(ref));
      EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
    // A bound stream reads datagrams and writes to its one peer.
    auto peer = co_await Bound("127.0.0.1");
    auto stream = NewBindPacketConn(std::move(rx), peer->LocalAddr());
    CO_ASSERT_TRUE(co_await stream->Write(Bytes("ping")));
    std::byte buf[16];
    auto got = co_await peer->ReadFrom(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(Text(std::span(buf, got->first)), "ping");
    // `rx` was moved into the stream, so its address now has to come from the stream.
    CO_ASSERT_TRUE(co_await peer->WriteTo(Bytes("pong"), stream->LocalAddr()));
    auto n = co_await stream->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Text(std::span(buf, *n)), "pong");
    (void)txAddr;
  }());
}

TEST(DeadlinePacketConn, TimedOutDatagramIsKeptWhole) {
  runtime::RunSync([]() -> Task<void> {
    auto rxRaw = co_await Bound("127.0.0.1");
    auto tx = co_await Bound("127.0.0.1");
    auto to = rxRaw->LocalAddr();
    DeadlinePacketConn rx(std::move(rxRaw));
    rx.SetReadDeadline(constant::DeadlineClock::now() + 20ms);
    std::byte buf[1000];
    auto r = co_await rx.ReadFrom(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrTimeout()));
    // After a timeout the wrapper must stay in the read path: a copier reading the inner
    // connection directly could miss the datagram the wrapper takes late.
    EXPECT_FALSE(rx.ReaderReplaceable());
    // The late datagram of 1500 bytes goes to the next read, cut to its buffer.
    std::string first(1500, '1');
    CO_ASSERT_TRUE(co_await tx->WriteTo(Bytes(first), to));
    rx.SetReadDeadline({});
    r = co_await rx.ReadFrom(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 1000u);
    EXPECT_EQ(r->second->String(), tx->LocalAddr()->String());
    // The other 500 bytes are gone: the next read waits for a new datagram.
    CO_ASSERT_TRUE(co_await tx->WriteTo(Bytes("second"), to));
    auto w = co_await rx.WaitReadFrom();
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(Text(w->data), "second");
    if (w->release) w->release();
    // With the late datagram delivered and no read left over, bypassing the wrapper is allowed
    // again.
    EXPECT_TRUE(rx.ReaderReplaceable());
  }());
}

}  // namespace
}  // namespace veyra::net
