/*
 * Runs the DNS-over-QUIC client against a DoQServer on the loopback address and checks wire
 * format, connection reuse, retries and error texts. A fixture test starts a server, trusts its
 * certificate, then builds a client whose CountingDialer counts packet sockets; comparing that
 * count with the server's connections and streams shows when the client dialled again. The
 * remaining tests need no server: they drive CreditQueue, readMsg, transform and isQUICRetryError
 * directly. Coroutines are run to their end with RunSync, so the test bodies read as plain
 * sequential code.
 */
#include "engine/dns/doq.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/runtime/sync.h"
#include "engine/component/ca/ca.h"
#include "engine/dns/test_doq_server.h"
#include "engine/dns/test_queries.h"
#include "engine/log/log.h"
#include "fuzz/chunk_stream_fuzz.h"

namespace veyra::dns {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using testing::ParallelQueries;
using testing::QueryAtStreamLimit;
using testing::Query;
using testing::SlowForOne;
using dnsmsg::Msg;
using testing::DoQServer;

Msg Answer(const Msg& q) { return testing::WwwAnswer(q); }

DoQServer::Reply Plain(const Msg& q) { return {.answer = Answer(q)}; }


// The direct DNS dialer, counting the QUIC packet sockets it opens.
class CountingDialer final : public Dialer {
 public:
  // Mutable because the Dialer interface makes ListenPacket const.
  mutable std::atomic<int> listens{0};
  Task<Result<constant::StreamPtr>> DialContext(const context::Context& ctx, std::string network,
                                                std::string address) const override {
    return d_->DialContext(ctx, std::move(network), std::move(address));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                     std::string network,
                                                     std::string address) const override {
    // Counted before the socket is asked for, so a failed attempt to open one counts as well.
    ++listens;
    return d_->ListenPacket(ctx, std::move(network), std::move(address));
  }

 private:
  DialerPtr d_ = NewDNSDialer(nullptr, nullptr, "", {});
};

// The server's certificate is trusted while a fixture lives.
class DoQ : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from Trust alone; the calling test carries on and fails later at
  // its query.
  void Trust(const DoQServer& s) { ASSERT_TRUE(component::ca::AddCertificate(s.CertPem())); }
  void TearDown() override { component::ca::ResetCertificate(); }

  // Each call installs a fresh dialer, so Listens() speaks for the latest client only and must not
  // be called before the first one exists.
  std::shared_ptr<dnsOverQUIC> Client(const std::string& addr) {
    dialer_ = std::make_shared<CountingDialer>();
    return std::make_shared<dnsOverQUIC>(addr, dialer_);
  }
  int Listens() const { return dialer_->listens; }

  std::shared_ptr<CountingDialer> dialer_;
};

TEST_F(DoQ, StreamCarriesLengthMessageWithIdZeroThenFin) {
  DoQServer srv(Plain);
  ASSERT_TRUE(srv.Ok());
  Trust(srv);
  auto c = Client(srv.Addr());
  auto r = Query(c, 0x1234);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Id(), 0x1234);
  ASSERT_EQ(r->AnswerIPs().size(), 1u);
  auto raw = srv.Raw();
  ASSERT_EQ(raw.size(), 1u);  // the server read it to its FIN
  // The expected query is rebuilt with the same question and id 0: RFC 9250 wants id 0 on the
  // wire, while the caller still gets its own 0x1234 back.
  auto q = Msg::NewQuery("www.test.", dnsmsg::kTypeA);
  q.SetId(0);
  auto want = *q.Pack();
  ASSERT_EQ(raw[0].size(), 2 + want.size());
  // The length prefix is big-endian and does not count itself: a 26-byte message is announced as
  // 0x00 0x1a, and the frame is 28 bytes long.
  EXPECT_EQ((raw[0][0] << 8) | raw[0][1], static_cast<int>(want.size()));
  EXPECT_EQ(raw[0][2], 0);  // id 0
  EXPECT_EQ(raw[0][3], 0);
  EXPECT_EQ(c->Address(), srv.Addr());
}

TEST_F(DoQ, ParallelQueriesShareOneConnection) {
  DoQServer srv(Plain);
  ASSERT_TRUE(srv.Ok());
  Trust(srv);
  auto c = Client(srv.Addr());
  auto rs = runtime::RunSync(ParallelQueries(c, 50));
  for (std::size_t i = 0; i < rs.size(); ++i) {
    ASSERT_TRUE(rs[i]) << i << ": " << rs[i].error().Message();
    // Result i belongs to the query with id i + 1, so an answer delivered to the wrong caller
    // shows up here.
    EXPECT_EQ(rs[i]->Id(), i + 1);
  }
  EXPECT_EQ(srv.Connections(), 1);
  EXPECT_EQ(srv.Streams(), 50);
  // One socket for 50 queries: those that find a dial under way have to wait for it instead of
  // starting their own.
  EXPECT_EQ(Listens(), 1);
}

