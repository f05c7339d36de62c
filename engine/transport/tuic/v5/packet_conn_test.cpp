/*
 * Runs packet connections against an in-memory transport and checks both the bytes they send and
 * the packets they give back. Writes end up in the fake's datagrams or unidirectional streams,
 * where the protocol reader parses them again. Reads are fed by pushing packets into the fixture's
 * input queue. The reassembly tests get their input from a real write, so both directions are held
 * to the same fragment layout. Asynchronous calls go through RunSync, which lets a test look at
 * the recorded state straight after them.
 */
#include "engine/transport/tuic/v5/packet_conn.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/tuic/v5/test_transport.h"

namespace veyra::transport::tuic::v5 {
namespace {

using ::veyra::transport::testing::Bytes;
using testing::FakeTransport;

const constant::Addr kDst = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:53"));

// Expects the bytes to hold exactly one Packet: a leftover byte fails the test just as a parse
// error does. After a parse error it returns an empty Packet, so the caller's own checks still
// run.
Packet Decode(std::span<const std::byte> b) {
  Reader r(b);
  auto p = ReadPacket(r);
  EXPECT_TRUE(p) << p.error().Message();
  EXPECT_EQ(r.Remaining(), 0u);
  return p ? *p : Packet{};
}

struct Fixture {
  std::shared_ptr<FakeTransport> t = std::make_shared<FakeTransport>();
  std::shared_ptr<InputQueue> in = std::make_shared<InputQueue>(runtime::DefaultExecutor());
  // Shared with hooks that may run after the fixture is gone (a close finishing in the background).
  std::shared_ptr<Error> lastDefer = std::make_shared<Error>();
  std::shared_ptr<int> closeHooks = std::make_shared<int>(0);
  // Connections made from one fixture share its transport and input queue. The association id is
  // fixed at 7, which the tests look for in Packet and Dissociate bytes.
  std::unique_ptr<PacketConn> Make(common::UdpRelayMode mode, std::int64_t max = kMaxFragmentSize,
                                   bool client = true) {
    PacketConnOption o;
    o.connId = 7;
    o.transport = t;
    // Without an input queue the connection can only write; its ReadFrom answers ErrNetClosing.
    if (client) o.input = in;
    o.mode = mode;
    o.maxUdpRelayPacketSize = max;
    o.deferFn = [d = lastDefer](const Error& e) { *d = e; };
    o.closeDeferFn = [n = closeHooks] { ++*n; };
    return std::make_unique<PacketConn>(std::move(o));
  }
};

// Byte i is i * 7 + 1 modulo 256. As 7 is odd, the pattern repeats only after 256 bytes, so
// fragments joined in the wrong order do not compare equal.
std::vector<std::byte> Payload(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(i * 7 + 1);
  return v;
}

// The payload is cut into full fragments and a remainder: 3000 bytes give 1170, 1170 and 660. An
// empty payload still sends one datagram, with no data in it.
TEST(TuicV5RelayTest, NativeFragmentation) {
  struct Case {
    std::size_t payload;
    std::size_t limit;  // the fake QUIC layer's largest datagram, 0 for none
    std::vector<std::size_t> frags;
  } cases[] = {
      {1170, 0, {1170}},
      {1171, 0, {1170, 1}},
      {3000, 0, {1170, 1170, 660}},
      // Refused whole, then sent as fragments of limit - 29.
      {1000, 529, {500, 500}},
      {0, 0, {0}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.t->limit = c.limit;
    auto pc = f.Make(common::UdpRelayMode::kNative);
    const auto data = Payload(c.payload);
    auto n = runtime::RunSync(pc->WriteTo(data, kDst));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.payload);
    // A refused datagram must not be recorded: in the 529 case the 1000 bytes are refused first,
    // and only the two fragments of 529 - 29 = 500 bytes count.
    ASSERT_EQ(f.t->datagrams.size(), c.frags.size()) << c.payload;
    std::vector<std::byte> joined;
    // The connection picks the packet id, so it is taken from the first datagram and then required
    // of the others.
    const std::uint16_t id = Decode(f.t->datagrams[0]).pktId;
    for (std::size_t i = 0; i < c.frags.size(); ++i) {
      const Packet p = Decode(f.t->datagrams[i]);
      EXPECT_EQ(p.assocId, 7);
      EXPECT_EQ(p.pktId, id);
      EXPECT_EQ(p.fragTotal, c.frags.size());
      EXPECT_EQ(p.fragId, i);
      EXPECT_EQ(p.size, c.frags[i]);
      // Only fragment 0 names the destination. The later ones carry the single type byte 0xff, so
      // a receiver cannot address the packet until fragment 0 is in.
      EXPECT_EQ(p.addr.type, i == 0 ? kAddrIPv4 : kAddrNone);
      joined.insert(joined.end(), p.data.begin(), p.data.end());
    }
    EXPECT_EQ(joined, data);
  }
}

// Each case must fail before a single datagram is out, as a partly sent packet could never be
// reassembled. With a limit of 20 the room for data is 20 - 29 = -9. At 100 bytes a fragment,
// 65535 bytes need 656 fragments, more than the one-byte FRAG_TOTAL can count.
TEST(TuicV5RelayTest, WriteFailuresSendNothing) {
  struct Case {
    std::size_t payload;
    std::int64_t max;
    std::size_t limit;
    const char* err;
  } cases[] = {
      {65536, kMaxFragmentSize, 0, "65535"},
      {100, 0, 0, "not positive"},
      {100, 50, 20, "not positive"},  // refused, and the limit leaves no room for data
      {65535, 100, 0, "needs 656 fragments"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.t->limit = c.limit;
    auto pc = f.Make(common::UdpRelayMode::kNative, c.max);
    auto n = runtime::RunSync(pc->WriteTo(Payload(c.payload), kDst));
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().Message().find(c.err), std::string::npos) << n.error().Message();
    EXPECT_TRUE(f.t->datagrams.empty());
  }
  Fixture f;
  auto pc = f.Make(common::UdpRelayMode::kNative);
  auto big = runtime::RunSync(pc->WriteTo(Payload(65536), kDst));
  // The error also has a typed form whose code carries the largest payload allowed, 65535, which
  // is what the 16-bit SIZE field can hold.
  const quic::QuicError* q = quic::QuicOf(big.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->kind, quic::QuicError::Kind::kDatagramTooLarge);
  EXPECT_EQ(q->code, 65535u);
}

// 3000 bytes are over the fragment size of 1170, yet in this mode they travel uncut on a single
// unidirectional stream, marked as fragment 0 of 1.
TEST(TuicV5RelayTest, QuicModeOneStreamWhole) {
  Fixture f;
  auto pc = f.Make(common::UdpRelayMode::kQuic);
  const auto data = Payload(3000);
  ASSERT_TRUE(runtime::RunSync(pc->WriteTo(data, kDst)));
  EXPECT_TRUE(f.t->datagrams.empty());
  ASSERT_EQ(f.t->uniStreams.size(), 1u);
  const Packet p = Decode(f.t->uniStreams[0]);
  EXPECT_EQ(p.fragTotal, 1);
  EXPECT_EQ(p.fragId, 0);
  EXPECT_EQ(p.data, data);
  EXPECT_TRUE(f.lastDefer->IsNil());
}

TEST(TuicV5RelayTest, PacketIdsDiffer) {
  Fixture f;
  auto pc = f.Make(common::UdpRelayMode::kNative);
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(runtime::RunSync(pc->WriteTo(Payload(1), kDst)));
    ids.insert(Decode(f.t->datagrams.back()).pktId);
  }
  // At least 61 different ids are asked for, so up to three repeats among the 64 writes still
  // pass.
  EXPECT_GT(ids.size(), 60u);
}

// Gives the pieces of Payload(size) in sending order, with the address in the first one only. They
// come from a real write whose id is replaced by the given one, so a test can choose which pieces
// belong together.
std::vector<Packet> Fragments(std::uint16_t id, std::size_t size, std::size_t fragSize) {
  Fixture f;
  auto pc = f.Make(common::UdpRelayMode::kNative, std::int64_t(fragSize));
  EXPECT_TRUE(runtime::RunSync(pc->WriteTo(Payload(size), kDst)));
  std::vector<Packet> out;
  for (const auto& d : f.t->datagrams) {
    out.push_back(Decode(d));
    out.back().pktId = id;
  }
  return out;
}

TEST(TuicV5DeFraggerTest, Reassembly) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point now{};
  // Time moves only when the test adds to now. The lambda holds a reference to it, so now has to
  // be declared before the DeFragger.
  DeFragger d([&] { return now; });
  auto frags = Fragments(9, 3000, 1170);
  ASSERT_EQ(frags.size(), 3u);
  // The pieces arrive as 2, 0, 0 and 1. The repeated 0 must not count as the missing third piece.
  EXPECT_FALSE(d.Feed(frags[2]));
  EXPECT_FALSE(d.Feed(frags[0]));
  EXPECT_FALSE(d.Feed(frags[0]));  // duplicate
  Packet bad = frags[1];
  bad.fragId = 3;
  EXPECT_FALSE(d.Feed(bad));  // FRAG_ID past FRAG_TOTAL
  auto whole = d.Feed(frags[1]);
  ASSERT_TRUE(whole);
  // The rebuilt packet looks as if it had never been cut: 1170 + 1170 + 660 = 3000 bytes, a total
  // of 1 and the address from fragment 0.
  EXPECT_EQ(whole->data, Payload(3000));
  EXPECT_EQ(whole->size, 3000);
  EXPECT_EQ(whole->fragTotal, 1);
  EXPECT_EQ(whole->addr.String(), "1.2.3.4:53");
  EXPECT_EQ(d.Bags(), 0u);

