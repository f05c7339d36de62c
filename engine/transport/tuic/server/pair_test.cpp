// Clients of both versions against the server front and its handlers over an in-memory
// connection pair.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/quic/errors.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/tuic/server/memory_pair.h"
#include "engine/transport/tuic/v4/client.h"
#include "engine/transport/tuic/v4/server.h"

namespace veyra::transport::tuic {
namespace {

namespace asio = boost::asio;
using ::veyra::transport::testing::Bytes;
using ::veyra::transport::testing::Hex;
using testing::PairState;

// Echoes a handed-on stream; port 1 is refused.
Task<void> Echo(constant::StreamPtr s) {
  // One buffer serves the whole stream. A failed read or a failed write ends the loop, and both
  // ways out reach the Close below.
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) break;
  }
  s->Close();
}

// Fixture with one strand, one option object per version and side, and records of what the
// callbacks were given. The callbacks and the dialer capture this, so a Pair must stay where it
// was built and outlive every client and connection that uses it.
struct Pair {
  asio::strand<asio::any_io_executor> ex = asio::make_strand(runtime::DefaultExecutor());
  std::shared_ptr<v4::ServerOption> v4opt = std::make_shared<v4::ServerOption>();
  std::shared_ptr<v5::ServerOption> v5opt = std::make_shared<v5::ServerOption>();
  // One entry for each connection dialed, in order. Tests compare its size to tell a reused
  // connection from a new one, and look here for the close code and datagram sizes.
  std::vector<std::shared_ptr<PairState>> states;
  std::mutex mu;
  std::vector<std::string> tcp, udpDst;
  std::vector<constant::UDPPacketPtr> udp;
  // Both kinds of callback are stored instead of run. No test here fires timers, so authentication
  // never times out, while releases are called by hand to show the count before and after.
  std::vector<std::function<void()>> timers, releases;
  ServeOption serve;
  std::shared_ptr<v4::ClientOption> c4 = std::make_shared<v4::ClientOption>();

  Pair() {
    auto tcpFn = [this](constant::StreamPtr s, socks5::Addr a, std::string) -> Task<Result<void>> {
      {
        std::lock_guard lock(mu);
        // Recorded before the refusal check, so a dial to port 1 adds an entry too; a test that
        // counts entries has to do so before its refused dial.
        tcp.push_back(Hex(a.Bytes()));
      }
      if (a.String().ends_with(":1")) co_return Unexpected(Error::New("refused"));
      // Taken before the move: arguments of one call are evaluated in no fixed order, so asking s
      // for its executor inside co_spawn could find s already moved from.
      auto ex = s->GetExecutor();
      asio::co_spawn(ex, Echo(std::move(s)), asio::detached);
      co_return Result<void>();
    };
    auto udpFn = [this](socks5::Addr a, constant::UDPPacketPtr p, std::string) -> Task<Result<void>> {
      std::lock_guard lock(mu);
      udpDst.push_back(a.String());
      udp.push_back(std::move(p));
      co_return Result<void>();
    };
    v4opt->HandleTcpFn = v5opt->HandleTcpFn = tcpFn;
    v4opt->HandleUdpFn = v5opt->HandleUdpFn = udpFn;
    serve.ScheduleTimeout = [this](std::chrono::milliseconds, std::function<void()> f) {
      std::lock_guard lock(mu);
      timers.push_back(std::move(f));
    };
    c4->ScheduleRelease = [this](std::function<void()> f) {
      std::lock_guard lock(mu);
      releases.push_back(std::move(f));
    };
  }

  // Every call of the returned function builds a new connection with its own state, server end and
  // handlers. Credentials are looked at when that call runs, so they must be set before the first
  // dial: with Tokens filled and Users empty, h.v5 stays null and version 5 is not served.
  v5::ConnectionDialer Dialer() {
    return [this]() -> Task<Result<std::shared_ptr<v5::ClientConnection>>> {
      auto st = std::make_shared<PairState>(ex);
      states.push_back(st);
      auto server = std::make_shared<testing::ServerSide>(st);
      Handlers h;
      if (!v4opt->Tokens.empty()) h.v4 = std::make_shared<v4::ServerHandler>(v4opt, server, "U");
      if (!v5opt->Users.empty()) h.v5 = std::make_shared<v5::ServerHandler>(v5opt, server, "U");
      ServeConnection(server, h, serve);
      co_return std::shared_ptr<v5::ClientConnection>(std::make_shared<testing::ClientSide>(st));
    };
  }

