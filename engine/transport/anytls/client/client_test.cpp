/*
 * Tests the AnyTLS client against a server in the same process, over socket pairs and TLS. One
 * test checks the bytes of the authentication head for scripted random draws. The others run a
 * whole client whose dialer returns one end of a socket pair, while the other end is served or
 * left silent. The server records the first read of each connection and then echoes streams, so
 * the tests can check both the head and the padding scheme the client took over.
 */
#include "engine/transport/anytls/client/client.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <string>

#include "engine/common/net/cert.h"
#include "engine/common/net/test_util.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"

namespace veyra::transport::anytls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::string Hex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out += d[std::to_integer<int>(x) >> 4];
    out += d[std::to_integer<int>(x) & 15];
  }
  return out;
}

// Replays the given draws, each reduced modulo n, and returns 0 once they run out. The queue sits
// behind a shared_ptr, so copies of the function consume one common sequence.
padding::RandomSource Scripted(std::deque<std::uint64_t> q) {
  auto shared = std::make_shared<std::deque<std::uint64_t>>(std::move(q));
  return [shared](std::uint64_t n) -> std::uint64_t {
    if (shared->empty()) return 0;
    auto v = shared->front();
    shared->pop_front();
    return v % n;
  };
}

std::array<std::byte, 32> Digest(std::string_view pw) {
  std::array<std::byte, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(pw.data()), pw.size(),
         reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

TEST(AnytlsClient, AuthenticationLayout) {
  struct Case {
    const char* name;
    std::string scheme;
    std::uint64_t draw;
    // Length of the whole head, 34 bytes plus padding: 68 means a padding of 34, and the highest
    // draw, 85, raises that to 119 and the head to 153.
    std::size_t size;
  } cases[] = {
      {"default scheme, lowest draw", std::string(padding::kDefaultPaddingScheme), 0, 68},
      {"default scheme, highest draw", std::string(padding::kDefaultPaddingScheme), 85, 153},
      {"no line for packet 0", "stop=2\n1=100-200", 0, 34},
      {"the check marker first", "stop=1\n0=c,100-200", 0, 34},
      {"a size over 16 bits", "stop=1\n0=70000-70000", 0, 34 + 65535},
  };
  for (const auto& c : cases) {
    auto f = padding::NewPaddingFactory(c.scheme);
    ASSERT_TRUE(f) << c.name;
    auto a = AuthenticationOf(Digest("pw"), *f, Scripted({c.draw}));
    ASSERT_EQ(a.size(), c.size) << c.name;
    EXPECT_EQ(Hex(std::span(a).first(32)),
              "30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4")
        << c.name;
    // The shift binds tighter than the bitwise or, so this reads the two bytes as big-endian; for
    // the 153-byte head they are 0 and 119.
    const std::size_t p =
        std::to_integer<std::size_t>(a[32]) << 8 | std::to_integer<std::size_t>(a[33]);
    EXPECT_EQ(p, c.size - 34) << c.name;
    for (std::size_t i = 34; i < a.size(); ++i) ASSERT_EQ(a[i], std::byte{0}) << c.name;
  }
}

// A TLS server on the far end of every dial: it reads once and records that read, then runs a
// server session with `scheme` that echoes each stream (after the destination).
struct ServerState {
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<padding::Holder> scheme;
  std::vector<std::string> firstReads;
  bool silent = false;

  // Starts with the default padding scheme; a test that wants another replaces it before the first
  // dial, since Serve reads it when it starts a session.
  ServerState() {
    auto pair = net::ParseCert("", "");
    auto ctx = net::NewTlsServerContext(pair->CertificatePEM, pair->PrivateKeyPEM);
    tls = *ctx;
    scheme = std::make_shared<padding::Holder>(padding::DefaultPaddingFactory());
  }

  // Takes self by value, so the coroutine keeps the state alive even after the Server that spawned
  // it is gone.
  static Task<void> Serve(std::shared_ptr<ServerState> self, constant::StreamPtr b) {
    auto t = std::make_shared<net::TlsConn>(std::move(b), self->tls, net::TlsRole::Server);
    // Larger than the longest possible head, 34 + 65,535 = 65,569 bytes.
    std::vector<std::byte> buf(70000);
    t->SetOneRecordPerRead(true);  // the head is the first record, as the server reads it
    auto n = co_await t->Read(buf);
    if (!n) co_return;
    // Only the head needs the record boundary; the session below reads without that limit.
    t->SetOneRecordPerRead(false);
    self->firstReads.emplace_back(reinterpret_cast<const char*>(buf.data()), *n);
    // The session takes sole ownership of its stream, while the TLS connection is held by
    // shared_ptr; this adapter forwards each call from one to the other.
    struct Shared final : constant::Stream {
      std::shared_ptr<net::TlsConn> t;
      constant::Executor GetExecutor() override { return t->GetExecutor(); }
      Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return t->Read(b); }
      Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { return t->Write(b); }
      void Close() override { t->Close(); }
      constant::Addr LocalAddr() const override { return t->LocalAddr(); }
      constant::Addr RemoteAddr() const override { return t->RemoteAddr(); }
      void SetReadDeadline(constant::Deadline d) override { t->SetReadDeadline(d); }
      void SetWriteDeadline(constant::Deadline d) override { t->SetWriteDeadline(d); }
    };
    auto conn = std::make_unique<Shared>();
    conn->t = t;
    // Captures nothing and takes the stream by value, so the coroutine's own frame holds all it
    // uses after it suspends.
    auto echo = [](std::shared_ptr<session::Stream> s) -> Task<void> {
      std::byte buf[512];
      // The destination comes first on each stream and has to be consumed here, or the client
      // would get it back ahead of its own message.
      auto dest = co_await socks5::ReadAddr(*s, buf);
      if (!dest) co_return;
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n || !co_await s->Write(std::span(buf, *n))) co_return;
      }
    };
    auto sess = session::Session::NewServerSession(std::move(conn), echo, self->scheme);
    co_await sess->Run();
  }

  // Far ends of the silent connections. Holding them keeps the sockets open, so the client runs
  // into its timeout instead of seeing a close.
  std::vector<constant::StreamPtr> keep;
};

