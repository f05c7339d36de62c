/*
 * Tests the Restls client and record layer at three levels, working up from pure functions to real
 * handshakes. Scripts and sealed records are checked in memory first, then Conn runs over a local
 * TCP pair with the tests playing the peer through bare Direction objects. The handshake tests
 * capture a ClientHello, then send payloads through a relay to an openssl s_server and an echo
 * server. Each Direction carries record counters, so a sealing end and an opening end must see the
 * same records in the same order. RunOnce ties the last part together: it runs Serve and the
 * client side by side, and the tests read the outcome from ServerCfg afterwards.
 */
#include "engine/transport/restls/restls.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <random>

#include "engine/common/net/test_util.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/restls/test_server.h"
#include "tests/support/ci.h"
#include "tests/support/echo.h"

namespace veyra::transport::restls {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using net::testing::MakeTcpPair;

// Fixed inputs that both ends must agree on. The first client record is sealed with kFinished
// mixed in, so opening it without the same bytes fails.
const Bytes kRandom(32, 0x42);
const Bytes kFinished = {1, 2, 3, 4, 5, 6, 7, 8};

// Both ends get the same secret, random and Finished, so they can open each other's records
// without a handshake. Only the role and the script differ between them.
Conn::Params Side(bool client, std::vector<ScriptLine> script = {}) {
  Conn::Params p;
  p.secret = Secret("password");
  p.serverRandom = kRandom;
  p.client = client;
  p.clientFinished = kFinished;
  p.script = std::move(script);
  return p;
}

// One raw record off `s`: its body.
Task<Result<Bytes>> RawRecord(constant::Stream& s) {
  // A read may return fewer bytes than asked for, so the header and the body are each collected in
  // a loop before use.
  Bytes h(5);
  std::size_t got = 0;
  while (got < 5) {
    auto n = co_await s.Read(std::as_writable_bytes(std::span(h).subspan(got)));
    if (!n) co_return Unexpected(n.error());
    got += *n;
  }
  // The length is big-endian in bytes 3 and 4: 0x40 0x00 gives 16384. A zero length skips the loop
  // below and returns an empty body.
  Bytes body((std::size_t(h[3]) << 8) | h[4]);
  for (got = 0; got < body.size();) {
    auto n = co_await s.Read(std::as_writable_bytes(std::span(body).subspan(got)));
    if (!n) co_return Unexpected(n.error());
    got += *n;
  }
  co_return body;
}

TEST(RestlsScript, ParsesAndDraws) {
  // Three forms of length: 200?10 picks a value in 200..210 that stays the same for this Script,
  // 300~50 allows 300..350 on every draw, and 70<2 is exactly 70 with two responses requested.
  auto s = Script::Parse("200?10,300~50,70<2");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->Size(), 3u);
  auto first = s->Draw();
  for (int i = 0; i < 50; ++i) {
    auto d = s->Draw();
    EXPECT_EQ(d[0].length, first[0].length);  // drawn once
    EXPECT_GE(d[0].length, 200u);
    EXPECT_LE(d[0].length, 210u);
    EXPECT_GE(d[1].length, 300u);
    EXPECT_LE(d[1].length, 350u);
    EXPECT_EQ(d[2].length, 70u);
    EXPECT_EQ(d[2].responses, 2);
    EXPECT_EQ(d[0].responses + d[1].responses, 0);
  }
  for (const char* bad : {"abc", "5", "70<300", "100~x", "20000", "1,,x"})
    EXPECT_FALSE(Script::Parse(bad)) << bad;
  auto empty = Script::Parse("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Size(), 0u);
}

TEST(RestlsRecord, SealOpenAndTampering) {
  const auto secret = Secret("password");
  // Both objects take the same role flag because they are the two ends of one flow: c seals what s
  // opens. The flag names the flow's direction, not the holder.
  Direction c(secret, kRandom, true), s(secret, kRandom, true);
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  auto r = c.Seal(data, 20, 0x0102, kFinished);
  // 5 bytes of record header, 12 of Restls header, 5 of data and 20 of padding make 42.
  ASSERT_EQ(r.size(), 5u + 12 + 5 + 20);
  {
    Bytes body(r.begin() + 5, r.end());
    Direction wrongBind(secret, kRandom, true);
    // A separate Direction makes this attempt, so the counter in s is untouched. The failure must
    // also leave body unchanged, because s opens the same bytes next.
    EXPECT_FALSE(wrongBind.Open(body, {}));
    auto o = s.Open(body, kFinished);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(Bytes(o->data.begin(), o->data.end()), data);
    EXPECT_EQ(o->command, 0x0102);
  }
  // The counters move on: a replayed record fails, the next one opens.
  Bytes replay(r.begin() + 5, r.end());
  EXPECT_FALSE(s.Open(replay));
  // From the second record on nothing is bound to the Finished, so it is sealed and opened without
  // one.
  auto r2 = c.Seal(data, 0, 0);
  Bytes body2(r2.begin() + 5, r2.end());
  // A new opener has to consume the first record before the second, or its counter would not match
  // the one r2 was sealed with.
  Direction s2(secret, kRandom, true);
  (void)s2.Open(replay, kFinished);
  Bytes flipped = body2;
  flipped.back() ^= 1;
  // The copy starts from the same counter as s2, so the flipped bit is the sole reason for its
  // failure and s2 stays ready for the intact record.
  Direction s3 = s2;
  EXPECT_FALSE(s3.Open(flipped));
  EXPECT_TRUE(s2.Open(body2));
  // The other direction's magic does not open it.
  Direction other(secret, kRandom, false);
  Bytes b3(r.begin() + 5, r.end());
  EXPECT_FALSE(other.Open(b3, kFinished));
  // 11 bytes is one short of the 12-byte Restls header, so the length has to be checked before any
  // field is read.
  EXPECT_FALSE(s.Open(std::span<std::uint8_t>(b3).first(11)));
}

// Client to server: the script's lengths on the wire, then natural sizes; 1 MiB byte-exact.
TEST(RestlsConn, ScriptShapesTheFirstRecordsAndResponsesComeBack) {
  runtime::RunSync([]() -> Task<void> {
    auto tcp = co_await MakeTcpPair();
    auto script = Script::Parse("200?10,300~50,70<2");
    CO_ASSERT_TRUE(script);
    // The raw pointer is borrowed: tcp.b keeps ownership of the server end until this coroutine
    // finishes.
    auto* serverRaw = tcp.b.get();
    Conn client(std::move(tcp.a), Side(true, script->Draw()));
    Bytes msg(1 << 20);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
    auto send = [](Conn& c, const Bytes& m) -> Task<bool> {
      co_return bool(co_await c.Write(std::as_bytes(std::span(m))));
    };
    // The server side reads raw records itself to see their lengths and answer the request.
    auto recv = [](constant::Stream& raw, std::size_t want, Direction& in,
                   Direction& out) -> Task<Result<std::pair<Bytes, std::vector<std::size_t>>>> {
      Bytes got;
      std::vector<std::size_t> lengths;
      bool first = true;
      while (got.size() < want) {
        auto body = co_await RawRecord(raw);
        if (!body) co_return Unexpected(body.error());
        lengths.push_back(body->size());
        // The Finished is passed for the first record alone, matching how the client seals;
        // passing it again would make the second record fail.
        auto o = in.Open(*body, first ? ByteView(kFinished) : ByteView());
        first = false;
        if (!o) co_return Unexpected(o.error());
        got.insert(got.end(), o->data.begin(), o->data.end());
        // The high byte marks a request for responses and the low byte is their number, so 0x0102
        // is what the script's 70<2 puts on the wire.
        if (o->command == 0x0102) {
          // Two records back, each asking for one response.
          for (int i = 0; i < 2; ++i) {
            // A record without data: 12 header bytes and 30 of padding give a body of 42. Its
            // command 0x0101 asks the client for one response in turn.
            auto r = out.Seal({}, 30, 0x0101);
            if (!co_await raw.Write(std::as_bytes(std::span(r)))) co_return Unexpected(ErrEOF());
          }
        }
      }
      co_return std::pair{got, lengths};
    };
    // These live outside the lambdas because the dummy check further down goes on with the same
    // counters; a fresh Direction there could not open the client's later records.
    Direction in(Secret("password"), kRandom, true), out(Secret("password"), kRandom, false);
    // Sending and receiving run together, since 1 MiB can exceed the socket buffers and a write
    // awaited alone might then never finish.
    auto [ok, res] = co_await (send(client, msg) && recv(*serverRaw, msg.size(), in, out));
    EXPECT_TRUE(ok);
    CO_ASSERT_TRUE(res);
    EXPECT_TRUE(res->first == msg);
    const auto& l = res->second;
    // More than four records also means that the fourth is not the last one, which could be
    // shorter than the full 16384.
    CO_ASSERT_TRUE(l.size() > 4);
    EXPECT_GE(l[0], 200u);
    EXPECT_LE(l[0], 210u);
    EXPECT_GE(l[1], 300u);
    EXPECT_LE(l[1], 350u);
    EXPECT_EQ(l[2], 70u);
    EXPECT_EQ(l[3], 16384u);  // natural size after the script
    // Reading the two requests, the idle client answers each with a padded dummy; once both
    // are in, the client is closed, which ends its read.
    auto dummies = [](constant::Stream& raw, Direction& in, Conn& c) -> Task<int> {
      // Counts the records that qualify as dummies: no data, command 0 and at least 16 bytes of
      // padding, so a body of 28 or more.
      int n = 0;
      for (int i = 0; i < 2; ++i) {
        auto body = co_await RawRecord(raw);
        if (!body) break;
        auto o = in.Open(*body);
        if (o && o->data.empty() && o->command == 0 && body->size() >= 12 + 16) ++n;
      }
      // Closing happens even after an early break. The client's read gets no data from empty
      // records, so without this it would stay suspended and the joint wait below would not end.
      c.Close();
      co_return n;
    };
    auto reader = [](Conn& c) -> Task<bool> {
      std::array<std::byte, 16> buf;
      co_return bool(co_await c.Read(buf));
    };
    // The client answers requests while reading, so its Read has to be pending for the two queued
    // requests to be processed.
    auto [readOK, got] = co_await (reader(client) && dummies(*serverRaw, in, client));
    EXPECT_FALSE(readOK);
    EXPECT_EQ(got, 2);
  }());
}

TEST(RestlsConn, BadTagSendsTheAlertAndFails) {
  runtime::RunSync([]() -> Task<void> {
    auto tcp = co_await MakeTcpPair();
    auto* clientRaw = tcp.a.get();
    Conn server(std::move(tcp.b), Side(false));
    // Random, role and Finished all match the server's, which leaves the password as the one cause
    // of the failure.
    Direction out(Secret("wrong password"), kRandom, true);
    auto rec = out.Seal(Bytes{'x'}, 0, 0, kFinished);
    CO_ASSERT_TRUE(co_await clientRaw->Write(std::as_bytes(std::span(rec))));
    std::array<std::byte, 16> buf;
    auto r = co_await server.Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "restls: bad record authentication");
    // Seven bytes are a whole alert record: 5 of header, then level and description.
    std::array<std::byte, 7> alert;
    std::size_t got = 0;
    while (got < alert.size()) {
      auto n = co_await clientRaw->Read(std::span(alert).subspan(got));
      CO_ASSERT_TRUE(n);
      got += *n;
    }
    EXPECT_EQ(std::memcmp(alert.data(), kBadRecordMacAlert.data(), 7), 0);
  }());
}