  template <class T>
  T Run(Task<T> t) { return runtime::RunSync(std::move(t), ex); }
};

constant::Metadata Dest(std::string host, std::uint16_t port) {
  constant::Metadata m;
  if (auto ip = netip::Addr::Parse(host))
    m.DstIP = *ip;
  else
    m.Host = host;
  m.DstPort = port;
  return m;
}

// Reads exactly as many bytes as it wrote, so an echo that arrives in pieces still compares whole.
// The stream is held by reference and must outlive the task, while msg is kept in the coroutine.
Task<Result<std::vector<std::byte>>> RoundTrip(constant::Stream& s, std::vector<std::byte> msg) {
  if (auto w = co_await s.Write(msg); !w) co_return Unexpected(w.error());
  std::vector<std::byte> got(msg.size());
  if (auto r = co_await socks5::ReadFull(s, got); !r) co_return Unexpected(r.error());
  co_return got;
}

TEST(TuicPairTest, V4StreamsThroughTheServer) {
  for (bool fastOpen : {false, true}) {
    Pair p;
    p.v4opt->Tokens = {v4::GenTKN("a"), v4::GenTKN("b"), v4::GenTKN("c")};
    p.c4->Token = v4::GenTKN("c");  // the third of three
    p.c4->FastOpen = fastOpen;
    v4::Client client(p.c4, false, p.ex);
    auto dial = p.Dialer();
    auto out = p.Run([](v4::Client& c, v5::ConnectionDialer d) -> Task<Result<std::vector<std::byte>>> {
      auto s = co_await c.DialContext(Dest("a.b", 443), d);
      if (!s) co_return Unexpected(s.error());
      auto r = co_await RoundTrip(**s, Bytes("hello"));
      (*s)->Close();
      co_return r;
    }(client, dial));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, Bytes("hello"));
    ASSERT_EQ(p.tcp.size(), 1u);
    // The recorded address is in SOCKS5 form: type 03 for a name, length 03, the bytes of "a.b",
    // then the port, 0x01bb = 256 + 187 = 443.
    EXPECT_EQ(p.tcp[0], "03 03 61 2e 62 01 bb");

    // The server's refusal: at once, or on the first read with fast open.
    auto refused = p.Run([](v4::Client& c, v5::ConnectionDialer d, bool fast) -> Task<Result<void>> {
      auto s = co_await c.DialContext(Dest("1.2.3.4", 1), d);
      if (!s) co_return Unexpected(s.error());
      if (!fast) co_return Result<void>();
      std::byte b[1];
      auto r = co_await (*s)->Read(b);
      if (!r) co_return Unexpected(r.error());
      co_return Result<void>();
    }(client, dial, fastOpen));
    ASSERT_FALSE(refused) << fastOpen;
    EXPECT_EQ(refused.error().Message(), "connect failed");
    EXPECT_EQ(p.states.size(), 1u);  // one connection for every dial
    client.Close();
  }
}

// A server that answers Connect with REP 01, which is not a refusal.
TEST(TuicPairTest, V4AnyResponseButFFSucceeds) {
  Pair p;
  v4::Client client(p.c4, false, p.ex);
  std::shared_ptr<PairState> st;
  v5::ConnectionDialer dial = [&]() -> Task<Result<std::shared_ptr<v5::ClientConnection>>> {
    st = std::make_shared<PairState>(p.ex);
    // A scripted peer takes the place of ServeConnection. It is spawned before the client end is
    // returned, so Pop may have to wait until the client opens its first stream.
    asio::co_spawn(p.ex, [](std::shared_ptr<PairState> st) -> Task<void> {
      auto s = co_await st->Pop(st->streams);
      if (!s) co_return;
      // Connect for an IPv4 destination: version, command and address type take 3 bytes, the
      // address 4 and the port 2, which makes 9.
      std::byte connect[9];
      co_await socks5::ReadFull(**s, connect);
      auto rep = Bytes({4, 0xff, 1});
      co_await (*s)->Write(rep);
      // Payload right behind the 3-byte response. The test passes only if the client strips the
      // response in full and leaves this byte as the first one the caller reads.
      auto more = Bytes("x");
      co_await (*s)->Write(more);
    }(st), asio::detached);
    co_return std::shared_ptr<v5::ClientConnection>(std::make_shared<testing::ClientSide>(st));
  };
  auto got = p.Run([](v4::Client& c, v5::ConnectionDialer d) -> Task<Result<std::vector<std::byte>>> {
    auto s = co_await c.DialContext(Dest("1.2.3.4", 443), d);
    if (!s) co_return Unexpected(s.error());
    std::vector<std::byte> b(1);
    if (auto r = co_await socks5::ReadFull(**s, b); !r) co_return Unexpected(r.error());
    co_return b;
  }(client, dial));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Bytes("x"));
}