  // Another total for the same id restarts the bag.
  auto four = Fragments(9, 4000, 1000);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_FALSE(d.Feed(frags[0]));
  EXPECT_FALSE(d.Feed(frags[1]));
  for (int i : {0, 1, 2}) EXPECT_FALSE(d.Feed(four[i]));
  EXPECT_FALSE(d.Feed(frags[2]));  // the 3-slot bag is gone; restarts again
  // Feeding frags[2] threw away the three pieces already held of the four-part packet, so all four
  // are needed again.
  d.Feed(four[0]);
  d.Feed(four[1]);
  d.Feed(four[2]);
  auto w4 = d.Feed(four[3]);
  ASSERT_TRUE(w4);
  EXPECT_EQ(w4->data, Payload(4000));

  // Expiry ten seconds after the last fragment.
  EXPECT_FALSE(d.Feed(frags[0]));
  // Nine seconds is still in time, and frags[1] starts the countdown anew.
  now += 9s;
  EXPECT_FALSE(d.Feed(frags[1]));
  // Exactly ten seconds after frags[1] already counts as expired; otherwise the next Feed would
  // complete the packet.
  now += 10s;
  EXPECT_FALSE(d.Feed(frags[2]));  // the old bag expired: this starts a new one
  EXPECT_EQ(d.Bags(), 1u);
  EXPECT_FALSE(d.Feed(frags[0]));
  EXPECT_TRUE(d.Feed(frags[1]));
}