// Both ends as Conn: data both ways, with a request answered by an idle peer's dummies.
TEST(RestlsConn, BothEndsExchange) {
  runtime::RunSync([]() -> Task<void> {
    auto tcp = co_await MakeTcpPair();
    // Each pair is a record length and a number of responses to request: the client's second
    // record asks for one, and the server's first asks for two.
    Conn client(std::move(tcp.a), Side(true, {{100, 0}, {64, 1}}));
    Conn server(std::move(tcp.b), Side(false, {{500, 2}}));
    // The string is taken by value so that the coroutine frame owns the bytes its span points at
    // while the write is suspended.
    auto write = [](Conn& c, std::string s) -> Task<bool> {
      co_return bool(co_await c.Write(std::as_bytes(std::span(s))));
    };
    // A failed read ends the loop and returns what has arrived, so the caller's comparison shows
    // the shortfall.
    auto read = [](Conn& c, std::size_t n) -> Task<std::string> {
      std::string out;
      std::array<std::byte, 4096> buf;
      while (out.size() < n) {
        auto r = co_await c.Read(buf);
        if (!r) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      co_return out;
    };
    const std::string up(5000, 'u'), down(7000, 'd');
    auto [a, b] = co_await (write(client, up) && read(server, up.size()));
    EXPECT_TRUE(a);
    EXPECT_EQ(b, up);
    auto [c, d] = co_await (write(server, down) && read(client, down.size()));
    EXPECT_TRUE(c);
    EXPECT_EQ(d, down);
    // Client read the server's request for two: it sent two dummies; the server's next read
    // skips them and gets the data after.
    auto [e, f] = co_await (write(client, "tail") && read(server, 4));
    EXPECT_TRUE(e);
    EXPECT_EQ(f, "tail");
  }());
}

// ---- the handshake ----

TEST(RestlsConfig, FromPluginOptions) {
  auto c = NewClientConfig("example.com", "pw", "tls12", "100,200~5<1", "");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->tls12);
  EXPECT_FALSE(c->identity);
  EXPECT_EQ(c->script.Size(), 2u);
  EXPECT_EQ(c->secret, Secret("pw"));
  auto chrome = NewClientConfig("h", "pw", "tls13", "", "chrome");
  ASSERT_TRUE(chrome);
  ASSERT_TRUE(chrome->identity);
  EXPECT_EQ(chrome->identity->client, "Chrome");
  // The fingerprint "none" is accepted and means no identity, just as leaving it out does.
  EXPECT_FALSE(NewClientConfig("h", "pw", "tls13", "", "none")->identity);
  EXPECT_EQ(NewClientConfig("h", "pw", "tls14", "", "").error().Message(),
            "restls: unknown version hint \"tls14\"");
  // One bad entry rejects the whole configuration, so a faulty script shows up before any
  // connection is made.
  EXPECT_FALSE(NewClientConfig("h", "pw", "tls13", "5,x", ""));
}