struct Server {
  std::shared_ptr<ServerState> st = std::make_shared<ServerState>();
  // The function captures the shared state, not the Server, so a client may go on dialing with its
  // own copy.
  DialFunc Dial() {
    return [st = st](const context::Context&,
                     const std::string&) -> Task<Result<constant::StreamPtr>> {
      // Sockets, not a pipe: the server's tickets must not wait for the client to read.
      auto [a, b] = co_await net::testing::MakeTcpPair();
      // The server side runs as a separate task: the handshake starts only after this function has
      // returned the client's end, so waiting for Serve here would block both sides.
      if (st->silent)
        st->keep.push_back(std::move(b));  // holds the connection and says nothing
      else
        runtime::Spawn(co_await asio::this_coro::executor, ServerState::Serve(st, std::move(b)),
                       "test tls");
      co_return constant::StreamPtr(std::move(a));
    };
  }
};

ClientConfig ConfigFor(Server& s) {
  ClientConfig c;
  c.Password = "pw";
  // Never connected to: the dialer ignores the address and makes a socket pair.
  c.Server = "127.0.0.1:1";
  c.Dialer = s.Dial();
  c.TLS.Host = "example.com";
  c.TLS.SkipCertVerify = true;
  return c;
}

// Reads until as many bytes have arrived as were sent, since the echo may come in pieces. Failures
// come back as text in angle brackets, so a failed comparison shows the cause.
Task<std::string> RoundTrip(constant::Stream& s, std::string_view msg) {
  if (!co_await s.Write(AsBytes(msg))) co_return "<write failed>";
  std::string got;
  std::byte buf[256];
  while (got.size() < msg.size()) {
    auto n = co_await s.Read(buf);
    if (!n) co_return "<" + n.error().Message() + ">";
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return got;
}

TEST(AnytlsClient, AuthenticatesInOneRecordAndTakesTheServersScheme) {
  runtime::RunSync([]() -> Task<void> {
    Server srv;
    // The range 900-1400 lies well above the 34 to 119 of the default scheme, so the length of a
    // head tells which scheme the client used.
    srv.st->scheme = std::make_shared<padding::Holder>(
        padding::NewPaddingFactory("stop=3\n0=900-1400\n1=900-1400\n2=900-1400"));
    Client c(context::Context::Background(), ConfigFor(srv));
    auto st = co_await c.CreateProxy(context::Context::Background(),
                                     socks5::ParseAddr("example.com:443"));
    // The plain gtest ASSERT macros use a return statement, which a coroutine does not allow,
    // hence the CO_ forms.
    CO_ASSERT_TRUE(st);
    EXPECT_EQ(co_await RoundTrip(**st, "hello"), "hello");
    CO_ASSERT_TRUE(srv.st->firstReads.size() == 1u);
    const std::string& a = srv.st->firstReads[0];
    // The first head is sent before the client has heard from the server, so it follows the
    // default scheme: 34 + 34 = 68 up to 34 + 119 = 153 bytes.
    EXPECT_GE(a.size(), 68u);
    EXPECT_LE(a.size(), 153u);
    EXPECT_EQ(Hex(AsBytes(a.substr(0, 32))),
              "30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4");
    // The server's scheme reached the client with the echo; new sessions pad by it.
    EXPECT_EQ(c.Padding()->Load()->RawScheme, srv.st->scheme->Load()->RawScheme);
    // Dials directly to force a second connection; CreateProxy could use the session that is
    // already open.
    auto next = co_await c.CreateOutboundTLSConnection(context::Context::Background());
    CO_ASSERT_TRUE(next);
    // A session over it: its echo comes after the server's first read.
    auto sess = session::Session::NewClientSession(std::move(*next), c.Padding());
    co_await sess->Run();
    auto st2 = co_await sess->OpenStream();
    CO_ASSERT_TRUE(st2);
    // The session is used without CreateProxy here, so the test writes the destination that the
    // echo server expects first.
    CO_ASSERT_TRUE((co_await (*st2)->Write(socks5::ParseAddr("example.com:443").Bytes())));
    EXPECT_EQ(co_await RoundTrip(**st2, "again"), "again");
    CO_ASSERT_TRUE(srv.st->firstReads.size() == 2u);
    // The least is 34 + 900 = 934. The upper bound of 1,433 is 34 + 1,399, which takes the end of
    // the range, 1400, as excluded.
    EXPECT_GE(srv.st->firstReads[1].size(), 934u);
    EXPECT_LE(srv.st->firstReads[1].size(), 1433u);
    (void)sess->Close();
    c.Close();
  }());
}

TEST(AnytlsClient, SilentServerFailsTheDialAfterFiveSeconds) {
  runtime::RunSync([]() -> Task<void> {
    Server srv;
    srv.st->silent = true;
    Client c(context::Context::Background(), ConfigFor(srv));
    const auto start = std::chrono::steady_clock::now();
    auto st = co_await c.CreateProxy(context::Context::Background(),
                                     socks5::ParseAddr("example.com:443"));
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT_TRUE(!st);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(st.error().Message().rfind("failed to create session: ", 0), 0u)
        << st.error().Message();
    // Set 100 ms below the five-second handshake bound, so small timer differences do not fail the
    // test.
    EXPECT_GE(took, 4900ms);
    // The TCP connection was closed: the far end reads its end.
    CO_ASSERT_TRUE(srv.st->keep.size() == 1u);
    std::vector<std::byte> buf(4096);
    Result<std::size_t> r;
    // Drains what the client sent during its handshake attempt. The read that ends the loop must
    // report end of file, which shows that the client closed its end.
    while ((r = co_await srv.st->keep[0]->Read(buf))) {
    }
    EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Message();
    c.Close();
  }());
}

}  // namespace
}  // namespace veyra::transport::anytls