TEST(TuicV5DeFraggerTest, Bounded) {
  // The budget outlives the inner scope, so the last check can see that destroying the DeFraggers
  // gives back the bytes of their unfinished bags.
  auto budget = std::make_shared<FragBudget>(kFragBudgetPerConnection);
  {
    DeFragger a({}, budget), b({}, budget);
    // 30 bytes in pieces of 10 make three fragments. Only the first is fed for each id, so no bag
    // can complete and they pile up.
    auto frags = Fragments(0, 30, 10);
    for (int i = 0; i < 100000; ++i) {
      Packet p = frags[0];
      p.pktId = std::uint16_t(i);
      EXPECT_FALSE(a.Feed(p));
    }
    EXPECT_EQ(a.Bags(), kMaxBagsPerAssociation);
    // Two more associations fill the rest of the connection's budget, then drop.
    DeFragger c({}, budget);
    Packet p = frags[0];
    p.data.assign(65535, std::byte{1});
    for (int i = 0; i < 100; ++i) {
      p.pktId = std::uint16_t(i);
      b.Feed(p);
      c.Feed(p);
    }
    EXPECT_LE(budget->used.load(), budget->limit);
    EXPECT_GT(b.Bags(), 0u);
    // Staying below two full sets of bags shows that the shared byte budget, not the cap per
    // association, stopped the growth.
    EXPECT_LT(b.Bags() + c.Bags(), 2 * kMaxBagsPerAssociation);
    // The newest fragment of a bag still completes it when its older bags make room.
    auto last = Fragments(7, 3000, 1170);
    a.Feed(last[0]);
    a.Feed(last[1]);
    EXPECT_TRUE(a.Feed(last[2]));
  }
  EXPECT_EQ(budget->used.load(), 0u);
}