// Keeps what is written; reads end the stream.
class Capture final : public constant::Stream {
 public:
  // The buffer is held by reference and must outlive the stream. NewRestls takes ownership of the
  // stream, so the bytes have to live with the caller to be examined afterwards.
  explicit Capture(constant::Executor ex, Bytes& out) : ex_(std::move(ex)), out_(out) {}
  constant::Executor GetExecutor() override { return ex_; }
  // Ending the stream at once makes the handshake fail after the hello is written, which is as far
  // as the test needs to go.
  Task<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Unexpected(ErrEOF()); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    auto* p = reinterpret_cast<const std::uint8_t*>(d.data());
    out_.insert(out_.end(), p, p + d.size());
    co_return d.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return {}; }
  constant::Addr RemoteAddr() const override { return {}; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  constant::Executor ex_;
  Bytes& out_;
};

// Suites and extension types of a ClientHello message, GREASE left out and sorted.
std::pair<std::vector<int>, std::vector<int>> Shape(ByteView hello) {
  // Skips the 4-byte handshake header, then the version, random and session id, to reach the
  // suites.
  tls13::Reader r(hello.subspan(4));
  r.U16();
  r.Take(32);
  r.Prefixed(1);
  std::vector<int> suites, exts;
  // GREASE values have the form 0x?a?a: 0x3a3a & 0x0f0f is 0x0a0a and is dropped, while 0x1301
  // gives 0x0301 and stays. They vary between hellos, so keeping them would break the comparison.
  // The ok check ends the loop on truncated input.
  for (tls13::Reader x(r.Prefixed(2)); !x.Empty() && x.ok;)
    if (auto v = x.U16(); (v & 0x0f0f) != 0x0a0a) suites.push_back(v);
  r.Prefixed(1);
  // The type is read in the body and the extension's contents are skipped in the loop step, so
  // both must stay for the reader to remain aligned.
  for (tls13::Reader e(r.Prefixed(2)); !e.Empty() && e.ok; e.Prefixed(2))
    if (auto v = e.U16(); (v & 0x0f0f) != 0x0a0a) exts.push_back(v);
  // Extensions are compared as a set, whereas the suites keep their order and must match in it.
  std::sort(exts.begin(), exts.end());
  return {suites, exts};
}