TEST(TuicPairTest, V4WrongTokenClosesWithoutResponse) {
  Pair p;
  p.v4opt->Tokens = {v4::GenTKN("right")};
  p.c4->Token = v4::GenTKN("wrong");
  v4::Client client(p.c4, false, p.ex);
  auto r = p.Run([](v4::Client& c, v5::ConnectionDialer d) -> Task<Result<constant::StreamPtr>> {
    co_return co_await c.DialContext(Dest("1.2.3.4", 443), d);
  }(client, p.Dialer()));
  ASSERT_FALSE(r);
  ASSERT_EQ(p.states.size(), 1u);
  EXPECT_EQ(p.states[0]->code, 0xFFFFFFF1u);
  EXPECT_EQ(p.states[0]->reason, "AuthenticationFailed");
  EXPECT_FALSE(p.states[0]->closedByClient);
  EXPECT_TRUE(p.tcp.empty());
}

TEST(TuicPairTest, V4UdpNativeLimitAndReplies) {
  Pair p;
  p.v4opt->Tokens = {v4::GenTKN("t")};
  p.c4->Token = v4::GenTKN("t");
  p.c4->MaxUdpRelayPacketSize = 1252;
  v4::Client client(p.c4, true, p.ex);
  auto dial = p.Dialer();
  auto pc = p.Run(client.ListenPacket(dial));
  ASSERT_TRUE(pc);
  auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:53"));
  // One byte over the limit of 1252. The limit counts the payload alone, and the error's code
  // reports the limit, not the 1253 bytes that were tried.
  auto big = p.Run((*pc)->WriteTo(std::vector<std::byte>(1253), to));
  ASSERT_FALSE(big);
  ASSERT_NE(quic::QuicOf(big.error()), nullptr);
  EXPECT_EQ(quic::QuicOf(big.error())->code, 1252u);
  auto ok = p.Run((*pc)->WriteTo(std::vector<std::byte>(1252, std::byte{7}), to));
  ASSERT_TRUE(ok);
  // A single entry, so the refused write sent nothing. The 1252 payload bytes gained a 15-byte
  // header: 2 for version and command, 4 for the association, 2 for the length and 7 for the IPv4
  // address with its type and port.
  ASSERT_EQ(p.states[0]->datagramSizes, std::vector<std::size_t>{1267});

  // The server hands the packet on; a reply comes back to the association.
  p.Run([](Pair& p) -> Task<void> {
    // Each post lets other work on the strand run before the next look at the list. The bound of
    // 1000 turns makes a lost packet fail the size check below instead of hanging the test.
    for (int i = 0; i < 1000 && p.udp.empty(); ++i) co_await asio::post(p.ex, asio::use_awaitable);
  }(p));
  ASSERT_EQ(p.udp.size(), 1u);
  EXPECT_EQ(p.udpDst[0], "1.2.3.4:53");
  EXPECT_EQ(p.udp[0]->Data().size(), 1252u);
  const std::string src = p.udp[0]->LocalAddr()->String();
  EXPECT_EQ(src.rfind("tuic-U-", 0), 0u) << src;
  EXPECT_EQ(p.udp[0]->LocalAddr()->Network(), "tuic");
  ASSERT_TRUE(p.Run(p.udp[0]->WriteBack(Bytes("pong"), to)));
  std::vector<std::byte> buf(2);
  auto got = p.Run((*pc)->ReadFrom(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 2u);  // the rest of a longer payload is gone
  EXPECT_EQ(got->second->String(), "1.2.3.4:53");

  // After Dissociate, replies fail closed.
  ASSERT_TRUE(p.Run(static_cast<v4::PacketConn&>(**pc).CloseAsync()));
  // There is no condition to poll here, so a fixed 200 turns give the server's tasks time to take
  // in the end of the association. The test still holds the packet in p.udp[0] and uses it for the
  // late reply.
  p.Run([](Pair& p) -> Task<void> {
    for (int i = 0; i < 200; ++i) co_await asio::post(p.ex, asio::use_awaitable);
  }(p));
  auto after = p.Run(p.udp[0]->WriteBack(Bytes("late"), to));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrNetClosing()));
}

