// Engine against engine over loopback QUIC: both versions' clients through the pool against one
// server, TCP echoed and UDP answered by the server's hand-over functions.
#include "engine/transport/tuic/session/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "engine/common/net/cert.h"
#include "engine/common/net/signal.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/pool/buffer.h"
#include "engine/common/quic/errors.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/tuic/v5/client.h"

namespace veyra::transport::tuic {
namespace {

namespace asio = boost::asio;
using ::veyra::transport::testing::Bytes;
using udp = asio::ip::udp;

// Port 0 makes the system choose a free port, so server and client sockets never clash;
// Loopback::Dial reads the server's port back through LocalAddr.
constant::PacketConnPtr Bound(constant::Executor ex) {
  udp::socket s(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return std::make_unique<net::UdpConn>(std::move(s));
}

// The end of the stream also arrives as a failed Read, so one exit covers it, a read error and a
// failed write, and the stream is closed in each case.
Task<void> EchoStream(constant::StreamPtr s) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) break;
  }
  s->Close();
}

// Shared by both ends. The server then replaces the two stream limits with Loopback's argument,
// while clients keep 110.
quic::ConnectionConfig Quic() {
  quic::ConnectionConfig c;
  c.maxDatagramFrameSize = 1400;
  c.maxIncomingStreams = c.maxIncomingUniStreams = 110;
  return c;
}

// One server and the settings its clients need, all on one strand. The TCP handler captures
// `this`, so the fixture must outlive the streams it serves.
struct Loopback {
  asio::strand<asio::any_io_executor> ex = asio::make_strand(runtime::DefaultExecutor());
  std::unique_ptr<Server> server;
  std::mutex mu;
  std::vector<std::string> users;
  // Only the last byte is set, so the text form ends in 07; BothVersionsOnOneServer compares that
  // text with the user name the handler received.
  const std::array<std::byte, 16> uuid = [] {
    std::array<std::byte, 16> u{};
    u[15] = std::byte{7};
    return u;
  }();

  // `serverStreams`: the streams of each kind the server lets a client open.
  explicit Loopback(std::uint64_t serverStreams = 110) {
    auto cfg = std::make_shared<ServerConfig>();
    cfg->Conn = Quic();
    cfg->Conn.maxIncomingStreams = cfg->Conn.maxIncomingUniStreams = serverStreams;
    auto pair = net::ParseCert("", "");
    EXPECT_TRUE(pair);
    auto cred = component::tls::Credential::FromPEM(pair->CertificatePEM, pair->PrivateKeyPEM);
    EXPECT_TRUE(cred);
    cfg->Tls.credentials = {*cred};
    // Must name a protocol that Dial offers too: a QUIC handshake fails when the two ALPN lists
    // share none.
    cfg->Tls.alpn = {"h3"};
    cfg->CongestionController = "bbr";
    // Runs on the strand while the test's own thread reads `users`, hence the lock. The echo is
    // spawned apart so that the handler returns at once instead of lasting as long as the stream.
    auto tcp = [this](constant::StreamPtr s, socks5::Addr, std::string user) -> Task<Result<void>> {
      {
        std::lock_guard lock(mu);
        users.push_back(user);
      }
      // Taken beforehand because argument order is unspecified: inside the co_spawn call, `s`
      // might already have been moved from.
      auto ex = s->GetExecutor();
      asio::co_spawn(ex, EchoStream(std::move(s)), asio::detached);
      co_return Result<void>();
    };
    // Answers from a fixed address, not the one the client wrote to, so a test can tell that the
    // source address it reads came from the server's reply.
    auto udpFn = [](socks5::Addr, constant::UDPPacketPtr p, std::string) -> Task<Result<void>> {
      std::vector<std::byte> d(p->Data().begin(), p->Data().end());
      (void)co_await p->WriteBack(d, constant::MakeUDPAddr(*netip::AddrPort::Parse("9.9.9.9:53")));
      co_return Result<void>();
    };
    auto o4 = std::make_shared<v4::ServerOption>();
    o4->HandleTcpFn = tcp;
    o4->HandleUdpFn = udpFn;
    // Several tokens, so that a match on the first entry (x) and on the last (z) can both be
    // tested.
    o4->Tokens = {v4::GenTKN("x"), v4::GenTKN("y"), v4::GenTKN("z")};
    o4->MaxUdpRelayPacketSize = 1373;
    auto o5 = std::make_shared<v5::ServerOption>();
    o5->HandleTcpFn = tcp;
    o5->HandleUdpFn = udpFn;
    o5->Users[uuid] = "pw";
    cfg->V4 = o4;
    cfg->V5 = o5;
    cfg->Serve.AuthenticationTimeout = std::chrono::seconds(5);
    server = NewServer(cfg, Bound(ex));
    asio::co_spawn(ex, server->Serve(), asio::detached);
  }