// Without an identity the hello is Chrome 106's; its session id starts with the binding to
// every key share.
TEST(RestlsHandshake, NoIdentitySendsChrome106BoundToTheShares) {
  Bytes wire;
  auto cfg = *NewClientConfig("example.com", "pw", "tls13", "", "");
  runtime::RunSync([](Bytes& wire, ClientConfig cfg) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await NewRestls(context::Context::Background(), std::make_unique<Capture>(ex, wire),
                                cfg);
    EXPECT_FALSE(r);
  }(wire, cfg));
  ASSERT_GT(wire.size(), 5u + 76u);
  // Drops the 5-byte record header and cuts at the record's own length, leaving the bare handshake
  // message.
  ByteView hello = ByteView(wire).subspan(5, (std::size_t(wire[3]) << 8) | wire[4]);
  component::tls::HelloParams hp;
  hp.serverName = "example.com";
  component::tls::Profile chrome106;
  chrome106.client = "Chrome";
  chrome106.version = "106";
  auto chrome = component::tls::BuildHello(component::tls::TemplateOf(chrome106), hp,
                                           component::tls::SystemRandom());
  ASSERT_TRUE(chrome);
  // Two hellos carry different randoms and keys, so their shapes are compared rather than their
  // bytes.
  EXPECT_EQ(Shape(hello), Shape(chrome->raw));
  // 4 bytes of handshake header, 2 of version and 32 of random put the session id's length at
  // offset 38. The id starts at 39, and its first 16 bytes, up to 55, are the binding.
  ASSERT_EQ(hello[38], 32);
  auto binding = HelloBinding(cfg.secret, hello);
  ASSERT_TRUE(binding);
  EXPECT_EQ(Bytes(binding->begin(), binding->end()), Bytes(hello.begin() + 39, hello.begin() + 55));
  // Another password's binding differs.
  EXPECT_NE(*HelloBinding(Secret("px"), hello), *binding);
}