// At the server's stream limit a query waits for its credit: 40 at a limit of 4 all pass on one
// connection, and a wait ends with the query's context (whose error closes the connection, so
// the held query fails too instead of being answered 2 s later).
TEST_F(DoQ, StreamCreditWaitEndsWithTheContext) {
  {
    DoQServer srv(nullptr, {.async = SlowForOne, .record = false, .maxStreams = 4});
    ASSERT_TRUE(srv.Ok());
    Trust(srv);
    auto c = Client(srv.Addr());
    auto rs = runtime::RunSync(ParallelQueries(c, 40));
    for (std::size_t i = 0; i < rs.size(); ++i)
      ASSERT_TRUE(rs[i]) << i << ": " << rs[i].error().Message();
    // Still one connection: reaching the stream limit must make queries wait, not dial again.
    EXPECT_EQ(srv.Connections(), 1);
  }
  DoQServer srv(nullptr, {.async = SlowForOne, .maxStreams = 1});
  ASSERT_TRUE(srv.Ok());
  Trust(srv);
  auto c = Client(srv.Addr());
  // The predicate turns true once the server has seen a stream, which at a limit of 1 means the
  // only credit is taken.
  auto r = runtime::RunSync(QueryAtStreamLimit(c, [&srv] { return srv.Streams() >= 1; }));
  ASSERT_FALSE(r.second);
  EXPECT_TRUE(r.second.error().Is(ErrDeadlineExceeded())) << r.second.error().Message();
  EXPECT_FALSE(r.first);
}

// Waiters for stream credit go in arrival order; one that leaves from the middle passes no turn.
TEST(CreditQueue, ServesInArrivalOrder) {
  CreditQueue q;
  EXPECT_TRUE(q.Empty());
  // Declarators are initialised from left to right, so the line is a, b, c.
  auto a = q.Join(), b = q.Join(), c = q.Join();
  const auto bg = context::Context::Background();
  EXPECT_TRUE(runtime::RunSync(q.WaitTurn(bg, *a)));
  auto [ctx, cancel] = context::WithTimeout(bg, std::chrono::milliseconds(50));
  EXPECT_FALSE(runtime::RunSync(q.WaitTurn(ctx, *c)));  // not first: ends with its context
  cancel();
  // If a leaving place always signalled the next one, `c` would now get a turn while `a` still
  // holds the front; the second timed wait would then return true.
  b.reset();
  auto [ctx2, cancel2] = context::WithTimeout(bg, std::chrono::milliseconds(50));
  EXPECT_FALSE(runtime::RunSync(q.WaitTurn(ctx2, *c)));  // `a` is still first
  cancel2();
  a.reset();
  EXPECT_TRUE(runtime::RunSync(q.WaitTurn(bg, *c)));
  c.reset();
  EXPECT_TRUE(q.Empty());
}

TEST_F(DoQ, AnswersSplitOrMisframedAreDecoded) {
  struct Case {
    const char* what;
    int writes;
    // Overrides the length prefix: 0xffff announces 65,535 bytes, far more than are sent, so
    // reading goes on to the FIN; 3 announces less than the message, which still decodes because
    // everything received after the prefix is used.
    std::optional<std::uint16_t> length;
  } cases[] = {
      {"in 3 writes with pauses", 3, std::nullopt},
      {"a length beyond the message, FIN after it", 1, 0xffff},
      {"a length beyond the message in 2 writes", 2, 0x7000},
      {"a length short of the message, in one write", 1, 3},
  };
  for (const auto& k : cases) {
    // Capturing `k` by reference works because the server is destroyed at the end of the
    // iteration, before `k` moves on.
    DoQServer srv([&](const Msg& q) {
      return DoQServer::Reply{.answer = Answer(q), .writes = k.writes, .length = k.length};
    });
    ASSERT_TRUE(srv.Ok());
    Trust(srv);
    auto r = Query(Client(srv.Addr()));
    ASSERT_TRUE(r) << k.what << ": " << r.error().Message();
    EXPECT_EQ(r->AnswerIPs().size(), 1u) << k.what;
  }
}

