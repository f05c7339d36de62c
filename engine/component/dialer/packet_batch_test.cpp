// Batched datagram I/O (net::UdpBatch, WriteBatch, WaitReadFrom) over the dialer's UDP packet
// connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/common/net/deadline_packet_conn.h"
#include "engine/common/net/packet_batch.h"
#include "engine/common/net/test_util.h"
#include "engine/common/net/udp_batch.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/sockopt/sockopt.h"

namespace veyra::component::dialer {
namespace {

using Datagram = std::vector<std::uint8_t>;

Datagram Fill(std::size_t n, std::size_t seed) {
  Datagram d(n);
  for (std::size_t i = 0; i < n; ++i)
    d[i] = static_cast<std::uint8_t>(i * 7 + seed * 31 + (i >> 8));
  return d;
}

// The address a peer sends to: the socket's port on IPv4 loopback (a dual-stack socket takes
// it in mapped form).
constant::Addr Loopback(constant::PacketConn& c) {
  return constant::MakeUDPAddr(netip::AddrPort(*netip::Addr::Parse("127.0.0.1"),
                                               constant::EndpointOf(c.LocalAddr())->port()));
}

Task<Result<constant::PacketConnPtr>> Listen(const char* network) {
  co_return co_await ListenPacket(context::Context(), network, "", {});
}

// Receives `want` datagrams through `b`; their senders' text in `from`.
Task<Result<void>> ReceiveN(net::UdpBatch& b, std::size_t want, std::vector<Datagram>& got,
                            std::vector<std::string>& from) {
  while (got.size() < want) {
    auto r = co_await b.Receive([&](std::span<std::uint8_t> d, const constant::Addr& a) {
      got.emplace_back(d.begin(), d.end());
      from.push_back(a ? a->String() : "");
    });
    if (!r) co_return Unexpected(r.error());
  }
  co_return Result<void>{};
}

// The dialer's socket is found (both families of socket), it still offers its descriptor, and
// a wrapper of it keeps plain I/O.
TEST(DialerPacketBatch, ForFindsTheDialersSocket) {
  runtime::RunSync([]() -> Task<void> {
    for (const char* network : {"udp", "udp4"}) {
      SCOPED_TRACE(network);
      auto pc = co_await Listen(network);
      CO_ASSERT_TRUE(pc);
      auto batch = net::UdpBatch::For(**pc);
      EXPECT_TRUE(batch);
      auto* raw = dynamic_cast<sockopt::RawConn*>(pc->get());
      EXPECT_TRUE(raw && raw->RawFd());
      auto wrapped = net::NewDeadlinePacketConn(std::move(*pc));
      EXPECT_FALSE(net::UdpBatch::For(*wrapped));
      wrapped->Close();
    }
  }());
}

// A burst each way between two dialer sockets (a dual-stack one and an IPv4 one), sent and
// received through batches: every datagram arrives whole and byte-exact, in order, its sender
// named as the connection's own ReadFrom names it (an IPv4 peer unmapped on the dual-stack
// socket). Plain reads and writes keep working beside the batch.
TEST(DialerPacketBatch, BurstBothWaysIsByteExact) {
  runtime::RunSync([]() -> Task<void> {
    auto a = co_await Listen("udp");
    auto b = co_await Listen("udp4");
    CO_ASSERT_TRUE(a && b);
    auto ba = net::UdpBatch::For(**a);
    auto bb = net::UdpBatch::For(**b);
    CO_ASSERT_TRUE(ba && bb);
    const auto toA = Loopback(**a), toB = Loopback(**b);
    // Sizes vary so that each datagram goes on its own (a run of one), then equal ones in runs.
    constexpr std::size_t kCount = 200, kSeg = 1200;
    std::vector<Datagram> sent;
    for (std::size_t i = 0; i < kCount; ++i) {
      sent.push_back(Fill(i < kCount / 2 ? 1 + i * 7 : kSeg, i));
      if (i < kCount / 2) {
        EXPECT_TRUE(co_await ba->Send(sent.back(), sent.back().size(), toB));
      }
    }
    Datagram run;
    for (std::size_t i = kCount / 2; i < kCount; ++i)
      run.insert(run.end(), sent[i].begin(), sent[i].end());
    EXPECT_TRUE(co_await ba->Send(run, kSeg, toB));
    std::vector<Datagram> got;
    std::vector<std::string> from;
    auto r = co_await ReceiveN(*bb, kCount, got, from);
    CO_ASSERT_TRUE(r);
    CO_ASSERT_TRUE(got.size() == kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(got[i], sent[i]) << i;
      EXPECT_EQ(from[i], toA->String()) << i;
    }
    // Back: equal datagrams in one batched send.
    run.clear();
    for (std::size_t i = 0; i < kCount; ++i) {
      const Datagram d = Fill(kSeg, 1000 + i);
      run.insert(run.end(), d.begin(), d.end());
    }
    EXPECT_TRUE(co_await bb->Send(run, kSeg, toA));
    got.clear();
    from.clear();
    r = co_await ReceiveN(*ba, kCount, got, from);
    CO_ASSERT_TRUE(r);
    CO_ASSERT_TRUE(got.size() == kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(got[i], Fill(kSeg, 1000 + i)) << i;
      EXPECT_EQ(from[i], toB->String()) << i;  // 127.0.0.1:port, not [::ffff:127.0.0.1]
    }
    // A plain write and read name the peer alike.
    const Datagram hi = Fill(33, 7);
    auto w = co_await (*b)->WriteTo(std::as_bytes(std::span(hi)), toA);
    CO_ASSERT_TRUE(w);
    std::byte in[64];
    auto plain = co_await (*a)->ReadFrom(in);
    CO_ASSERT_TRUE(plain);
    EXPECT_EQ(plain->first, hi.size());
    EXPECT_EQ(plain->second->String(), toB->String());
    (*a)->Close();
    (*b)->Close();
  }());
}

// WaitReadFrom takes a burst with one call and hands it out in order: datagrams of any size
// (an empty one, one near the largest) from two peers, whole and with their senders, ReadFrom
// in between taking the next one (cut to its buffer). A past read deadline and a closed
// connection end reads even while taken datagrams are left.
TEST(DialerPacketBatch, WaitReadFromHandsOutABurstInOrder) {
  runtime::RunSync([]() -> Task<void> {
    auto a = co_await Listen("udp");
    auto b = co_await Listen("udp4");
    auto c = co_await Listen("udp");
    CO_ASSERT_TRUE(a && b && c);
    const auto toA = Loopback(**a);
    const std::string fromB = Loopback(**b)->String(), fromC = Loopback(**c)->String();
    constexpr std::size_t kCount = 30;
    std::vector<Datagram> sent;
    for (std::size_t i = 0; i < kCount; ++i) {
      std::size_t size = i == 3 ? 0 : i == 11 ? 60000 : 1 + i * 37;
      sent.push_back(Fill(size, i));
      auto& from = i % 3 == 0 ? **c : **b;
      CO_ASSERT_TRUE(co_await from.WriteTo(std::as_bytes(std::span(sent.back())), toA));
    }
    for (std::size_t i = 0; i < kCount - 2; ++i) {
      Datagram got;
      std::string sender;
      if (i % 5 == 4) {
        std::byte in[100];
        auto r = co_await (*a)->ReadFrom(in);
        CO_ASSERT_TRUE(r);
        auto* p = reinterpret_cast<const std::uint8_t*>(in);
        got.assign(p, p + r->first);
        sender = r->second->String();
        sent[i].resize(std::min<std::size_t>(sent[i].size(), sizeof in));
      } else {
        auto r = co_await (*a)->WaitReadFrom();
        CO_ASSERT_TRUE(r);
        auto* p = reinterpret_cast<const std::uint8_t*>(r->data.data());
        got.assign(p, p + r->data.size());
        sender = r->from->String();
      }
      EXPECT_EQ(got, sent[i]) << i;
      EXPECT_EQ(sender, i % 3 == 0 ? fromC : fromB) << i;
    }
    // The last two came with the ones before them; a past deadline still ends the read.
    (*a)->SetReadDeadline(constant::DeadlineClock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(co_await (*a)->WaitReadFrom());
    (*a)->SetReadDeadline(constant::Deadline());
    auto next = co_await (*a)->WaitReadFrom();
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(next->data.size(), sent[kCount - 2].size());
    (*a)->Close();
    EXPECT_FALSE(co_await (*a)->WaitReadFrom());
    (*b)->Close();
    (*c)->Close();
  }());
}

// A run sent with segmentation offload leaves as one call and arrives as its datagrams: split
// by the kernel for a socket reading plainly, split again by the batch where the kernel hands
// it over coalesced.
TEST(DialerPacketBatch, SegmentsAreSplitAgain) {
  runtime::RunSync([]() -> Task<void> {
    auto tx = co_await Listen("udp4");
    auto plainRx = co_await Listen("udp4");
    auto batchRx = co_await Listen("udp");
    CO_ASSERT_TRUE(tx && plainRx && batchRx);
    auto send = net::UdpBatch::For(**tx);
    auto recv = net::UdpBatch::For(**batchRx);
    CO_ASSERT_TRUE(send && recv);
    if (!send->Segmentation()) GTEST_LOG_(INFO) << "no UDP segmentation offload: sendmmsg runs";
    // 40 segments of 1000 bytes and a shorter last one: one UDP_SEGMENT call.
    constexpr std::size_t kSeg = 1000, kCount = 40, kLast = 123;
    Datagram run;
    for (std::size_t i = 0; i < kCount; ++i) {
      const Datagram d = Fill(kSeg, 500 + i);
      run.insert(run.end(), d.begin(), d.end());
    }
    const Datagram last = Fill(kLast, 999);
    run.insert(run.end(), last.begin(), last.end());
    for (auto* rx : {plainRx->get(), batchRx->get()}) {
      EXPECT_TRUE(co_await send->Send(run, kSeg, Loopback(*rx)));
    }
    std::vector<Datagram> plain;
    std::byte buf[65536];
    while (plain.size() < kCount + 1) {
      auto r = co_await (*plainRx)->ReadFrom(buf);
      CO_ASSERT_TRUE(r);
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf);
      plain.emplace_back(p, p + r->first);
    }
    std::vector<Datagram> batched;
    std::vector<std::string> from;
    auto r = co_await ReceiveN(*recv, kCount + 1, batched, from);
    CO_ASSERT_TRUE(r);
    for (const auto* got : {&plain, &batched}) {
      CO_ASSERT_TRUE(got->size() == kCount + 1);
      for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ((*got)[i], Fill(kSeg, 500 + i)) << i;
      EXPECT_EQ(got->back(), last);
    }
    for (const auto& f : from) EXPECT_EQ(f, Loopback(**tx)->String());
    (*tx)->Close();
    (*plainRx)->Close();
    (*batchRx)->Close();
  }());
}

// Reads `n` datagrams from `pc` (their sender's port in `ports`).
Task<Result<std::vector<Datagram>>> ReadN(constant::PacketConn& pc, std::size_t n,
                                          std::vector<std::uint16_t>* ports = nullptr) {
  std::vector<Datagram> got;
  while (got.size() < n) {
    auto r = co_await pc.WaitReadFrom();
    if (!r) co_return Unexpected(r.error());
    auto* p = reinterpret_cast<const std::uint8_t*>(r->data.data());
    got.emplace_back(p, p + r->data.size());
    if (ports) ports->push_back(constant::EndpointOf(r->from)->port());
  }
  co_return got;
}

// A batch longer than one sendmmsg, from a dual-stack socket to two IPv4 peers in runs, goes out
// in order and byte-exact. A datagram without an address and one too large for UDP fail alone
// (the large one cuts a sendmmsg short: the call after it reports the refusal); the count and
// bytes name what went out, the error the last failure.
TEST(DialerPacketBatch, WriteBatchKeepsOrderAndFailsAlone) {
  runtime::RunSync([]() -> Task<void> {
    auto tx = co_await Listen("udp");
    auto rxA = co_await Listen("udp4");
    auto rxB = co_await Listen("udp4");
    CO_ASSERT_TRUE(tx && rxA && rxB);
    auto* w = dynamic_cast<net::PacketBatchWriter*>(tx->get());
    CO_ASSERT_TRUE(w != nullptr);
    const constant::Addr toA = Loopback(**rxA), toB = Loopback(**rxB), none;
    constexpr std::size_t kCount = 90, kNoAddr = 5, kTooLarge = 40;
    std::vector<Datagram> data;
    std::vector<net::OutDatagram> batch;
    std::vector<Datagram> wantA, wantB;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kCount; ++i)
      data.push_back(Fill(i == kTooLarge ? 70000 : 1 + i * 11, i));
    for (std::size_t i = 0; i < kCount; ++i) {
      const bool a = (i / 7) % 2 == 0;  // runs of seven to each peer
      const constant::Addr* to = i == kNoAddr ? &none : a ? &toA : &toB;
      batch.push_back({std::as_bytes(std::span(data[i])), to});
      if (i == kNoAddr || i == kTooLarge) continue;
      (a ? wantA : wantB).push_back(data[i]);
      bytes += data[i].size();
    }
    auto sent = co_await w->WriteBatch(batch);
    EXPECT_EQ(sent.datagrams, kCount - 2);
    EXPECT_EQ(sent.bytes, bytes);
    EXPECT_FALSE(sent.error.IsNil());
    auto gotA = co_await ReadN(**rxA, wantA.size());
    auto gotB = co_await ReadN(**rxB, wantB.size());
    CO_ASSERT_TRUE(gotA && gotB);
    EXPECT_EQ(*gotA, wantA);
    EXPECT_EQ(*gotB, wantB);
    for (auto* c : {tx->get(), rxA->get(), rxB->get()}) c->Close();
  }());
}

// A write deadline that passed and a closed socket end a batch before anything goes out, with
// the error WriteTo gives.
TEST(DialerPacketBatch, WriteBatchOnAnUnusableSocketSendsNothing) {
  runtime::RunSync([]() -> Task<void> {
    auto tx = co_await Listen("udp4");
    auto rx = co_await Listen("udp4");
    CO_ASSERT_TRUE(tx && rx);
    auto* w = dynamic_cast<net::PacketBatchWriter*>(tx->get());
    CO_ASSERT_TRUE(w != nullptr);
    const auto to = Loopback(**rx);
    const Datagram d = Fill(100, 1);
    const std::vector<net::OutDatagram> batch(3, {std::as_bytes(std::span(d)), &to});
    (*tx)->SetWriteDeadline(constant::DeadlineClock::now() - std::chrono::seconds(1));
    auto late = co_await w->WriteBatch(batch);
    EXPECT_EQ(late.datagrams, 0u);
    EXPECT_TRUE(late.error.Is(ErrTimeout()));
    (*tx)->SetWriteDeadline(constant::Deadline());
    auto ok = co_await w->WriteBatch(batch);
    EXPECT_EQ(ok.datagrams, 3u);
    EXPECT_TRUE(co_await ReadN(**rx, 3));
    (*tx)->Close();
    auto closed = co_await w->WriteBatch(batch);
    EXPECT_EQ(closed.datagrams, 0u);
    EXPECT_TRUE(closed.error.Is(ErrNetClosing()));
    (*rx)->Close();
  }());
}

// A wrapper that changes its writes keeps them on a batch (one WriteTo per datagram); one that
// passes writes through hands the batch to the socket.
TEST(DialerPacketBatch, WrappersKeepTheirWritesOnABatch) {
  class Prefix final : public net::PacketConnWrapper {
   public:
    using PacketConnWrapper::PacketConnWrapper;
    Task<Result<std::size_t>> WriteTo(std::span<const std::byte> b,
                                      const constant::Addr& to) override {
      std::vector<std::byte> framed{std::byte{0xee}};
      framed.insert(framed.end(), b.begin(), b.end());
      co_return co_await up_->WriteTo(framed, to);
    }
  };
  runtime::RunSync([]() -> Task<void> {
    auto rx = co_await Listen("udp4");
    CO_ASSERT_TRUE(rx);
    const auto to = Loopback(**rx);
    const Datagram d = Fill(20, 3);
    const std::vector<net::OutDatagram> batch(4, {std::as_bytes(std::span(d)), &to});
    for (bool pass : {false, true}) {
      SCOPED_TRACE(pass);
      auto tx = co_await Listen("udp4");
      CO_ASSERT_TRUE(tx);
      constant::PacketConnPtr wrapped;
      if (pass)
        wrapped = std::make_unique<net::PassWritesPacketConn>(std::move(*tx));
      else
        wrapped = std::make_unique<Prefix>(std::move(*tx));
      EXPECT_EQ(dynamic_cast<net::PacketBatchWriter*>(wrapped.get()) != nullptr, pass);
      auto sent = co_await net::WriteBatch(*wrapped, batch);
      EXPECT_EQ(sent.datagrams, 4u);
      EXPECT_EQ(sent.bytes, pass ? 80u : 84u);
      auto got = co_await ReadN(**rx, 4);
      CO_ASSERT_TRUE(got);
      Datagram want = d;
      if (!pass) want.insert(want.begin(), 0xee);
      for (const auto& g : *got) EXPECT_EQ(g, want);
      wrapped->Close();
    }
    (*rx)->Close();
  }());
}

}  // namespace
}  // namespace veyra::component::dialer