namespace rt = restls::testing;
using tcp = asio::ip::tcp;

// A macro because FAIL and GTEST_SKIP return from the function they appear in, so it fits only
// functions returning void. In CI a missing openssl is a failure, since a skip there would
// silently drop the interop coverage.
#define NEED(s)                                                            \
  if (!(s).Up()) {                                                         \
    if (veyra::testing::InCI()) FAIL() << "openssl s_server cannot start"; \
    GTEST_SKIP() << "openssl s_server cannot start";                       \
  }

// Trusts the test certificate alone; the system roots are not loaded. An unreadable file throws
// here.
component::ca::TLSConfig TestRoots() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->load_verify_file(shadowtls::testing::TestPki().Path("cert.pem"));
  return ctx;
}

// The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
std::string Payload(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(7);
  for (auto& c : s) c = char(rng());
  return s;
}

// Writes `data` and reads as much back; the bytes read, or the first error.
Task<Result<std::string>> Exchange(constant::Stream& s, std::string data) {
  // Writes are cut at 100000 bytes, well above the 16384-byte record body, so the stream has to
  // split them itself. 10 MiB becomes 104 full writes and one of 85760.
  auto writer = [](constant::Stream& s, const std::string& data) -> Task<Result<void>> {
    for (std::size_t off = 0; off < data.size(); off += 100000) {
      auto w = co_await s.Write(std::as_bytes(
          std::span(data).subspan(off, std::min<std::size_t>(100000, data.size() - off))));
      if (!w) co_return Unexpected(w.error());
    }
    co_return Result<void>{};
  };
  auto reader = [](constant::Stream& s, std::size_t want) -> Task<Result<std::string>> {
    std::string out;
    std::array<std::byte, 32768> buf;
    while (out.size() < want) {
      auto n = co_await s.Read(buf);
      if (!n) co_return Unexpected(n.error());
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  };
  // The echo comes back while data is still going out, so both halves must run at once or full
  // buffers could stall the writer. Both borrow `data`, which lives in this coroutine's frame.
  auto [w, r] = co_await (writer(s, data) && reader(s, data.size()));
  if (!w) co_return Unexpected(w.error());
  co_return r;
}

// Runs one connection through Serve and returns the echoed bytes or the client's first error.
// Serve fills cfg by reference, so its fields are complete only after this returns.
Result<std::string> RunOnce(rt::ServerCfg& cfg, ClientConfig client, const std::string& payload) {
  // Server and client share one strand, so their handlers never run at the same time and cfg needs
  // no lock.
  auto ex = asio::make_strand(runtime::DefaultExecutor());
  auto body = [](rt::ServerCfg& cfg, ClientConfig client,
                 std::string payload) -> Task<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port. The acceptor is already listening when the client
    // dials, so the order in which the two coroutines start does not matter.
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto run = [](std::uint16_t port, ClientConfig client,
                  std::string payload) -> Task<Result<std::string>> {
      auto c = co_await rt::Dial(port);
      if (!c) co_return Unexpected(c.error());
      auto s = co_await NewRestls(context::Context::Background(), std::move(*c), client);
      if (!s) co_return Unexpected(s.error());
      // The close after this exchange matters on failure too: Serve keeps piping until the
      // connection ends, and the joint wait needs both sides to return.
      auto r = co_await Exchange(**s, std::move(payload));
      (*s)->Close();
      co_return r;
    };
    auto r = co_await (rt::Serve(acc, cfg) &&
                       run(acc.local_endpoint().port(), std::move(client), std::move(payload)));
    co_return r;
  };
  return runtime::RunSync(body(cfg, std::move(client), payload), ex);
}