  // Each call of the returned function binds a new socket and makes a shared endpoint, which stays
  // open when its connections end. The captures live in the closure, not in the coroutine's frame,
  // so the DialFunc must outlive the task it returns.
  DialFunc Dial() {
    auto cfg = std::make_shared<ClientQuicConfig>();
    cfg->Conn = Quic();
    cfg->Tls.alpn = {"h3"};
    cfg->Tls.verify.serverName = "localhost";
    cfg->Tls.verify.insecureSkipVerify = true;
    cfg->CongestionController = "cubic";
    auto to = *server->LocalAddr()->AddrPort();
    return [cfg, to, ex = ex]() -> Task<Result<DialResult>> {
      co_return DialResult{NewClientEndpoint(Bound(ex), true, cfg), to, true};
    };
  }

  // Blocks the calling thread until the task, run on the server's strand, has its result.
  template <class T>
  T Run(Task<T> t) { return runtime::RunSync(std::move(t), ex); }
};

// The server's handlers ignore the destination and answer by themselves, so nothing ever connects
// to this host.
constant::Metadata DestMeta() {
  constant::Metadata m;
  m.Host = "a.b";
  m.DstPort = 443;
  return m;
}

// Writes the whole message before reading, then waits for exactly as many bytes as it sent; a
// stream that ends early gives an error, not a short result.
Task<Result<std::vector<std::byte>>> Echoed(std::shared_ptr<PoolClient> pool, DialFunc dial,
                                            std::vector<std::byte> msg) {
  const constant::Metadata m = DestMeta();
  const DialerKey key;
  auto s = co_await pool->DialContext(m, key, dial);
  if (!s) co_return Unexpected(s.error());
  if (auto w = co_await (*s)->Write(msg); !w) co_return Unexpected(w.error());
  std::vector<std::byte> got(msg.size());
  if (auto r = co_await socks5::ReadFull(**s, got); !r) co_return Unexpected(r.error());
  (*s)->Close();
  co_return got;
}

// The two echoes run one after the other, which fixes the order of `users`: version 4 first, then
// version 5 with its UUID as the name.
TEST(TuicSessionTest, BothVersionsOnOneServer) {
  Loopback lb;
  auto dial = lb.Dial();
  v4::ClientOption o4;
  o4.Token = v4::GenTKN("z");  // the third of three
  auto p4 = PoolClient::NewV4(o4, lb.ex);
  v5::ClientOption o5;
  o5.Uuid = lb.uuid;
  o5.Password = "pw";
  auto p5 = PoolClient::NewV5(o5, lb.ex);

  std::vector<std::byte> big(200000);
  // The value wraps at 256 (i = 36 gives 252, i = 37 gives 259, stored as 3), so neighbouring
  // bytes differ and swapped ones show. At 200000 bytes the echo needs at least four reads of its
  // 65536-byte buffer.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::byte(i * 7);
  auto r4 = lb.Run(Echoed(p4, dial, big));
  ASSERT_TRUE(r4) << r4.error().Message();
  EXPECT_EQ(*r4, big);
  auto r5 = lb.Run(Echoed(p5, dial, Bytes("five")));
  ASSERT_TRUE(r5) << r5.error().Message();
  EXPECT_EQ(*r5, Bytes("five"));
  std::lock_guard lock(lb.mu);
  ASSERT_EQ(lb.users.size(), 2u);
  EXPECT_EQ(lb.users[0], "");
  EXPECT_EQ(lb.users[1], "00000000-0000-0000-0000-000000000007");
}

