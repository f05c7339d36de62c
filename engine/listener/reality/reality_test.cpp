/*
 * Tests the server side from its parts up to whole connections. The first tests call Build, the
 * hello scanner and Authenticate directly, with hand-made bytes where libssl would not send them.
 * The RealityServer fixture then runs a listener on loopback with a fixed clock, a Dest server
 * that records what reaches it, and a tunnel that redirects every dial there. Accepted connections
 * are echoed, or read and written at once when duplex_ is set. A test can therefore tell the two
 * routes apart: accepted_ counts authenticated clients, and Dest's record holds what was passed
 * through.
 */
#include "engine/listener/reality/reality.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engine/common/runtime/sync.h"
#include "engine/common/tls13/hello.h"
#include "engine/common/tls13/tls13.h"
#include "engine/listener/http/server.h"
#include "engine/listener/http/test_support.h"
#include "engine/listener/inner/inner.h"
#include "engine/listener/reality/auth.h"
#include "engine/listener/reality/conn.h"
#include "engine/listener/reality/test_client.h"

namespace veyra::listener::reality {
namespace {

namespace asio = boost::asio;
using tls13::Bytes;
using Clock = std::chrono::system_clock;
using namespace testclient;

// The two flags produce the padded and standard-alphabet form that Build must refuse. 32 bytes
// give 43 characters, so padding adds one '='.
std::string Base64URL(const Bytes& b, bool pad = false, bool standard = false) {
  const char* abc = standard ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto c : b) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) out += abc[(acc >> (bits -= 6)) & 63];
  }
  if (bits) out += abc[(acc << (6 - bits)) & 63];
  while (pad && out.size() % 4) out += '=';
  return out;
}

// The repeated server name and the empty and short ids are deliberate: Settings checks how Build
// folds and fills them.
Config BaseConfig() {
  Config c;
  c.Dest = "dest.test:443";
  c.PrivateKey = Base64URL(Key(32, 1));
  c.ShortID = {"0123456789abcdef", "", "0a"};
  c.ServerNames = {"www.example.com", "cdn.example.com", "www.example.com"};
  c.MaxTimeDifference = 60'000'000;
  c.Proxy = "GROUP";
  return c;
}