// 10 MiB byte-exact over TLS 1.3 and TLS 1.2 sites; the client's script shapes its first records
// on the wire, and its request for two responses is answered.
TEST(RestlsInterop, TenMiBOverTls13AndTls12WithTheScript) {
  struct Case {
    std::string sserver, hint, fingerprint;
    std::uint16_t version;
  };
  // Each protocol version runs once without a fingerprint and once with one; the last column is
  // the version the relay must read from the ServerHello.
  const Case cases[] = {{"-tls1_3", "tls13", "", 0x0304},
                        {"-tls1_2", "tls12", "", 0x0303},
                        {"-tls1_3", "tls13", "chrome", 0x0304},
                        {"-tls1_2", "tls12", "firefox", 0x0303}};
  veyra::testing::Echo echo;
  const auto payload = Payload(10 << 20);
  for (const auto& c : cases) {
    shadowtls::testing::SServer h({c.sserver});
    NEED(h);
    // The server's own script makes its first record 120 bytes long and asks the client for one
    // response, so requests are exercised in both directions.
    rt::ServerCfg cfg{"secret", h.port, veyra::testing::BoundPort(echo.tcp), "120<1"};
    auto client =
        *NewClientConfig("localhost", "secret", c.hint, "200?10,300~50,70<2", c.fingerprint);
    client.roots = TestRoots();
    auto r = RunOnce(cfg, client, payload);
    const std::string what = c.sserver + " " + c.fingerprint;
    ASSERT_TRUE(r) << what << ": " << r.error().Message();
    EXPECT_TRUE(*r == payload) << what;
    EXPECT_EQ(cfg.version, c.version) << what;
    EXPECT_EQ(cfg.dataDials, 1) << what;
    // Three scripted records and at least one more. The lengths are noted from the data phase on,
    // so handshake records do not shift the indexes.
    ASSERT_GE(cfg.clientRecords.size(), 4u) << what;
    EXPECT_GE(cfg.clientRecords[0], 200u) << what;
    EXPECT_LE(cfg.clientRecords[0], 210u) << what;
    EXPECT_GE(cfg.clientRecords[1], 300u) << what;
    EXPECT_LE(cfg.clientRecords[1], 350u) << what;
    EXPECT_EQ(cfg.clientRecords[2], 70u) << what;
  }
}