// readMsg over hostile stream contents.
TEST(DoQReadMsg, Framing) {
  auto q = Msg::NewQuery("www.test.", dnsmsg::kTypeA);
  auto wire = *Answer(q).Pack();
  // Puts any chosen length before the same message, high byte first: 0x0102 becomes the bytes 01
  // 02.
  auto framed = [&](std::uint16_t len) {
    std::vector<std::byte> v = {std::byte(len >> 8), std::byte(len & 0xff)};
    for (auto b : wire) v.push_back(std::byte(b));
    return v;
  };
  auto L = static_cast<std::uint16_t>(wire.size());
  struct Case {
    const char* what;
    std::deque<std::vector<std::byte>> chunks;
    // Compared as a prefix, since the decoder's own text follows it.
    std::string err;  // empty: decoded
  } cases[] = {
      {"one byte at a time", {}, ""},
      {"nothing before FIN", {}, "reading response from x: EOF"},
      {"only the length", {{std::byte(0), std::byte(5)}}, "unpacking response from x: "},
      {"a cut message", {}, "unpacking response from x: "},
  };
  auto whole = framed(L);
  // Eight bytes are the 2 length bytes and 6 of the message, half of the 12-byte DNS header, so
  // unpacking must fail.
  cases[3].chunks.push_back(std::vector<std::byte>(whole.begin(), whole.begin() + 8));
  // Even the length prefix is split here, so readMsg has to gather it over several chunks.
  for (auto b : framed(L)) cases[0].chunks.push_back({b});
  for (auto& k : cases) {
    fuzzing::ChunkStream s(k.chunks);
    std::vector<std::byte> buf(kDoQBufferSize);
    auto r = runtime::RunSync(readMsg(s, buf, "x"));
    if (k.err.empty()) {
      ASSERT_TRUE(r) << k.what << ": " << r.error().Message();
      EXPECT_EQ(r->AnswerIPs().size(), 1u);
    } else {
      ASSERT_FALSE(r) << k.what;
      EXPECT_TRUE(r.error().Message().starts_with(k.err)) << k.what << ": " << r.error().Message();
    }
  }
}

TEST_F(DoQ, CleanCloseRetriesOnANewConnectionOtherCodesDoNot) {
  std::atomic<int> mode{0};  // 1: close with 0 once; 2: close with 5 once
  DoQServer srv([&](const Msg& q) {
    DoQServer::Reply r{.answer = Answer(q)};
    // Taking the mode and resetting it in one step limits the close to a single query: with mode 1
    // the first attempt meets code 0, and the retry finds mode 0 and gets its answer.
    if (int m = mode.exchange(0)) r.closeWith = m == 1 ? 0 : 5;
    return r;
  });
  ASSERT_TRUE(srv.Ok());
  Trust(srv);
  auto c = Client(srv.Addr());
  // Sets up connection 1, so that the close below hits a connection the client has kept.
  ASSERT_TRUE(Query(c));
  LogCapture logs;

  mode = 1;
  auto r = Query(c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Id(), 0x1234);
  EXPECT_EQ(logs.Count("re-creating the QUIC connection and retrying due to "), 1) << logs.All();
  EXPECT_EQ(srv.Connections(), 2);

  mode = 2;
  r = Query(c);
  ASSERT_FALSE(r);
  // Both counts stay where mode 1 left them: code 5 is no retry error, so the query fails without
  // a second dial.
  EXPECT_EQ(logs.Count("re-creating the QUIC connection and retrying due to "), 1) << logs.All();
  EXPECT_EQ(srv.Connections(), 2);
  EXPECT_EQ(c->CurrentConn(), nullptr);  // a failed query leaves no connection behind

  ASSERT_TRUE(Query(c));
  EXPECT_EQ(srv.Connections(), 3);
  EXPECT_EQ(Listens(), 3);
}