TEST(TuicSessionTest, V4UdpNative) {
  Loopback lb;
  auto dial = lb.Dial();
  v4::ClientOption o4;
  o4.Token = v4::GenTKN("x");
  auto p4 = PoolClient::NewV4(o4, lb.ex);
  auto got = lb.Run([](std::shared_ptr<PoolClient> p, DialFunc d) -> Task<Result<std::pair<std::size_t, std::string>>> {
    const constant::Metadata m = DestMeta();
    const DialerKey key;
    auto pc = co_await p->ListenPacket(m, key, d);
    if (!pc) co_return Unexpected(pc.error());
    auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:53"));
    // Has to fail: 1253 bytes exceed the 1248 a datagram can carry even before the packet's header
    // is added. Success is therefore turned into an error.
    auto big = co_await (*pc)->WriteTo(std::vector<std::byte>(1253), to);
    if (big) co_return Unexpected(Error::New("1253 bytes went out"));
    // 1200 B: packets stay at the 1280-B initial size, which leaves 1248 B for a datagram.
    if (auto w = co_await (*pc)->WriteTo(std::vector<std::byte>(1200, std::byte{3}), to); !w)
      co_return Unexpected(w.error());
    std::vector<std::byte> buf(2000);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) co_return Unexpected(r.error());
    (*pc)->Close();
    co_return std::pair{r->first, r->second->String()};
  }(p4, dial));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, 1200u);
  EXPECT_EQ(got->second, "9.9.9.9:53");
}

// Quic relay mode: each datagram goes on a one-way stream of its own, and so does each echo.
// A burst written as fast as the association takes it, more than the connection's window and
// each datagram over a packet (the streams share packets), comes back whole.
TEST(TuicSessionTest, V5UdpQuicBurstIsEchoed) {
  // Together 3,000,000 bytes of payload each way. Both are constexpr, which lets the lambdas below
  // use them without a capture.
  constexpr int kBurst = 1000;
  constexpr std::size_t kSize = 3000;
  // Only the server's limit is raised. The client still allows 110 streams at a time, so the 1000
  // echoes also need its stream credit renewed as earlier ones finish.
  Loopback lb(4294967295ULL);  // as the TUIC listener allows
  auto dial = lb.Dial();
  v5::ClientOption o5;
  o5.Uuid = lb.uuid;
  o5.Password = "pw";
  o5.UdpRelayMode = common::UdpRelayMode::kQuic;
  auto p5 = PoolClient::NewV5(o5, lb.ex);
  auto got = lb.Run([](std::shared_ptr<PoolClient> p, DialFunc d) -> Task<Result<int>> {
    const constant::Metadata m = DestMeta();
    const DialerKey key;
    auto opened = co_await p->ListenPacket(m, key, d);
    if (!opened) co_return Unexpected(opened.error());
    // Shared with the detached reader, which may still be waiting in ReadFrom when a failed write
    // makes this coroutine return early.
    std::shared_ptr<constant::PacketConn> pc(std::move(*opened));
    // Generous: only a stall runs into it.
    pc->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(30));
    auto received = std::make_shared<int>(0);
    auto done = std::make_shared<net::Signal>(co_await asio::this_coro::executor);
    // Echoes are read while the burst is still being written. The closure is a temporary that is
    // gone once the reader is spawned, so the reader gets its state as parameters, which are kept
    // in the coroutine's frame.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<constant::PacketConn> pc, std::shared_ptr<int> n,
           std::shared_ptr<net::Signal> done) -> Task<void> {
          std::vector<std::byte> buf(2 * kSize);
          // A datagram of another length is not counted, so a cut one leaves the total short and
          // the loop ends at the read deadline.
          while (*n < kBurst) {
            auto r = co_await pc->ReadFrom(buf);
            if (!r) break;
            if (r->first == kSize) ++*n;
          }
          // Reached after a read error too; the writer waits without a deadline and would
          // otherwise hang.
          done->Notify();
        }(pc, received, done),
        asio::detached);
    auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:53"));
    for (int i = 0; i < kBurst; ++i)
      if (auto w = co_await pc->WriteTo(std::vector<std::byte>(kSize, std::byte(i)), to); !w)
        co_return Unexpected(w.error());
    co_await done->Wait(constant::Deadline());
    pc->Close();
    co_return *received;
  }(p5, dial));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, kBurst);
}

