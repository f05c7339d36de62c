/*
 * Runs the client against a fake transport and a fixture server. Each test builds a Harness,
 * drives the client in a coroutine that RunSync takes to its end, and compares results with what
 * the fixtures recorded: dials, close codes, hellos, requests and messages. Inside the coroutines
 * a failed precondition is an EXPECT followed by co_return, since the ASSERT macros use a plain
 * return, which a coroutine does not allow.
 */
#include "engine/transport/hysteria/core/client.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/transport/hysteria/core/test_fixture.h"

namespace veyra::transport::hysteria::core {
namespace {

using runtime::RunSync;
using testing::B;
using testing::FakeTransport;
using testing::FixtureOptions;
using testing::FixtureServer;
using Task0 = constant::Task<void>;

// The factory captures this, so a Harness must stay where it was built. Client is declared after
// grants and is therefore destroyed before it.
struct Harness {
  explicit Harness(FixtureOptions o = {}, bool fastOpen = false)
      : srv(std::make_shared<FixtureServer>(std::move(o))),
        t(std::make_shared<FakeTransport>(srv)) {
    ClientConfig c;
    c.ServerAddr = "127.0.0.1:443";
    // The two rates differ from each other and from the fixture's grant of 2,500,000, so a mix-up
    // shows in the checks.
    c.SendBPS = 1'250'000;
    c.RecvBPS = 12'500'000;
    c.Auth = B("ab");
    c.FastOpen = fastOpen;
    // Records the rate it is called with and supplies no controller.
    c.Congestion = [this](std::uint64_t bps) {
      grants.push_back(bps);
      return quic::CongestionControlPtr();
    };
    client = std::make_unique<Client>(std::move(c), t, runtime::DefaultExecutor());
  }
  std::shared_ptr<FixtureServer> srv;
  std::shared_ptr<FakeTransport> t;
  std::vector<std::uint64_t> grants;
  std::unique_ptr<Client> client;
  std::shared_ptr<udp::PacketDialer> dialer;  // the fake transport does not use it
};

// Returns a failure as text, so that one comparison with the sent string also prints the reason.
// It reads exactly as many bytes as it sent; the stream must outlive the call.
constant::Task<std::string> Echo(constant::Stream& s, std::string text) {
  auto w = co_await s.Write(B(text));
  if (!w) co_return "write: " + w.error().Message();
  std::string got(text.size(), '\0');
  auto r = co_await socks5::ReadFull(s, std::as_writable_bytes(std::span(got)));
  if (!r) co_return "read: " + r.error().Message();
  co_return got;
}

TEST(HysteriaClient, HelloAndTcpRelay) {
  Harness h;
  RunSync([&]() -> Task0 {
    auto s = co_await h.client->DialTCP("example.com", 443, h.dialer);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) co_return;
    EXPECT_EQ(co_await Echo(**s, "ping"), "ping");
    // One connection for every later dial.
    auto s2 = co_await h.client->DialTCP("10.0.0.1", 80, h.dialer);
    EXPECT_TRUE(s2);
    EXPECT_EQ(h.t->dials, 1);
    EXPECT_EQ((*s)->RemoteAddr()->String(), "127.0.0.1:443");
  }());
  // ASSERT works here, outside the coroutine, and guards the index below.
  ASSERT_EQ(h.srv->hellos.size(), 1u);
  const auto& hello = h.srv->hellos[0];
  // The size holds for the two-byte Auth that the Harness sets.
  EXPECT_EQ(hello.raw.size(), 21u);
  EXPECT_EQ(hello.raw[0], std::byte{3});
  EXPECT_EQ(hello.sendBPS, 1'250'000u);
  EXPECT_EQ(hello.recvBPS, 12'500'000u);
  ASSERT_EQ(h.srv->requests.size(), 2u);
  EXPECT_EQ(h.srv->requests[0].host, "example.com");
  EXPECT_EQ(h.srv->requests[0].port, 443);
  // The controller runs at what the server accepts, not at our own send rate.
  EXPECT_EQ(h.grants, std::vector<std::uint64_t>{2'500'000});
}

TEST(HysteriaClient, AuthRejectedThenReconnects) {
  FixtureOptions o;
  o.authOk = false;
  o.welcome = "bad password";
  Harness h(o);
  RunSync([&]() -> Task0 {
    auto s = co_await h.client->DialTCP("a", 1, h.dialer);
    EXPECT_EQ(s ? "" : s.error().Message(), "auth error: bad password");
    EXPECT_EQ(h.t->conns.at(0)->closeCode, kCodeAuthError);
    EXPECT_EQ(h.t->conns.at(0)->closeReason, "auth error");
    // The refused login stored no connection, so the next dial connects again, which makes two
    // dials.
    h.srv->opt.authOk = true;
    auto again = co_await h.client->DialTCP("a", 1, h.dialer);
    EXPECT_TRUE(again);
    EXPECT_EQ(h.t->dials, 2);
  }());
}

TEST(HysteriaClient, ZeroGrantFailsTheConnect) {
  FixtureOptions o;
  o.recvBPS = 0;
  Harness h(o);
  RunSync([&]() -> Task0 {
    auto s = co_await h.client->DialTCP("a", 1, h.dialer);
    EXPECT_EQ(s ? "" : s.error().Message(), "hysteria: server granted a send rate of 0");
    EXPECT_EQ(h.t->conns.at(0)->closeCode, kCodeProtocolError);
    EXPECT_EQ(h.t->conns.at(0)->closeReason, "protocol error");
    // The grant is checked before the factory is called, so no rate was recorded.
    EXPECT_TRUE(h.grants.empty());
  }());
}

TEST(HysteriaClient, ControlStreamWaitsAtMostTenSeconds) {
  FixtureOptions o;
  o.noStreamCredit = true;
  Harness h(o);
  RunSync([&]() -> Task0 {
    // The client reads the clock somewhere between these two readings, so its deadline must lie
    // between both plus ten seconds. With 100.0 s before and 100.2 s after, anything from 110.0 s
    // to 110.2 s passes.
    const auto before = constant::DeadlineClock::now();
    auto s = co_await h.client->DialTCP("a", 1, h.dialer);
    const auto after = constant::DeadlineClock::now();
    EXPECT_FALSE(s);
    EXPECT_TRUE(!s && s.error().Is(ErrTimeout())) << (s ? "opened" : s.error().Message());
    const auto dl = h.t->conns.at(0)->syncDeadline;
    EXPECT_GE(dl, before + kControlStreamTimeout);
    EXPECT_LE(dl, after + kControlStreamTimeout);
    EXPECT_EQ(h.t->conns.at(0)->closeCode, kCodeProtocolError);
    EXPECT_EQ(h.t->conns.at(0)->closeReason, "protocol error");
  }());
}

TEST(HysteriaClient, ClosedClientDialsNothing) {
  Harness h;
  RunSync([&]() -> Task0 {
    EXPECT_TRUE(co_await h.client->DialTCP("a", 1, h.dialer));
    EXPECT_TRUE(h.client->Close());
    EXPECT_EQ(h.t->conns.at(0)->closeCode, kCodeOK);
    // Both kinds of dial fail on the closed flag before connecting, so the count of dials stays at
    // 1.
    auto t = co_await h.client->DialTCP("a", 1, h.dialer);
    EXPECT_EQ(t ? "" : t.error().Message(), "closed");
    auto u = co_await h.client->DialUDP(h.dialer);
    EXPECT_EQ(u ? "" : u.error().Message(), "closed");
    EXPECT_EQ(h.t->dials, 1);
    EXPECT_TRUE(h.client->Close());  // again: nothing
  }());
}

TEST(HysteriaClient, Rejections) {
  FixtureOptions o;
  o.rejectRequests = true;
  o.rejectMessage = "no route";
  // Without fast open the dial fails; with it the first read does, and the stream is closed.
  for (bool fastOpen : {false, true}) {
    Harness h(o, fastOpen);
    RunSync([&]() -> Task0 {
      auto s = co_await h.client->DialTCP("a", 1, h.dialer);
      if (!fastOpen) {
        EXPECT_EQ(s ? "" : s.error().Message(), "connection rejected: no route");
        co_return;
      }
      EXPECT_TRUE(s);
      if (!s) co_return;
      Bytes buf(10);
      auto r = co_await (*s)->Read(buf);
      EXPECT_EQ(r ? "" : r.error().Message(), "connection rejected: no route");
      // The refused answer made Read() close the stream, so writing fails as well.
      auto w = co_await (*s)->Write(buf);
      EXPECT_FALSE(w);
    }());
  }
  // Fast open with an accepting server: data flows after the answer.
  Harness ok({}, true);
  // Echo() writes before the answer has been read; its first read must consume the answer and
  // return none of it as payload.
  RunSync([&]() -> Task0 {
    auto s = co_await ok.client->DialTCP("a", 1, ok.dialer);
    EXPECT_TRUE(s);
    if (s) EXPECT_EQ(co_await Echo(**s, "fast"), "fast");
  }());
}

TEST(HysteriaClient, StreamOpenFailures) {
  Harness h;
  RunSync([&]() -> Task0 {
    EXPECT_TRUE(co_await h.client->DialTCP("a", 1, h.dialer));
    auto& c = *h.t->conns.at(0);
    // The stream limit is temporary: returned as it is, the connection stays.
    c.streamLimit = c.opened;
    // The limit equals the number of streams already opened, so there is no room for another.
    auto s = co_await h.client->DialTCP("a", 1, h.dialer);
    EXPECT_TRUE(!s && quic::QuicOf(s.error()) && quic::QuicOf(s.error())->Temporary());
    EXPECT_EQ(h.t->dials, 1);
    EXPECT_FALSE(c.closed);
    // Any other failure: a new connection replaces it.
    c.streamLimit = 0;
    // The failed open is retried on a new connection within the same dial, so the caller sees a
    // success and the fake transport a second dial.
    c.failOpen = true;
    auto r = co_await h.client->DialTCP("a", 1, h.dialer);
    EXPECT_TRUE(r);
    EXPECT_EQ(h.t->dials, 2);
  }());
}

TEST(HysteriaClient, UdpRelay) {
  Harness h;
  RunSync([&]() -> Task0 {
    auto u = co_await h.client->DialUDP(h.dialer);
    EXPECT_TRUE(u) << u.error().Message();
    if (!u) co_return;
    auto& c = **u;
    // Fits: one datagram, id 0, count 1; the echo comes back with its address.
    EXPECT_TRUE(co_await c.WriteTo(B("hello"), "1.1.1.1:53"));
    // An empty payload is a packet too and must come back as one. The IPv6 host has to keep its
    // brackets on the way back.
    EXPECT_TRUE(co_await c.WriteTo({}, "[::1]:53"));
    for (const char* want : {"1.1.1.1:53", "[::1]:53"}) {
      auto r = co_await c.ReadFrom();
      EXPECT_TRUE(r);
      if (r) EXPECT_EQ(r->second, want);
    }
    // 3000 bytes to a 1-byte host over 1200-byte datagrams: 1185, 1185 and 630.
    Bytes big(3000);
    // Each byte depends on its position. 1185 is not a multiple of 256, so the first two fragments
    // differ and swapping them would be noticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::byte(i & 0xff);
    EXPECT_TRUE(co_await c.WriteTo(big, "h:5"));
    auto r = co_await c.ReadFrom();
    EXPECT_TRUE(r);
    if (r) EXPECT_EQ(r->first, big);
    // Too small a limit for the header: the write fails, the association stays.
    h.t->conns[0]->maxDatagram = 16;
    EXPECT_FALSE(co_await c.WriteTo(big, "h:5"));
    h.t->conns[0]->maxDatagram = 1200;
    // Fails while the address is split, before anything is sent.
    EXPECT_FALSE(co_await c.WriteTo(big, "no-port"));
  }());
  // The server's records are read under its mutex.
  std::lock_guard lock(h.srv->mu);
  const auto& m = h.srv->messages;
  // Two small packets and three fragments; the two failed writes added nothing.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].session, 7u);
  EXPECT_EQ(m[0].msgId, 0);
  EXPECT_EQ(m[0].fragCount, 1);
  EXPECT_EQ(m[1].data.size(), 0u);
  EXPECT_EQ(m[1].fragCount, 1);
  EXPECT_EQ(m[2].data.size(), 1185u);
  EXPECT_EQ(m[3].data.size(), 1185u);
  EXPECT_EQ(m[4].data.size(), 630u);
  // Fragments need a nonzero id in common, while the whole packet above went out with 0.
  EXPECT_NE(m[2].msgId, 0);
  EXPECT_EQ(m[2].msgId, m[4].msgId);
  // Fragment numbers start at 0, so the third has 2.
  EXPECT_EQ(m[4].fragId, 2);
  EXPECT_EQ(h.srv->requests.at(0).udp, true);
  EXPECT_EQ(h.srv->requests.at(0).host, "");
}

// The fixture numbers its sessions from 7, so a is 7 and b is 8. A single defragmenter shared by
// both would mix up these fragments, as they have the same message id.
TEST(HysteriaClient, UdpSessionsReassembleApart) {
  Harness h;
  RunSync([&]() -> Task0 {
    auto a = co_await h.client->DialUDP(h.dialer);
    auto b = co_await h.client->DialUDP(h.dialer);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    auto& conn = *h.t->conns.at(0);
    // Fragments of two sessions interleaved, same message id: both complete.
    auto frag = [](std::uint32_t sess, std::uint8_t id, char fill) {
      // Message id 9, fragment id of 2, ten bytes: a whole message has 20 bytes of one letter.
      testing::FixtureMessage m{sess, "h", 1, 9, id, 2, Bytes(10, std::byte(fill))};
      return testing::BuildMessage(m);
    };
    conn.Deliver(frag(7, 0, 'a'));
    conn.Deliver(frag(8, 0, 'b'));
    conn.Deliver(frag(7, 1, 'a'));
    conn.Deliver(frag(8, 1, 'b'));
    // Unknown sessions and broken datagrams are dropped.
    conn.Deliver(frag(99, 0, 'z'));
    // Three bytes are too short to decode as a message.
    conn.Deliver(Bytes(3));
    auto ra = co_await (*a)->ReadFrom();
    auto rb = co_await (*b)->ReadFrom();
    EXPECT_TRUE(ra && rb);
    if (ra) EXPECT_EQ(ra->first, Bytes(20, std::byte('a')));
    if (rb) EXPECT_EQ(rb->first, Bytes(20, std::byte('b')));
  }());
}

TEST(HysteriaClient, UdpQueueAndLifeline) {
  Harness h;
  RunSync([&]() -> Task0 {
    auto u = co_await h.client->DialUDP(h.dialer);
    auto other = co_await h.client->DialUDP(h.dialer);
    EXPECT_TRUE(u && other);
    if (!u || !other) co_return;
    auto& conn = *h.t->conns.at(0);
    // 1025 messages with no reader: the last is dropped.
    for (int i = 0; i < 1025; ++i)
      conn.Deliver(testing::BuildMessage({7, "h", 1, 0, 0, 1, Bytes(1, std::byte(i & 0xff))}));
    // A message of the other session after them: once it is read, the loop has handled all.
    conn.Deliver(testing::BuildMessage({8, "h", 2, 0, 0, 1, {}}));
    EXPECT_TRUE(co_await (*other)->ReadFrom());
    // Takes all that the queue can hold, so the read after it shows whether the 1025th message was
    // kept.
    for (int i = 0; i < 1024; ++i) {
      auto r = co_await (*u)->ReadFrom();
      EXPECT_TRUE(r);
      if (!r) co_return;
    }
    (*u)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::milliseconds(50));
    // A kept extra message would be returned here; a timeout shows that it was dropped.
    auto none = co_await (*u)->ReadFrom();
    EXPECT_TRUE(!none && none.error().Is(ErrTimeout()));
    (*u)->SetReadDeadline({});
    EXPECT_EQ(h.client->UdpSessions(), 2u);
    // The server ends the session: a pending read ends with "closed" and the entry goes.
    h.srv->EndSession(7);
    auto r = co_await (*u)->ReadFrom();
    EXPECT_EQ(r ? "" : r.error().Message(), "closed");
    // No wait is needed: the entry is erased under the same table lock as the queue is closed, and
    // the count takes that lock.
    EXPECT_EQ(h.client->UdpSessions(), 1u);
    // The association has already ended from the server's side; closing it now, even twice, still
    // reports success.
    EXPECT_TRUE((*u)->Close());
    EXPECT_TRUE((*u)->Close());
  }());
}

TEST(HysteriaClient, UdpCloseRemovesOnlyItsEntry) {
  Harness h;
  RunSync([&]() -> Task0 {
    auto u = co_await h.client->DialUDP(h.dialer);
    EXPECT_TRUE(u);
    EXPECT_EQ(h.client->UdpSessions(), 1u);
    (*u)->Close();
    // The handle's Close() erases the entry itself before it returns, without waiting for the
    // lifeline task.
    EXPECT_EQ(h.client->UdpSessions(), 0u);
    // The handle still owns its session, so reading after the close is allowed and ends at once,
    // as the queue is empty and closed.
    auto r = co_await (*u)->ReadFrom();
    EXPECT_EQ(r ? "" : r.error().Message(), "closed");
  }());
}

}  // namespace
}  // namespace veyra::transport::hysteria::core