TEST(TuicPairTest, V4AdmissionCloseAndReconnect) {
  Pair p;
  p.v4opt->Tokens = {v4::GenTKN("t")};
  p.c4->Token = v4::GenTKN("t");
  // The count goes to 1 and 2 with the first two associations; the third would make it 3, which
  // equals the bound and is refused, so a bound of 3 admits two at a time.
  p.c4->MaxOpenStreams = 3;
  v4::Client client(p.c4, true, p.ex);
  auto dial = p.Dialer();
  // Two associations fit; the third reaches the bound and leaves the count at 2.
  auto a = p.Run(client.ListenPacket(dial));
  auto b = p.Run(client.ListenPacket(dial));
  ASSERT_TRUE(a && b);
  auto c = p.Run(client.ListenPacket(dial));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(common::ErrTooManyOpenStreams()));
  EXPECT_EQ(client.OpenStreams(), 2);
  // A closed association keeps its place until its release runs.
  (*a)->Close();
  (*b)->Close();
  p.Run([](Pair& p) -> Task<void> {
    for (int i = 0; i < 200; ++i) co_await asio::post(p.ex, asio::use_awaitable);
  }(p));
  EXPECT_EQ(client.OpenStreams(), 2);
  {
    std::lock_guard lock(p.mu);
    ASSERT_EQ(p.releases.size(), 2u);
  }
  p.releases[0]();
  p.releases[1]();
  EXPECT_EQ(client.OpenStreams(), 0);

  // The connection ends below TUIC: the next dial makes a new one and authenticates again.
  p.states[0]->End(false, 0, "idle");
  p.Run([](Pair& p) -> Task<void> {
    for (int i = 0; i < 200; ++i) co_await asio::post(p.ex, asio::use_awaitable);
  }(p));
  auto d = p.Run(client.ListenPacket(dial));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(p.states.size(), 2u);
  (*d)->Close();
  p.Run([](Pair& p) -> Task<void> {
    for (int i = 0; i < 200; ++i) co_await asio::post(p.ex, asio::use_awaitable);
  }(p));
  // Index 2 belongs to d, since a and b took the first two and the refused c scheduled nothing. It
  // runs before Close so that no place is still held.
  p.releases[2]();
  // Nothing open: Close closes the connection at once with the client's code.
  client.Close();
  EXPECT_EQ(p.states[1]->code, 0xFFFFFFF0u);
  EXPECT_EQ(p.states[1]->reason, "tuic: client closed");
  EXPECT_TRUE(p.states[1]->closedByClient);
}

TEST(TuicPairTest, OneServerServesBothVersions) {
  Pair p;
  p.v4opt->Tokens = {v4::GenTKN("t")};
  std::array<std::byte, 16> uuid{};
  uuid[0] = std::byte{9};
  p.v5opt->Users[uuid] = "pw";
  p.c4->Token = v4::GenTKN("t");
  auto c5opt = std::make_shared<v5::ClientOption>();
  c5opt->Uuid = uuid;
  c5opt->Password = "pw";
  c5opt->ScheduleRelease = [](std::function<void()>) {};
  v4::Client a(p.c4, false, p.ex);
  v5::Client b(c5opt, false, p.ex);
  // One dialer for both clients: Tokens and Users are both filled, so each connection gets both
  // handlers and the first byte picks one. The clients do not share a connection, hence two states
  // at the end.
  auto dial = p.Dialer();
  auto ra = p.Run([](v4::Client& c, v5::ConnectionDialer d) -> Task<Result<std::vector<std::byte>>> {
    auto s = co_await c.DialContext(Dest("1.2.3.4", 80), d);
    if (!s) co_return Unexpected(s.error());
    co_return co_await RoundTrip(**s, Bytes("four"));
  }(a, dial));
  auto rb = p.Run([](v5::Client& c, v5::ConnectionDialer d) -> Task<Result<std::vector<std::byte>>> {
    auto s = co_await c.DialContext(Dest("1.2.3.4", 80), d);
    if (!s) co_return Unexpected(s.error());
    co_return co_await RoundTrip(**s, Bytes("five"));
  }(b, dial));
  ASSERT_TRUE(ra) << ra.error().Message();
  ASSERT_TRUE(rb) << rb.error().Message();
  EXPECT_EQ(*ra, Bytes("four"));
  EXPECT_EQ(*rb, Bytes("five"));
  EXPECT_EQ(p.states.size(), 2u);
}

}  // namespace
}  // namespace veyra::transport::tuic