TEST(RealityBuild, Settings) {
  auto b = Build(BaseConfig());
  ASSERT_TRUE(b) << b.error().Message();
  const auto& s = (*b)->Server();
  EXPECT_EQ(s.dest, "dest.test:443");
  EXPECT_EQ(s.serverNames, (std::set<std::string>{"cdn.example.com", "www.example.com"}));
  EXPECT_EQ(Bytes(s.privateKey.begin(), s.privateKey.end()), Key(32, 1));
  EXPECT_EQ(s.maxTimeDiff, std::chrono::minutes(1));  // 60,000,000 µs
  EXPECT_FALSE(s.sessionTickets);
  // "" and "00" are both the zero id; "0a" fills from the front.
  std::set<std::array<std::uint8_t, 8>> ids{
      {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, {}, {0x0a, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(s.shortIDs, ids);
  // "00" on its own must give the very same zero id that "" gave above.
  auto c = BaseConfig();
  c.ShortID = {"00"};
  EXPECT_EQ((*Build(c))->Server().shortIDs, (std::set<std::array<std::uint8_t, 8>>{{}}));
}

TEST(RealityBuild, Errors) {
  struct Case {
    const char* name;
    // key and ids replace those of BaseConfig. want is the start of the expected message, and
    // wrapped says whether the error must carry a cause.
    std::string key;
    std::vector<std::string> ids;
    std::string want;
    bool wrapped;
  } cases[] = {
      {"standard base64 with padding",
       Base64URL(Key(32, 1), true, true),
       {},
       "decode private key: illegal base64 data at input byte ",
       true},
      {"31 bytes", Base64URL(Key(31, 1)), {}, "invalid private key", false},
      {"33 bytes", Base64URL(Key(33, 1)), {}, "invalid private key", false},
      {"17 digits",
       Base64URL(Key(32, 1)),
       {"aa", "0123456789abcdef0"},
       "invalid short_id[1]: 0123456789abcdef0",
       false},
      {"odd length",
       Base64URL(Key(32, 1)),
       {"abc"},
       "decode short_id[0] 'abc': odd length hex string",
       true},
      {"not hex",
       Base64URL(Key(32, 1)),
       {"", "zz"},
       "decode short_id[1] 'zz': invalid byte: U+007A 'z'",
       true},
  };
  for (const auto& tc : cases) {
    auto c = BaseConfig();
    c.PrivateKey = tc.key;
    c.ShortID = tc.ids;
    auto b = Build(c);
    ASSERT_FALSE(b) << tc.name;
    // Only the start is compared, since the base64 case leaves the byte offset in its message
    // open.
    EXPECT_EQ(b.error().Message().substr(0, tc.want.size()), tc.want) << tc.name;
    EXPECT_EQ(!b.error().Unwrap().empty(), tc.wrapped) << tc.name;
  }
}

TEST(RealityHello, ScanRejectsAndWaits) {
  // A hello split over two records, then cut short, then followed by junk.
  Bytes msg = {1, 0, 0, 6, 3, 3, 9, 9, 9, 9};
  // The first record holds just the 4-byte message header and the second the body: 5 + 4 + 5 + 6 =
  // 20 bytes, all counted in used.
  Bytes two = {22, 3, 1, 0, 4, 1, 0, 0, 6, 22, 3, 1, 0, 6, 3, 3, 9, 9, 9, 9};
  auto s = ScanClientHello(two);
  EXPECT_EQ(s.status, HelloScan::kComplete);
  EXPECT_EQ(s.message, msg);
  EXPECT_EQ(s.used, two.size());
  // 12 bytes end inside the second record's header, three of its five bytes in.
  EXPECT_EQ(ScanClientHello(tls13::ByteView(two).first(12)).status, HelloScan::kNeedMore);
  // The first byte is no handshake record type, so there is no point in waiting for more.
  EXPECT_EQ(ScanClientHello(Bytes{'G', 'E', 'T', ' ', '/', ' '}).status, HelloScan::kNotHello);
  // 0x4001 is 16,385, one more than the 16,384 bytes a plaintext record may hold.
  EXPECT_EQ(ScanClientHello(Bytes{22, 3, 1, 0x40, 1}).status, HelloScan::kNotHello);  // too long
  // The record holds 6 bytes but the message takes 5, a 4-byte header and one of body. The byte
  // left over is what gets it refused.
  Bytes trailing = {22, 3, 1, 0, 6, 1, 0, 0, 1, 0, 2};  // a second message in the record
  EXPECT_EQ(ScanClientHello(trailing).status, HelloScan::kNotHello);
  // Truncated bodies never read out of bounds.
  EXPECT_FALSE(ParseClientHello(msg));
  // A header that announces an empty body, so even the version field is missing.
  EXPECT_FALSE(ParseClientHello(Bytes{1, 0, 0, 0}));
}

// Accept errors of the wrapped socket come out unchanged; closing ends a pending Accept.
class FailingListener final : public adapter::inbound::TcpListener {
 public:
  constant::Task<Result<constant::StreamPtr>> Accept() override {
    // Just the first call fails. The accept loop then backs off and calls again, and that call
    // stays pending until Close.
    if (calls_++ == 0) co_return Unexpected(Error::New("accept: too many open files"));
    asio::steady_timer t(strand_, std::chrono::seconds(30));
    // Close only sets a flag, so it is polled every 5 ms, with 30 seconds as the limit should
    // nobody close.
    while (!closed.load() && t.expiry() > asio::steady_timer::clock_type::now()) {
      asio::steady_timer tick(strand_, std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Unexpected(Error::New("use of closed listener"));
  }
  void Close() override { closed.store(true); }
  constant::Addr Addr() const override { return nullptr; }
  constant::Executor GetExecutor() override { return strand_; }
  // Public so that the test can see the wrapper's Close reach the inner listener.
  std::atomic<bool> closed{false};

 private:
  constant::Executor strand_ = asio::make_strand(runtime::DefaultExecutor());
  int calls_ = 0;
};

TEST(RealityListener, AcceptErrorsAndClose) {
  auto b = Build(BaseConfig());
  ASSERT_TRUE(b);
  auto inner = std::make_shared<FailingListener>();
  auto l = (*b)->NewListener(inner);
  // Blocks the calling thread until Accept returns, which is why the pending call below runs
  // through std::async.
  auto accept = [&] { return runtime::RunSync(l->Accept(), l->GetExecutor()); };
  auto first = accept();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "accept: too many open files");
  auto pending = std::async(std::launch::async, accept);
  // Close may come before or after the other thread has entered Accept; the result must be an
  // error either way.
  l->Close();
  EXPECT_TRUE(inner->closed.load());
  // Waiting with a limit turns an Accept that never ends into a failed check first.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(pending.get());
}

// A hand-built hello, for the cases libssl will not send (hybrid shares, GREASE, no TLS 1.3).
struct HelloShape {
  // TLS 1.3 and 1.2. Leaving out 0x0304 makes a client the server cannot complete a handshake
  // with.
  std::vector<std::uint16_t> versions = {0x0304, 0x0303};
  // A GREASE value first, then AES-256-GCM before AES-128-GCM, so the test can see that GREASE is
  // skipped and the client's order is followed.
  std::vector<std::uint16_t> suites = {0x1a1a, 0x1302, 0x1301};
  std::vector<std::pair<std::uint16_t, Bytes>> shares;
};

// The same shape and random give the same bytes except for the session id. The caller relies on
// this: it seals over a hello with a zero id and then builds it again with the sealed one. sid
// must be 32 bytes, as its length byte is fixed.
Bytes BuildHello(const HelloShape& h, const Bytes& random, const Bytes& sid) {
  using namespace tls13;
  Bytes body, ext, data;
  PutU16(body, 0x0303);
  PutBytes(body, random);
  PutU8(body, 32);
  PutBytes(body, sid);
  PutU16(body, static_cast<std::uint16_t>(2 * h.suites.size()));
  for (auto v : h.suites) PutU16(body, v);
  // One compression method, the null one, as TLS 1.3 requires.
  PutU8(body, 1);
  PutU8(body, 0);
  std::string_view name = "www.example.com";
  PutU16(ext, 0);
  // Nested lengths: the 15-byte name has 3 bytes in front (type and length), so the list is 18
  // long, and with its own 2-byte length the extension is 20.
  PutU16(ext, static_cast<std::uint16_t>(name.size() + 5));
  PutU16(ext, static_cast<std::uint16_t>(name.size() + 3));
  PutU8(ext, 0);
  PutU16(ext, static_cast<std::uint16_t>(name.size()));
  PutBytes(ext, ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  PutU16(ext, 43);
  // The list of versions has a one-byte length: two versions make 4 bytes of list and 5 of
  // extension.
  PutU16(ext, static_cast<std::uint16_t>(1 + 2 * h.versions.size()));
  PutU8(ext, static_cast<std::uint8_t>(2 * h.versions.size()));
  for (auto v : h.versions) PutU16(ext, v);
  // The shares are gathered first because both lengths in front of them depend on their total
  // size.
  for (const auto& [g, k] : h.shares) {
    PutU16(data, g);
    PutU16(data, static_cast<std::uint16_t>(k.size()));
    PutBytes(data, k);
  }
  PutU16(ext, 51);
  PutU16(ext, static_cast<std::uint16_t>(data.size() + 2));
  PutU16(ext, static_cast<std::uint16_t>(data.size()));
  PutBytes(ext, data);
  PutU16(body, static_cast<std::uint16_t>(ext.size()));
  PutBytes(body, ext);
  Bytes out;
  PutHandshake(out, kClientHello, body);
  return out;
}

TEST(RealityAuth, KeySharesVersionsAndSuites) {
  auto b = Build(BaseConfig());
  ASSERT_TRUE(b);
  // A copy, since the time limit is changed below while the builder's settings are immutable.
  auto cfg = (*b)->Server();
  auto serverPub = *tls13::X25519Public(cfg.privateKey);
  // proofKey makes the sealed session id and otherKey only offers a share, which shows which of
  // the two shares was used for what.
  Bytes random = Key(32, 3), proofKey = Key(32, 40), otherKey = Key(32, 80);
  auto pubOf = [](const Bytes& k) {
    auto p = *tls13::X25519Public(k);
    return Bytes(p.begin(), p.end());
  };
  auto now = Clock::time_point(std::chrono::seconds(1'700'000'000));
  // The session id sealed with the key of `proofKey`, or a flipped bit of it.
  auto sealed = [&](HelloShape h, bool tamper) {
    // The hello with a zero session id is the associated data for the seal.
    auto raw = BuildHello(h, random, Bytes(32, 0));
    // The client's half of the exchange: its private key with the server's public one.
    auto shared = *tls13::X25519(proofKey, serverPub);
    auto key = Hkdf(Bytes(shared.begin(), shared.end()), Bytes(random.begin(), random.begin() + 20),
                    "REALITY");
    // 16 bytes of content and the 16-byte tag fill the 32-byte session id. The time sits in bytes
    // 4 to 7, and the short id from byte 8 is the configured "0a".
    Bytes plain = {1, 8, 1, 0, 0x60, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0, 0, 0};  // 2021
    auto sid = tls13::AesGcmSeal(key, Bytes(random.begin() + 20, random.end()), plain, raw);
    // One flipped bit is enough for the GCM tag not to match.
    if (tamper) sid[5] ^= 1;
    return ParseClientHello(BuildHello(h, random, sid));
  };
  // A hybrid share is the 1,184-byte ML-KEM-768 key followed by the 32-byte X25519 key, 1,216 in
  // all. No handshake runs here, so filler will do for the first part.
  Bytes hybrid(1184, 0x42);
  auto proofPub = pubOf(proofKey);
  hybrid.insert(hybrid.end(), proofPub.begin(), proofPub.end());
  struct Case {
    const char* name;
    HelloShape hello;
    bool tamper;
    bool ok;
    Bytes share;  // the share the handshake is to use
  } cases[] = {
      {"plain X25519 share", {.shares = {{0x001d, proofPub}}}, false, true, proofPub},
      {"proof in the hybrid share, handshake on the plain one",
       {.shares = {{0x11ec, hybrid}, {0x001d, pubOf(otherKey)}}},
       false,
       true,
       pubOf(otherKey)},
      {"hybrid share alone", {.shares = {{0x11ec, hybrid}}}, false, false, {}},
      {"no TLS 1.3", {.versions = {0x0303}, .shares = {{0x001d, proofPub}}}, false, false, {}},
      {"no suite of ours",
       {.suites = {0x1a1a, 0xc02f}, .shares = {{0x001d, proofPub}}},
       false,
       false,
       {}},
      {"tampered session id", {.shares = {{0x001d, proofPub}}}, true, false, {}},
  };
  cfg.maxTimeDiff = {};  // unchecked: the sealed time is years off
  for (auto& tc : cases) {
    auto ch = sealed(tc.hello, tc.tamper);
    ASSERT_TRUE(ch) << tc.name;
    auto a = Authenticate(cfg, *ch, now);
    ASSERT_EQ(a.has_value(), tc.ok) << tc.name;
    if (!a) continue;
    EXPECT_EQ(Bytes(a->share.begin(), a->share.end()), tc.share) << tc.name;
    EXPECT_EQ(a->suite.id, tls13::kAes256GcmSha384) << tc.name;  // first of ours, GREASE skipped
  }
  // With the limit set, the same far-off clock fails.
  cfg.maxTimeDiff = std::chrono::minutes(1);
  // 0x60000000 is 1,610,612,736, about 89 million seconds before now, against a limit of 60.
  EXPECT_FALSE(Authenticate(cfg, *sealed(cases[0].hello, false), now));
}

// A TCP server standing for Dest: records what each connection sent and answers "dest:" once.
class Dest {
 public:
  Dest() : acc_(runtime::DefaultExecutor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    runtime::Spawn(acc_.get_executor(), Accept(), "dest");
  }
  // Closing the acceptor fails the pending accept, which ends that loop.
  ~Dest() {
    boost::system::error_code ec;
    acc_.close(ec);
  }
  asio::ip::tcp::endpoint Endpoint() const { return acc_.local_endpoint(); }
  // Returns what has arrived once there are n bytes or 5 seconds have passed, so the caller still
  // has to compare. With n = 0 it does not wait.
  std::string WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  using tcp = asio::ip::tcp;
  constant::Task<void> Accept() {
    for (;;) {
      tcp::socket s(asio::make_strand(runtime::DefaultExecutor()));
      auto [ec] = co_await acc_.async_accept(s, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ex = s.get_executor();
      runtime::Spawn(ex, Serve(std::move(s)), "dest conn");
    }
  }
  constant::Task<void> Serve(tcp::socket s) {
    net::TcpConn c(std::move(s));
    std::byte buf[4096];
    bool answered = false;
    for (;;) {
      auto n = co_await c.Read(buf);
      if (!n) co_return;
      {
        // The lock ends with this block, before the write is awaited: a mutex must not be held
        // while a coroutine is suspended.
        std::lock_guard lock(mu_);
        got_.append(reinterpret_cast<const char*>(buf), *n);
      }
      cv_.notify_all();
      // The greeting follows the first bytes received, so a client that reads it knows its own
      // data got through.
      if (!answered) {
        answered = true;
        std::string_view hi = "dest:";
        if (!co_await c.Write(std::as_bytes(std::span(hi.data(), hi.size())))) co_return;
      }
    }
  }

  tcp::acceptor acc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
};

// A fixed time lets the tests sit one second to either side of the 60-second limit without
// depending on how fast they run.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));

class RealityServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock and the tunnel are set for the whole process, and TearDown resets both. They are
    // in place before the listener starts, because clients are judged by the one and forwarded
    // through the other.
    SetClock([] { return kNow; });
    tunnel_.redirect = dest_.Endpoint();
    inner::New(&tunnel_);
    auto b = Build(BaseConfig());
    ASSERT_TRUE(b) << b.error().Message();
    builder_ = *b;
    auto pub = tls13::X25519Public(builder_->Server().privateKey);
    // What a client must know beforehand to prove itself, derived here from the configured private
    // key.
    serverPub_.assign(pub->begin(), pub->end());
    auto l = adapter::inbound::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = builder_->NewListener(*l);
    port_ = static_cast<std::uint16_t>(listener_->Addr()->AddrPort()->port());
    runtime::Spawn(listener_->GetExecutor(), AcceptLoop(), "test accept");
  }
  void TearDown() override {
    // Closed first, so that no new client is taken in while the tunnel and clock are reset.
    listener_->Close();
    inner::New(nullptr);
    SetClock(nullptr);
  }

  // Accepted connections are echoed until end of stream, then closed.
  constant::Task<void> AcceptLoop() {
    for (;;) {
      auto c = co_await listener_->Accept();
      if (!c) co_return;
      auto* reality = dynamic_cast<RealityConn*>((*c)->Upstream());
      // Counted before the echo task starts, so a client that has an answer can already see itself
      // counted. Passed-through clients never come this way.
      accepted_.fetch_add(1);
      if (reality) suite_.store(reality->CipherSuite());
      auto ex = (*c)->GetExecutor();
      if (duplex_) {
        runtime::Spawn(ex, Duplex(std::move(*c)), "test duplex");
      } else {
        runtime::Spawn(ex, Echo(std::move(*c)), "test echo");
      }
    }
  }
  static constant::Task<void> Echo(constant::StreamPtr c) {
    std::vector<std::byte> buf(50000);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) {
        // The wrapper's half-close closes the whole connection (with close_notify).
        if (n.error().Is(ErrEOF())) (void)c->CloseWrite();
        break;
      }
      // The whole read is written back before the next one, so a client must read while it sends
      // large data.
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
    c->Close();
  }

  // Sends kPattern while reading, concurrently on the connection's strand; what was read is
  // kept for the test.
  constant::Task<void> Duplex(constant::StreamPtr c) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The two lambdas capture by reference. That works because both are awaited in this frame,
    // which owns the connection until they finish.
    auto& conn = *c;
    auto reader = [&]() -> constant::Task<void> {
      std::vector<std::byte> buf(20000);
      std::string got;
      for (;;) {
        auto n = co_await conn.Read(buf);
        // The reader stops when the client ends its side, so Duplex finishes only after the client
        // has shut down.
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      // Taken after the last await of the reader, and just for handing over the result.
      std::lock_guard lock(mu_);
      duplexGot_ = std::move(got);
    };
    auto writer = [&]() -> constant::Task<void> {
      const auto& p = Pattern();
      // 6 MiB goes out as 62 writes of 100,000 bytes and one of 91,456.
      for (std::size_t off = 0; off < p.size(); off += 100000) {
        auto part =
            std::as_bytes(std::span(p)).subspan(off, std::min<std::size_t>(100000, p.size() - off));
        if (!co_await conn.Write(part)) co_return;
      }
    };
    co_await (reader() && writer());
    c->Close();
    // The flag is set under the lock and after duplexGot_ is filled, so whoever sees it may read
    // the data.
    std::lock_guard lock(mu_);
    duplexDone_ = true;
    cv_.notify_all();
  }
  static const std::string& Pattern() {
    // Built once on first use; the language makes that initialisation thread-safe, which matters
    // as the server task and the test both call this.
    static const std::string p = [] {
      std::string big(6 << 20, '\0');
      std::uint32_t x = 12345;
      // Pseudo-random bytes from bits 16 to 23 of a 32-bit state that wraps by design, so
      // misplaced data does not match by chance.
      for (auto& ch : big) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
      return big;
    }();
    return p;
  }

  ClientOptions Options() {
    ClientOptions o;
    // 59 seconds behind the server, one inside the limit, so every client that uses these options
    // also checks that edge.
    o.time = kNow - std::chrono::seconds(59);
    return o;
  }

  Dest dest_;
  listener::testing::FakeTunnel tunnel_;
  std::shared_ptr<const Builder> builder_;
  adapter::inbound::TcpListenerPtr listener_;
  Bytes serverPub_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<std::uint16_t> suite_{0};
  // Has to be set before a client connects, as the accept loop reads it for each connection.
  bool duplex_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool duplexDone_ = false;
  std::string duplexGot_;
};

TEST_F(RealityServer, AuthenticatedClientEachSuite) {
  struct Case {
    std::string suites;
    std::uint16_t want;
  } cases[] = {
      {"TLS_AES_128_GCM_SHA256", tls13::kAes128GcmSha256},
      {"TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256", tls13::kAes256GcmSha384},
      {"TLS_CHACHA20_POLY1305_SHA256", tls13::kChacha20Poly1305Sha256},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // A fresh client for each suite list; the list with two names expects the first, the client's
    // preference.
    auto o = Options();
    o.suites = tc.suites;
    RealityClient c(serverPub_, o);
    ASSERT_TRUE(c.Connect(port_, c.Hello()));
    ASSERT_TRUE(c.Handshake()) << tc.suites;
    EXPECT_TRUE(c.CertMatched());
    EXPECT_EQ(c.Exchange("hello reality"), "hello reality");
    // Both sides rekey; data still flows both ways.
    c.RequestKeyUpdate();
    EXPECT_EQ(c.Exchange("after key update"), "after key update");
    EXPECT_TRUE(c.Shutdown()) << "close_notify both ways";
    ++n;
    // Exactly one accepted connection for each client so far.
    EXPECT_EQ(accepted_.load(), n);
    EXPECT_EQ(suite_.load(), tc.want);
  }
  // No waiting: at this point Dest must simply have received nothing.
  EXPECT_EQ(dest_.WaitFor(0), "");
}

TEST_F(RealityServer, LargeTransferBothWays) {
  RealityClient c(serverPub_, Options());
  ASSERT_TRUE(c.Connect(port_, c.Hello()));
  ASSERT_TRUE(c.Handshake());
  // Reversed, so the echo cannot be mistaken for the Pattern that Duplex would send.
  std::string big = Pattern();
  std::reverse(big.begin(), big.end());
  auto back = c.Exchange(big);
  EXPECT_EQ(back.size(), big.size());
  // Compared as a bool so that a mismatch does not print 6 MiB of data.
  EXPECT_TRUE(back == big);
  EXPECT_TRUE(c.Shutdown());
}

// Reads and writes in flight together on the server, and a KeyUpdate answer that must wait for
// the write in progress.
TEST_F(RealityServer, ConcurrentReadWriteWithKeyUpdate) {
  duplex_ = true;
  RealityClient c(serverPub_, Options());
  ASSERT_TRUE(c.Connect(port_, c.Hello()));
  ASSERT_TRUE(c.Handshake());
  std::string up(Pattern().size(), 'u');  // as long as what comes back
  // Marks the start of each 4,096-byte block with its number, cut to a byte: offset 8,192 gets 2.
  // Without the marks, swapped blocks of 'u' would look alike.
  for (std::size_t i = 0; i < up.size(); i += 4096) up[i] = static_cast<char>(i >> 12);
  auto down = c.Exchange(up, 1 << 20);
  EXPECT_EQ(down.size(), Pattern().size());
  EXPECT_TRUE(down == Pattern());
  EXPECT_TRUE(c.Shutdown());
  std::unique_lock lock(mu_);
  // The client's shutdown lets the server's reader end, but on another thread, so its result is
  // awaited before duplexGot_ is compared.
  ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return duplexDone_; }));
  EXPECT_EQ(duplexGot_.size(), up.size());
  EXPECT_TRUE(duplexGot_ == up);
}

// A hello trickling in byte by byte still authenticates; a record that fails its tag ends the
// connection.
TEST_F(RealityServer, TricklingHelloThenTamperedRecord) {
  RealityClient c(serverPub_, Options());
  auto hello = c.Hello();
  // Connects without sending, so that the hello can follow in pieces.
  ASSERT_TRUE(c.Connect(port_, ""));
  for (char ch : hello) {
    c.SendRaw(std::string(1, ch));
    std::this_thread::yield();
  }
  ASSERT_TRUE(c.Handshake());
  EXPECT_EQ(c.Exchange("ping"), "ping");
  // An application data record of 0x20 = 32 bytes. The list of characters keeps the zero byte, at
  // which a string literal would be cut. The 32 'x' that follow carry no valid tag.
  std::string bad = {0x17, 0x03, 0x03, 0x00, 0x20};
  bad += std::string(32, 'x');
  c.SendRaw(bad);
  bool closed = false;
  (void)c.ReadRaw(1 << 20, &closed);
  // Whatever the server still sends is discarded; what counts is that the stream ends.
  EXPECT_TRUE(closed);
  EXPECT_EQ(accepted_.load(), 1);
}

TEST_F(RealityServer, UnauthenticatedClientsGoToDest) {
  struct Case {
    const char* name;
    // Each case changes a single option of a client that would otherwise be accepted, so the
    // refusal can only come from that option.
    std::function<void(ClientOptions&)> change;
  } cases[] = {
      {"unknown short id", [](ClientOptions& o) { o.shortID = {1}; }},
      {"clock 61 s behind", [](ClientOptions& o) { o.time = kNow - std::chrono::seconds(61); }},
      {"clock 61 s ahead", [](ClientOptions& o) { o.time = kNow + std::chrono::seconds(61); }},
      {"other server name", [](ClientOptions& o) { o.sni = "other.example.com"; }},
  };
  std::string expected;
  for (const auto& tc : cases) {
    auto o = Options();
    tc.change(o);
    RealityClient c(serverPub_, o);
    auto hello = c.Hello();
    ASSERT_TRUE(c.Connect(port_, ""));
    c.SendRaw(hello);
    // Dest got the hello unchanged and its answer came back.
    EXPECT_EQ(c.ReadRaw(5), "dest:") << tc.name;
    // Dest keeps one record for all connections, so the expectation grows with each case.
    expected += hello;
    EXPECT_EQ(dest_.WaitFor(expected.size()), expected) << tc.name;
  }
  // Plain bytes are not TLS at all.
  RealityClient plain(serverPub_, Options());
  ASSERT_TRUE(plain.Connect(port_, ""));
  // The first byte already rules out TLS, so the bytes are forwarded without waiting for the hello
  // timeout.
  plain.SendRaw("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(plain.ReadRaw(5), "dest:");
  expected += "GET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(dest_.WaitFor(expected.size()), expected);
  EXPECT_EQ(accepted_.load(), 0);
  // Each forwarding left through the named proxy towards Dest.
  auto md = tunnel_.WaitTCP(5);
  // Four cases and the plain request make five dials.
  ASSERT_EQ(md.size(), 5u);
  for (const auto& m : md) {
    EXPECT_EQ(m.SpecialProxy, "GROUP");
    EXPECT_EQ(m.Host, "dest.test");
    EXPECT_EQ(m.DstPort, 443);
  }
}

// Debian's openssl s_client is not a REALITY client: it must complete its handshake with the
// real site behind the port (an openssl s_server standing for Dest) and see that site's
// certificate.
TEST_F(RealityServer, OpensslClientReachesDestsCertificate) {
  // Without the openssl tool the test fails in CI and is skipped elsewhere.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    if (std::getenv("CI")) FAIL() << "openssl is not installed";
    GTEST_SKIP() << "openssl is not installed";
  }
  auto dir =
      std::filesystem::temp_directory_path() / ("reality_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto d = dir.string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                         "-subj /CN=dest.test -days 1 -keyout " +
                         d + "/k.pem -out " + d + "/c.pem >/dev/null 2>&1")
                            .c_str()),
            0);
  // A free port for s_server, which cannot report one it was given by the system.
  std::uint16_t destPort;
  {
    // Port 0 makes the system pick a free port. The acceptor closes at the end of this block so
    // that s_server can bind the same number.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    destPort = a.local_endpoint().port();
  }
  auto pidFile = d + "/pid";
  // Started in the background so that system() returns at once; the shell writes the process id to
  // a file for the kill below.
  ASSERT_EQ(std::system(("openssl s_server -accept 127.0.0.1:" + std::to_string(destPort) +
                         " -cert " + d + "/c.pem -key " + d +
                         "/k.pem -quiet "
                         "</dev/null >/dev/null 2>&1 & echo $! > " +
                         pidFile)
                            .c_str()),
            0);
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  // Replaces the fixture's own Dest before any client connects.
  tunnel_.redirect = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), destPort);
  std::string out;
  // Retried until s_server listens (it cannot tell when it does).
  for (int attempt = 0; attempt < 50 && out.find("CN = dest.test") == std::string::npos;
       ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The empty stdin ends s_client once it has connected, and timeout stops one that hangs.
    auto cmd = "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
               " -servername www.example.com </dev/null 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Cleared for each attempt, so the checks below see the output of the last one only.
    out.clear();
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  // pid stays 0 if the file could not be read, and kill(0) would signal the test's own process
  // group.
  if (pid > 0) ::kill(pid, SIGTERM);
  std::filesystem::remove_all(dir);
  // The subject is that of the certificate made above, so the handshake was completed by the site
  // and not by this server.
  EXPECT_NE(out.find("subject=CN = dest.test"), std::string::npos) << out;
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
  EXPECT_EQ(accepted_.load(), 0);
}