// A one-way stream the server refuses (longer than any command) leaves the later ones served:
// the authentication, then a quic-mode packet, echoed on a stream of its own.
TEST(TuicSessionTest, RefusedUniStreamLeavesTheRestServed) {
  Loopback lb;
  v5::ClientOption o5;
  o5.Uuid = lb.uuid;
  o5.Password = "pw";
  // Dials the endpoint directly, without the pool, so that the test alone decides which one-way
  // streams are opened and in what order.
  auto got = lb.Run([](DialFunc dial, v5::ClientOption o) -> Task<Result<std::vector<std::byte>>> {
    auto d = co_await dial();
    if (!d) co_return Unexpected(d.error());
    auto conn = co_await d->endpoint->Dial(d->server);
    if (!conn) co_return Unexpected(conn.error());
    // The server's ReadWhole gives up once the total passes its limit. That slot ends without
    // data, and UniStreams::Next goes on to the authentication behind it.
    std::vector<std::byte> huge(kMaxUniStream + 1, std::byte{5});
    if (auto r = co_await (*conn)->SendUniStream(huge); !r) co_return Unexpected(r.error());
    if (auto r = co_await v5::ClientCodec::SendAuthentication(**conn, o); !r)
      co_return Unexpected(r.error());
    auto addr = v5::NewAddressNetAddr(constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:53")));
    if (!addr) co_return Unexpected(addr.error());
    auto b = pool::GetBuffer();
    v5::NewPacket(7, 1, 1, 0, 3, std::move(*addr), Bytes("abc")).WriteTo(*b);
    auto sent = co_await (*conn)->SendUniStream(b->Bytes());
    // Returned only after the send, which reads from it through a span, and before the check, so a
    // failure returns it as well.
    pool::PutBuffer(std::move(b));
    if (!sent) co_return Unexpected(sent.error());
    auto echo = co_await (*conn)->AcceptUniStream();
    if (!echo) co_return Unexpected(echo.error());
    auto back = v5::ClientCodec::ReadPacket(*echo);
    if (!back) co_return Unexpected(Error::New("the echo is no packet"));
    co_return back->data;
  }(lb.Dial(), o5));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Bytes("abc"));
}

TEST(TuicSessionTest, WrongTokenIsRefused) {
  Loopback lb;
  v4::ClientOption o4;
  o4.Token = v4::GenTKN("nope");
  // Zero sets no read deadline in ReadResponseOn, so the wait for the Response cannot end in a
  // timeout that would hide the server's close.
  o4.RequestTimeout = std::chrono::milliseconds(0);
  auto p4 = PoolClient::NewV4(o4, lb.ex);
  auto r = lb.Run(Echoed(p4, lb.Dial(), Bytes("x")));
  ASSERT_FALSE(r);
  // Separates a QUIC-level close from other failures: the code may be read only when this is not
  // null.
  const quic::QuicError* q = quic::QuicOf(r.error());
  ASSERT_NE(q, nullptr) << r.error().Message();
  EXPECT_EQ(q->code, 0xFFFFFFF1u);
}

}  // namespace
}  // namespace veyra::transport::tuic
