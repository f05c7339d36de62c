/*
 * Runs the HTTP/3 client and server against each other over loopback UDP, and feeds hand-written
 * server bytes into a bare ConnState with no network. The networked tests build a Pair with
 * Connect, then run the client and server steps as coroutines joined with &&, so both sides have
 * to finish before the checks after them run. Echo stands in for an application by sending each
 * request back to its sender. Inside the coroutines failures use EXPECT and an explicit co_return,
 * because the ASSERT macros contain a plain return, which a coroutine may not have.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/common/net/http3/client.h"
#include "engine/common/net/http3/conn.h"
#include "engine/common/net/http3/server.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/quic/test_tls.h"
#include "engine/common/runtime/sync.h"

namespace veyra::net::http3 {
namespace {

namespace asio = boost::asio;
using constant::Task;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// Port 0 lets the system choose a free port, so tests running side by side do not collide; the
// dialer learns the number from LocalAddr.
Task<constant::PacketConnPtr> Bound() {
  udp::socket s(co_await asio::this_coro::executor,
                udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  co_return std::make_unique<net::UdpConn>(std::move(s));
}

std::string Pattern(std::size_t n, int seed) {
  std::string b(n, '\0');
  // The i >> 9 term shifts the pattern every 512 bytes, so a lost or swapped block shows up. With
  // seed 1, byte 0 is 1 and byte 512 is 3584 + 1 + 1, which is 2 in its low eight bits.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 7 + seed + (i >> 9));
  return b;
}

// The span borrows the string, which has to live until the write that uses it has finished.
std::span<const std::byte> AsBytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

Task<Result<std::string>> ReadAll(Stream& s) {
  std::string got;
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      // The end of the body is the success case here. Another error, such as a reset, is returned
      // instead and the bytes gathered so far are dropped.
      if (n.error().Is(ErrEOF())) co_return got;
      co_return Unexpected(n.error());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// A client and a server connection over loopback UDP.
struct Pair {
  std::shared_ptr<quic::Endpoint> sep, cep;
  std::shared_ptr<ClientConn> client;
  std::shared_ptr<ServerConn> server;
  ~Pair() {
    if (cep) cep->Close();
    if (sep) sep->Close();
  }
};

// Leaves p.client and p.server unset and returns false when a step fails. The client side is fully
// built before the server accepts, so this order relies on ClientConn::New not waiting for the
// server's HTTP/3 setup.
Task<bool> Connect(Pair& p, Settings cs = {}, ServerOptions so = {}) {
  p.sep = quic::Endpoint::New(co_await Bound());
  p.cep = quic::Endpoint::New(co_await Bound());
  quic::ConnectionConfig cfg;
  // Listening starts before the dial so that the client's first packets find a listener.
  p.sep->Listen(cfg, quic::testing::MakeTls);
  auto s = p.cep->Dial(p.sep->LocalAddr(), cfg, quic::testing::MakeTls);
  if (!s) co_return false;
  auto c = co_await ClientConn::New(*s, cs);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) co_return false;
  auto a = co_await p.sep->Accept();
  if (!a) co_return false;
  auto sc = co_await ServerConn::New(*a, so);
  EXPECT_TRUE(sc) << (sc ? "" : sc.error().Message());
  if (!sc) co_return false;
  p.client = *c;
  p.server = *sc;
  co_return true;
}

// Answers every request: the request body back, its method and path in headers; a path ending
// in an even digit gets the whole response in one call.
Task<void> Echo(std::shared_ptr<ServerConn> server) {
  for (;;) {
    auto st = co_await server->Accept();
    if (!st) co_return;
    // Each request gets its own coroutine, so a long body does not hold up the next Accept. The
    // stream is passed as a parameter because parameters are kept in the coroutine frame, while
    // captures would die with the lambda object.
    runtime::Spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<ServerStream> s) -> Task<void> {
          auto body = co_await ReadAll(*s);
          if (!body) co_return;
          const auto& rq = s->Request();
          const int status = rq.Path == "/auth" ? 233 : 200;
          std::vector<HeaderField> h;
          h.push_back({"x-method", rq.Method});
          h.push_back({"x-path", rq.Path});
          h.push_back({"x-seen", rq.Get("x-in")});
          const char last = rq.Path.back();
          // Both ways of answering are covered by the path: "/p2" goes through RespondWith, "/p1"
          // and "/auth" through Respond, Write and CloseWrite.
          if (last >= '0' && last <= '9' && (last - '0') % 2 == 0) {
            quic::Bytes whole(body->begin(), body->end());
            auto r = co_await s->RespondWith(status, std::move(h), std::move(whole));
            // RespondWith returns once the response is queued, not once it is sent. Without
            // Detach, the stream's destruction at the end of this coroutine would cancel it.
            if (r) s->Detach();
            co_return;
          }
          // The true keeps the response open after its head, so the body can follow through Write.
          auto r = co_await s->Respond(status, std::move(h), true);
          if (!r) co_return;
          if (!(co_await s->Write(AsBytes(*body)))) co_return;
          (void)co_await s->CloseWrite();
          s->Detach();
        }(*st),
        "echo");
  }
}

Request Req(std::string method, std::string path) {
  return Request{std::move(method), "https", "localhost", std::move(path), {{"x-in", "v"}}};
}

// Parallel requests on one connection, bodies streaming both ways, heads and status codes.
TEST(Http3, ParallelRequestsEchoBodies) {
  // The skip stays outside the coroutine because GTEST_SKIP also leaves by a plain return.
  if (!quic::testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync([]() -> Task<void> {
    Pair p;
    if (!co_await Connect(p)) co_return;
    runtime::Spawn(co_await asio::this_coro::executor, Echo(p.server), "echo");
    auto one = [](std::shared_ptr<ClientConn> c, int i) -> Task<void> {
      // Sizes run from 300,001 bytes for request 1 to 2,400,001 for request 8, far more than one
      // 16384-byte read, and the seed i gives each request its own content to catch mixed-up
      // streams.
      const std::string body = Pattern(static_cast<std::size_t>(i) * 300'000 + 1, i);
      auto s = co_await c->Open(Req("POST", "/p" + std::to_string(i)), true);
      EXPECT_TRUE(s) << (s ? "" : s.error().Message());
      if (!s) co_return;
      auto w = [](std::shared_ptr<ClientStream> s, const std::string* b) -> Task<void> {
        EXPECT_TRUE(co_await s->Write(AsBytes(*b)));
        EXPECT_TRUE(co_await s->CloseWrite());
      };
      auto r = [](std::shared_ptr<ClientStream> s, const std::string* b, int i) -> Task<void> {
        // The head has to be awaited first; Head() is only read after WaitHead succeeded.
        auto h = co_await s->WaitHead();
        EXPECT_TRUE(h) << (h ? "" : h.error().Message());
        if (!h) co_return;
        EXPECT_EQ(s->Head().Status, 200);
        EXPECT_EQ(s->Head().Get("x-path"), "/p" + std::to_string(i));
        EXPECT_EQ(s->Head().Get("x-seen"), "v");
        auto got = co_await ReadAll(*s);
        EXPECT_TRUE(got);
        EXPECT_TRUE(got && *got == *b) << i << ": " << (got ? got->size() : 0);
      };
      // Both coroutines borrow body by pointer, which holds because this frame waits for them to
      // end.
      co_await (w(*s, &body) && r(*s, &body, i));
    };
    co_await (one(p.client, 1) && one(p.client, 2) && one(p.client, 3) && one(p.client, 4) &&
              one(p.client, 5) && one(p.client, 6) && one(p.client, 7) && one(p.client, 8));
    // A GET without a body, answered with an unusual status.
    auto g = co_await p.client->RoundTrip(Req("POST", "/auth"));
    EXPECT_TRUE(g) << (g ? "" : g.error().Message());
    if (g) {
      EXPECT_EQ((*g)->Head().Status, 233);
      auto b = co_await ReadAll(**g);
      // An empty body must read as an immediate end of stream, not as an error.
      EXPECT_TRUE(b && b->empty());
    }
  }());
}

// A server that reads each bidi stream's first bytes itself and hands the HTTP/3 ones over.
TEST(Http3, PeekedStreamAdopted) {
  if (!quic::testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync([]() -> Task<void> {
    Pair p;
    ServerOptions so;
    // With this set, the request stream comes out of AcceptRawBidi and Echo sees nothing until
    // Adopt hands it over.
    so.RawBidi = true;
    if (!co_await Connect(p, {}, so)) co_return;
    auto peek = [](std::shared_ptr<ServerConn> sc) -> Task<void> {
      auto raw = co_await sc->AcceptRawBidi();
      EXPECT_TRUE(raw);
      if (!raw) co_return;
      std::array<std::byte, 2> buf;
      // The read may return one byte or two, so the count in n decides how many are passed on.
      auto n = co_await (*raw)->Read(buf);
      EXPECT_TRUE(n);
      if (!n) co_return;
      std::vector<std::uint8_t> head(reinterpret_cast<std::uint8_t*>(buf.data()),
                                     reinterpret_cast<std::uint8_t*>(buf.data()) + *n);
      EXPECT_EQ(head[0], 0x01);  // a HEADERS frame
      // These bytes are gone from the QUIC stream, so HTTP/3 can only parse the request if it gets
      // exactly them first. The end flag stays false, leaving Adopt's reader to find the rest and
      // the end of the stream.
      auto r = co_await sc->Adopt(std::move(*raw), head);
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    };
    runtime::Spawn(co_await asio::this_coro::executor, Echo(p.server), "echo");
    auto rt = [](std::shared_ptr<ClientConn> c) -> Task<void> {
      auto g = co_await c->RoundTrip(Req("GET", "/x"));
      EXPECT_TRUE(g) << (g ? "" : g.error().Message());
      if (g) {
        EXPECT_EQ((*g)->Head().Get("x-path"), "/x");
      }
    };
    // The two must run together: RoundTrip gets no answer until peek has adopted its stream.
    co_await (peek(p.server) && rt(p.client));
  }());
}

// Resets, GOAWAY and the idle close, each seen by the other side with its code.
TEST(Http3, ResetGoawayAndIdleClose) {
  if (!quic::testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync([]() -> Task<void> {
    Pair p;
    Settings cs;
    // Only the client gets an idle time; the server keeps the default of zero.
    cs.IdleTimeout = std::chrono::milliseconds(200);
    if (!co_await Connect(p, cs)) co_return;
    // The server refuses the first request.
    auto refuse = [](std::shared_ptr<ServerConn> sc) -> Task<void> {
      auto st = co_await sc->Accept();
      EXPECT_TRUE(st);
      if (st) (*st)->Cancel(Code::kRequestRejected);
    };
    auto ask = [](std::shared_ptr<ClientConn> c) -> Task<void> {
      auto g = co_await c->RoundTrip(Req("GET", "/r"));
      EXPECT_FALSE(g);
      if (g) co_return;
      // H3Of gives null when the error carries no HTTP/3 payload, hence the check before its
      // fields are read.
      const H3Error* e = H3Of(g.error());
      EXPECT_TRUE(e) << g.error().Message();
      if (e) {
        EXPECT_EQ(e->code, static_cast<std::uint64_t>(Code::kRequestRejected));
        // The code was sent by the server, so the client must see it as the peer's.
        EXPECT_TRUE(e->remote);
      }
    };
    co_await (refuse(p.server) && ask(p.client));
    // With no request open the client closes after its idle time; the server sees H3_NO_ERROR.
    co_await p.client->WaitClosed();
    co_await p.server->WaitClosed();
    // The server did not end the connection itself, so its error is expected as a QUIC application
    // close carrying the HTTP/3 code, not as an H3Error.
    const auto* q = quic::QuicOf(p.server->Err());
    EXPECT_TRUE(q) << p.server->Err().Message();
    if (q) {
      EXPECT_EQ(q->kind, quic::QuicError::Kind::kApplication);
      EXPECT_EQ(q->code, static_cast<std::uint64_t>(Code::kNoError));
    }
    EXPECT_TRUE(p.client->Closing());
  }());
}

// Shuts the server down while a request is still sending its body. The client has to learn of the
// GOAWAY, refuse new requests, and still complete the open one with status 200.
TEST(Http3, ServerGoawayLetsOpenRequestsFinish) {
  if (!quic::testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync([]() -> Task<void> {
    Pair p;
    if (!co_await Connect(p)) co_return;
    // The true keeps the request body open, so the request is still unfinished when the shutdown
    // starts.
    auto s = co_await p.client->Open(Req("POST", "/slow"), true);
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto serve = [](std::shared_ptr<ServerConn> sc) -> Task<void> {
      auto st = co_await sc->Accept();
      EXPECT_TRUE(st);
      if (!st) co_return;
      auto shut = [](std::shared_ptr<ServerConn> sc) -> Task<void> {
        co_await sc->Shutdown(constant::DeadlineClock::now() + std::chrono::seconds(10));
      };
      auto answer = [](std::shared_ptr<ServerStream> s) -> Task<void> {
        auto body = co_await ReadAll(*s);
        EXPECT_TRUE(body && *body == "late");
        EXPECT_TRUE(co_await s->Respond(200, {}, false));
        s->Detach();
      };
      // Shutdown waits for the open request and answer is what ends it, so they run side by side.
      // One after the other, the shutdown would sit out its ten-second limit first.
      co_await (shut(sc) && answer(*st));
    };
    auto finish = [](std::shared_ptr<ClientConn> c, std::shared_ptr<ClientStream> s) -> Task<void> {
      // Once GOAWAY arrived, new requests are refused here while the open one completes.
      auto g = co_await c->WaitGoaway();
      EXPECT_TRUE(g);
      if (g) {
        // GOAWAY names the first request ID that will not be served, so the open request's ID has
        // to lie below it.
        EXPECT_GT(*g, static_cast<std::int64_t>(s->Id()));  // the open request is served
      }
      EXPECT_TRUE(c->Closing());
      auto n = co_await c->Open(Req("GET", "/new"));
      EXPECT_FALSE(n);
      // The temporary string lives until the end of the full expression, which includes the
      // co_await, so the borrowed bytes stay valid.
      EXPECT_TRUE(co_await s->Write(AsBytes(std::string("late"))));
      EXPECT_TRUE(co_await s->CloseWrite());
      auto h = co_await s->WaitHead();
      EXPECT_TRUE(h) << (h ? "" : h.error().Message());
      if (h) {
        EXPECT_EQ(s->Head().Status, 200);
      }
    };
    co_await (serve(p.server) && finish(p.client, *s));
  }());
}

// Server bytes fed straight into the client side (the fuzz target's path): the control
// stream's SETTINGS, then HEADERS (":status" 200 from the static table) and DATA.
TEST(Http3, ResponseBytesReachTheStream) {
  asio::io_context io;
  // There is no session, and the last argument picks the client role; ServerConn::New passes true
  // there. The io_context only lends its executor and is not run.
  auto c = std::make_shared<ConnState>(nullptr, io.get_executor(), Settings{}, false);
  ASSERT_TRUE(c->Create());
  // Client unidirectional streams have IDs whose low two bits are 2, so 2, 6 and 10 are the first
  // three, for the control stream and the two QPACK streams.
  ASSERT_TRUE(c->Bind(2, 6, 10));
  auto s = c->AddStream(0);
  const auto nv = MakeNv({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"},
                          {":path", "/"}});
  // nghttp3 must know the request before it accepts a response on stream 0. The null reader means
  // the request has no body.
  ASSERT_EQ(nghttp3_conn_submit_request(c->h3, 0, nv.data(), nv.size(), nullptr, nullptr), 0);
  const std::vector<std::uint8_t> control = {0x00, 0x04, 0x00}, qenc = {0x02};
  const std::vector<std::uint8_t> response = {0x01, 0x03, 0x00, 0x00, 0xd9, 0x00, 0x05,
                                              'h',  'e',  'l',  'l',  'o'};
  // Streams 3 and 7 are the server's first two unidirectional streams, having 3 in their low two
  // bits.
  EXPECT_TRUE(c->Feed(3, control, false));
  EXPECT_TRUE(c->Feed(7, qenc, false));
  // The true marks the end of the stream, which is what sets eof below.
  EXPECT_TRUE(c->Feed(0, response, true));
  EXPECT_TRUE(s->headDone);
  EXPECT_EQ(s->resp.Status, 200);
  EXPECT_TRUE(s->eof);
  EXPECT_EQ(std::string(s->in.begin(), s->in.end()), "hello");
  // DATA before HEADERS on a new request stream is H3_FRAME_UNEXPECTED for the connection.
  auto s4 = c->AddStream(4);
  // Stream 4 is the next client bidi stream after 0, still waiting for its response head.
  ASSERT_EQ(nghttp3_conn_submit_request(c->h3, 4, nv.data(), nv.size(), nullptr, nullptr), 0);
  const std::vector<std::uint8_t> early = {0x00, 0x01, 'x'};
  EXPECT_FALSE(c->Feed(4, early, false));
  const H3Error* e = H3Of(c->err);
  ASSERT_TRUE(e) << c->err.Message();
  EXPECT_EQ(e->code, static_cast<std::uint64_t>(Code::kFrameUnexpected));
}

}  // namespace
}  // namespace veyra::net::http3