// The local proxy listeners take the same settings: an authenticated client is served by the
// HTTP inbound inside the REALITY connection.
TEST_F(RealityServer, HttpInboundBehindReality) {
  // A setting for the whole process: all addresses are let in here, and it is emptied again at the
  // end for the tests that follow.
  adapter::inbound::SetAllowedIPs(
      {*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")});
  auth::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  // The same config as the fixture's builder, so serverPub_ fits this listener as well.
  cfg.RealityConfig = BaseConfig();
  auto l = http::NewWithConfig(cfg, &tunnel_, {});
  ASSERT_TRUE(l) << l.error().Message();
  auto addr = (*l)->Address();
  {
    RealityClient c(serverPub_, Options());
    // The port is what follows the last colon, which also holds for an IPv6 address.
    ASSERT_TRUE(c.Connect(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))),
                          c.Hello()));
    ASSERT_TRUE(c.Handshake());
    EXPECT_TRUE(c.CertMatched());
    EXPECT_EQ(c.Exchange("CONNECT a.b:443 HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 Connection established\r\n\r\n");
    // The request reached the tunnel as an ordinary HTTP CONNECT, with target and inbound name
    // filled in as they would be without REALITY.
    auto md = tunnel_.WaitTCP(1);
    ASSERT_EQ(md.size(), 1u);
    EXPECT_EQ(md[0].Type, constant::Type::HTTPS);
    EXPECT_EQ(md[0].Host, "a.b");
    EXPECT_EQ(md[0].InName, "DEFAULT-HTTP");
  }
  // The client left: the tunnelled stream ends before the fixture (its Dest) goes.
  EXPECT_TRUE(tunnel_.WaitActive(0));
  adapter::inbound::SetAllowedIPs({});
}

}  // namespace
}  // namespace veyra::listener::reality