TEST(TuicV5RelayTest, ReadCutsAndReassembles) {
  Fixture f;
  auto pc = f.Make(common::UdpRelayMode::kNative);
  // 500 bytes at 200 a piece are queued as 200, 200 and 100; one ReadFrom has to take all three to
  // return a packet.
  for (auto& p : Fragments(3, 500, 200)) ASSERT_TRUE(f.in->Push(std::move(p)));
  std::vector<std::byte> buf(100);
  auto r = runtime::RunSync(pc->ReadFrom(buf));
  ASSERT_TRUE(r) << r.error().Message();
  // The buffer takes the first 100 bytes and the other 400 are lost: the next read below returns
  // the 20-byte packet, not the rest of this one.
  EXPECT_EQ(r->first, 100u);
  EXPECT_EQ(r->second->String(), "1.2.3.4:53");
  const auto sent = Payload(500);
  EXPECT_EQ(buf, std::vector(sent.begin(), sent.begin() + 100));
  for (auto& p : Fragments(4, 20, 1170)) f.in->Push(std::move(p));
  auto w = runtime::RunSync(pc->WaitReadFrom());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->data.size(), 20u);

  // The queue is empty by now, so only the deadline can end this read.
  pc->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::milliseconds(1));
  EXPECT_TRUE(runtime::RunSync(pc->ReadFrom(buf)).error().Is(ErrTimeout()));
  Fixture server;
  auto writeOnly = server.Make(common::UdpRelayMode::kNative, kMaxFragmentSize, false);
  EXPECT_TRUE(runtime::RunSync(writeOnly->ReadFrom(buf)).error().Is(ErrNetClosing()));
}

TEST(TuicV5RelayTest, FullInputDropsAndCounts) {
  InputQueue q(runtime::DefaultExecutor());
  const auto one = Fragments(1, 1000, 1170)[0];
  // Nothing takes packets out, so the queue fills once and every later Push is dropped and counted
  // instead of blocking.
  for (int i = 0; i < 10000; ++i) q.Push(one);
  EXPECT_EQ(q.Size(), kInputQueueSize);
  EXPECT_EQ(q.Dropped(), 10000 - kInputQueueSize);
}

TEST(TuicV5RelayTest, CloseDissociatesOnce) {
  Fixture f;
  auto pc = f.Make(common::UdpRelayMode::kNative);
  EXPECT_TRUE(runtime::RunSync(pc->CloseAsync()));
  EXPECT_TRUE(runtime::RunSync(pc->CloseAsync()));
  pc->Close();
  ASSERT_EQ(f.t->uniStreams.size(), 1u);
  // Version 5, command 3 (Dissociate), then association id 7 as two bytes.
  EXPECT_EQ(f.t->uniStreams[0], Bytes({5, 3, 0, 7}));
  EXPECT_EQ(*f.closeHooks, 1);
  std::vector<std::byte> buf(10);
  EXPECT_TRUE(runtime::RunSync(pc->WriteTo(buf, kDst)).error().Is(ErrNetClosing()));
  EXPECT_TRUE(runtime::RunSync(pc->ReadFrom(buf)).error().Is(ErrNetClosing()));

  // The server side sends no Dissociate; a dissociated association refuses replies.
  Fixture s;
  PacketConnOption o;
  o.transport = s.t;
  o.writeClosed = std::make_shared<std::atomic<bool>>(false);
  // The options are copied, but the flag is held by a shared_ptr, so setting it later still
  // reaches the connection.
  PacketConn reply(o);
  ASSERT_TRUE(runtime::RunSync(reply.WriteTo(buf, kDst)));
  o.writeClosed->store(true);
  EXPECT_TRUE(runtime::RunSync(reply.WriteTo(buf, kDst)).error().Is(ErrNetClosing()));
  EXPECT_TRUE(runtime::RunSync(reply.CloseAsync()));
  EXPECT_TRUE(s.t->uniStreams.empty());
}

}  // namespace
}  // namespace veyra::transport::tuic::v5