TEST_F(DoQ, ServerClosedIdleConnectionIsReplaced) {
  DoQServer srv(Plain);
  ASSERT_TRUE(srv.Ok());
  Trust(srv);
  auto c = Client(srv.Addr());
  ASSERT_TRUE(Query(c));
  // Holding the old session also keeps its address from being reused, so the pointer comparison at
  // the end means something.
  auto first = c->CurrentConn();
  // The test then waits on Done(); without that the query could go out before the close arrived
  // and would not start from a connection known to be dead.
  srv.CloseAll(0);
  (void)runtime::RunSync(first->Done());  // the client learnt of it
  auto r = Query(c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(srv.Connections(), 2);
  EXPECT_NE(c->CurrentConn(), first);
}

TEST_F(DoQ, NoServerFailsOnceWithoutRetry) {
  // A bound UDP port that never answers.
  asio::io_context io;
  // Port 0 lets the system pick a free one. The socket stays bound but is never read, so packets
  // vanish silently and only the handshake time-out can end the dial.
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto c = Client(addr);
  c->SetHandshakeTimeout(std::chrono::milliseconds(500));
  LogCapture logs;
  auto r = Query(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("opening quic connection to " + addr + ": "))
      << r.error().Message();
  // Looks through the "opening quic connection" text for the QUIC error wrapped inside.
  const auto* q = quic::QuicOf(r.error());
  ASSERT_NE(q, nullptr) << r.error().Message();
  EXPECT_EQ(q->kind, quic::QuicError::Kind::kHandshakeTimeout);
  EXPECT_EQ(Listens(), 1);
  EXPECT_EQ(logs.Count("retrying"), 0);
  r = Query(c);  // the next query dials again
  ASSERT_FALSE(r);
  EXPECT_EQ(Listens(), 2);
}

TEST_F(DoQ, HandshakeRefusals) {
  struct Case {
    const char* what;
    DoQServer::Options o;
    std::string want;  // in the error
  } cases[] = {
      // The server's no_application_protocol alert.
      {"server ALPN dot", {.alpn = {"dot"}}, "CRYPTO_ERROR(0x178) (remote)"},
      {"certificate for another name", {.san = "DNS:other.test"},
       "failed to verify certificate: x509: certificate is not valid for 127.0.0.1"},
  };
  for (auto& k : cases) {
    DoQServer srv(Plain, k.o);
    ASSERT_TRUE(srv.Ok());
    Trust(srv);
    auto c = Client(srv.Addr());
    auto r = Query(c);
    ASSERT_FALSE(r) << k.what;
    EXPECT_TRUE(r.error().Message().starts_with("opening quic connection to " + srv.Addr() + ": "))
        << k.what << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find(k.want), std::string::npos)
        << k.what << ": " << r.error().Message();
    // No stream may reach the server, as the query is not sent before the handshake succeeds.
    EXPECT_EQ(srv.Streams(), 0) << k.what;
  }
}

TEST_F(DoQ, RefusedZeroRTTDropsTheStoredTokens) {
  DoQServer srv(Plain, {.retry = true});
  ASSERT_TRUE(srv.Ok());
  Trust(srv);
  auto c = Client(srv.Addr());
  // The server answers every Initial without a valid token with a Retry.
  ASSERT_TRUE(Query(c));
  const auto first = srv.RetriesSent();
  EXPECT_GT(first, 0u);  // no token yet
  // Passes an empty error, so the connection goes but the token store stays for the next dial.
  c->ResetConnection();
  ASSERT_TRUE(Query(c));
  EXPECT_EQ(srv.RetriesSent(), first);  // the NEW_TOKEN token let it in
  auto before = c->CurrentTokenStore();
  // The refusal is wrapped on purpose: it has to be recognised through the added text.
  c->closeConnWithError(Errorf("stream: %w", quic::ErrZeroRTTRejected()));
  EXPECT_NE(c->CurrentTokenStore(), before);
  ASSERT_TRUE(Query(c));
  EXPECT_GT(srv.RetriesSent(), first);  // dialled without a token
}

TEST(DoQRows, TransformMakesQuicRowsAndRetryErrors) {
  auto cs = transform({NameServer{.Net = "quic", .Addr = "127.0.0.1:853"}}, nullptr);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0]->Address(), "127.0.0.1:853");
  EXPECT_NE(std::dynamic_pointer_cast<dnsOverQUIC>(cs[0]), nullptr);

  using quic::QuicError;
  // Code 0 is retryable whichever way the first CloseError flag is set, while 5 and 0xa are not.
  // The handshake time-out is not either, which is why a silent server costs one dial per query.
  struct Case {
    Error e;
    bool retry;
  } cases[] = {
      {quic::CloseError(true, true, 0, 0, ""), true},
      {quic::CloseError(true, true, 5, 0, ""), false},
      {quic::CloseError(false, true, 0, 0, ""), true},
      {quic::CloseError(false, true, 0xa, 0, ""), false},
      {quic::IdleTimeoutError(), true},
      {quic::StatelessResetError(), true},
      {quic::HandshakeTimeoutError(), false},
      {Errorf("wrapped: %w", quic::ErrZeroRTTRejected()), true},
      {Error::New("plain"), false},
  };
  for (const auto& k : cases) EXPECT_EQ(isQUICRetryError(k.e), k.retry) << k.e.Message();
}

}  // namespace
}  // namespace veyra::dns