// A site that asks for another group: the second hello carries the share the session id bound
// for it, and the connection carries data. With a wrong password the retry is not bound and the
// genuine handshake completes; a TLS 1.2 hint binds no retry share and says so.
TEST(RestlsInterop, HelloRetryRequestIsBound) {
  struct Case {
    std::string group, fingerprint, password, hint, error;
  };
  // An empty error means the case must succeed. Each group has to be one whose share the first
  // hello lacks, or the site would not ask for a retry. 0x0017 in the last message is P-256.
  const Case cases[] = {
      {"P-256", "", "secret", "tls13", ""},
      {"P-384", "", "secret", "tls13", ""},
      {"P-521", "firefox", "secret", "tls13", ""},
      {"P-256", "", "wrong", "tls13", "restls: the server did not prove the password"},
      {"P-256", "", "secret", "tls12",
       "restls: the site asked to retry with group 0x0017, which the session id does not bind"}};
  veyra::testing::Echo echo;
  const auto payload = Payload(1 << 20);
  for (const auto& c : cases) {
    shadowtls::testing::SServer h({"-tls1_3", "-groups", c.group});
    NEED(h);
    rt::ServerCfg cfg{"secret", h.port, veyra::testing::BoundPort(echo.tcp)};
    auto client = *NewClientConfig("localhost", c.password, c.hint, "", c.fingerprint);
    client.roots = TestRoots();
    auto r = RunOnce(cfg, client, payload);
    const std::string what = c.group + " " + c.fingerprint + " " + c.password + " " + c.hint;
    // Guards the test itself: without a retry the remaining checks would say nothing about the
    // binding.
    EXPECT_TRUE(cfg.retried) << what;
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().Message(), c.error) << what;
      // Both failures end with the flag unset, whether the second hello's tag does not match or no
      // second hello comes, and the data server is not dialled.
      EXPECT_FALSE(cfg.retryBound) << what;
      EXPECT_EQ(cfg.dataDials, 0) << what;
      continue;
    }
    ASSERT_TRUE(r) << what << ": " << r.error().Message();
    EXPECT_TRUE(*r == payload) << what;
    EXPECT_TRUE(cfg.retryBound) << what;
    EXPECT_EQ(cfg.dataDials, 1) << what;
  }
}

// A wrong password: the site's own handshake completes, the client fails and sends no proxy byte.
TEST(RestlsInterop, WrongPasswordGetsTheGenuineHandshake) {
  veyra::testing::Echo echo;
  for (std::string v : {"tls13", "tls12"}) {
    shadowtls::testing::SServer h({v == "tls13" ? "-tls1_3" : "-tls1_2"});
    NEED(h);
    rt::ServerCfg cfg{"secret", h.port, veyra::testing::BoundPort(echo.tcp)};
    auto client = *NewClientConfig("localhost", "wrong", v, "", "");
    client.roots = TestRoots();
    auto r = RunOnce(cfg, client, "proxy bytes");
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().Message(), "restls: the server did not prove the password") << v;
    // The session id was made with another password, so the relay's comparison fails and it stays
    // a plain relay to the site.
    EXPECT_FALSE(cfg.authenticated) << v;
    EXPECT_EQ(cfg.dataDials, 0) << v;
    // The client's own Finished is not counted, but any record after it would be, so zero means
    // the client closed without sending anything more.
    EXPECT_EQ(cfg.relayedData, 0) << v;
  }
}

}  // namespace
}  // namespace veyra::transport::restls
