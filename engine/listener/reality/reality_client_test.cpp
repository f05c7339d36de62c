// The engine's REALITY client (component/tls) against this server, and against nginx as the
// real site when it is not recognised.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <regex>
#include <thread>

#include "engine/common/net/pipe.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/tls/reality.h"
#include "engine/listener/http/test_support.h"
#include "engine/listener/inner/inner.h"
#include "engine/listener/reality/conn.h"
#include "engine/listener/reality/reality.h"
#include "engine/ntp/clock.h"
#include "tests/support/ci.h"
#include "tests/support/nginx.h"

namespace veyra::listener::reality {
namespace {

namespace asio = boost::asio;
namespace ctls = component::tls;
using tls13::Bytes;

// Unpadded output, the form Build expects for the private key. Old bits stay in acc but the mask
// drops them. 32 bytes give 42 full groups and 4 spare bits, 43 characters in all.
std::string Base64URL(const Bytes& b) {
  const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto c : b) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) out += abc[(acc >> (bits -= 6)) & 63];
  }
  // The spare bits move to the top of the last group: 4 bits are shifted left by 2.
  if (bits) out += abc[(acc << (6 - bits)) & 63];
  return out;
}

// A fixed key with bytes 9, 14, 19 up to 164. X25519 clamps its scalar, so any 32 bytes will do.
const Bytes kPrivate = [] {
  Bytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(9 + i * 5);
  return k;
}();
// Must stay equal to the hex id that StartServer configures.
constexpr std::array<std::uint8_t, 8> kShortID = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// The public key is derived from kPrivate, so client and server match by construction. With
// goodShortID false the last byte turns from 0xef to 0xee, an id the server does not list.
ctls::RealityConfig ClientReality(bool goodShortID = true) {
  ctls::RealityConfig r;
  auto pub = *tls13::X25519Public(kPrivate);
  std::copy(pub.begin(), pub.end(), r.PublicKey.begin());
  r.ShortID = kShortID;
  if (!goodShortID) r.ShortID[7] ^= 1;
  return r;
}

// Blocks until connected, and throws if that fails.
constant::StreamPtr Connect(std::uint16_t port) {
  asio::ip::tcp::socket s(asio::make_strand(runtime::DefaultExecutor()));
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return std::make_unique<net::TcpConn>(std::move(s));
}

// Runs a REALITY listener on a loopback port and echoes whatever its Accept hands out. Tests call
// StartServer themselves, because the place that unrecognised clients are sent to differs between
// them.
class RealityClientTest : public ::testing::Test {
 protected:
  void StartServer(std::uint16_t destPort) {
    // The tunnel sends dialled connections to destPort. It is registered before the listener
    // starts, since a forwarded client is dialled through inner::HandleTcp.
    tunnel_.redirect = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), destPort);
    inner::New(&tunnel_);
    SetClock([] { return ntp::Now(); });
    Config c;
    c.Dest = "127.0.0.1:" + std::to_string(destPort);
    c.PrivateKey = Base64URL(kPrivate);
    c.ShortID = {"0123456789abcdef"};
    c.ServerNames = {"localhost"};
    // In microseconds: the client's clock may be off by 60 seconds.
    c.MaxTimeDifference = 60'000'000;
    auto b = Build(c);
    ASSERT_TRUE(b) << b.error().Message();
    builder_ = *b;
    auto l = adapter::inbound::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = builder_->NewListener(*l);
    // The listener was bound to port 0, so the port the system chose is read back.
    port_ = static_cast<std::uint16_t>(listener_->Addr()->AddrPort()->port());
    runtime::Spawn(listener_->GetExecutor(), AcceptLoop(), "test accept");
  }
  void TearDown() override {
    // Still null when a test was skipped before StartServer.
    if (listener_) listener_->Close();
    inner::New(nullptr);
    SetClock(nullptr);
  }
  constant::Task<void> AcceptLoop() {
    for (;;) {
      auto c = co_await listener_->Accept();
      // Closing the listener in TearDown makes Accept fail, which ends this loop.
      if (!c) co_return;
      // The suite is stored before the echo task starts, so a client that has its echo back can
      // rely on suite_ being set.
      if (auto* r = dynamic_cast<RealityConn*>((*c)->Upstream())) suite_.store(r->CipherSuite());
      auto ex = (*c)->GetExecutor();
      runtime::Spawn(ex, Echo(std::move(*c)), "test echo");
    }
  }
  static constant::Task<void> Echo(constant::StreamPtr c) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n || !co_await c->Write(std::span(buf).first(*n))) break;
    }
    c->Close();
  }

  listener::testing::FakeTunnel tunnel_;
  std::shared_ptr<const Builder> builder_;
  adapter::inbound::TcpListenerPtr listener_;
  std::uint16_t port_ = 0;
  // Atomic because the accept loop writes it while the test thread reads it.
  std::atomic<std::uint16_t> suite_{0};
};

// Sends `total` bytes while reading the echo back; true when every byte came back in order.
constant::Task<Result<bool>> EchoBothWays(ctls::UConn& c, std::size_t total) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The value depends on the position, so lost or swapped data shows. Offset 7 gives 217 + 1 =
  // 218, and offset 9 gives 279 + 1 = 280, cut to 24.
  auto pattern = [](std::size_t i) { return static_cast<std::byte>((i * 31 + i / 7) & 0xff); };
  // Both lambdas take their data as parameters, which are kept in the coroutine frame, and capture
  // nothing.
  auto writer = [](ctls::UConn& c, std::size_t total, auto pattern) -> constant::Task<bool> {
    std::vector<std::byte> chunk(100000);
    // 6 MiB is 62 chunks of 100,000 bytes and a last one of 91,456.
    for (std::size_t off = 0; off < total;) {
      auto n = std::min(chunk.size(), total - off);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(off + i);
      if (!co_await c.Write(std::span(chunk).first(n))) co_return false;
      off += n;
    }
    co_return true;
  };
  auto reader = [](ctls::UConn& c, std::size_t total, auto pattern) -> constant::Task<bool> {
    std::vector<std::byte> buf(65536);
    for (std::size_t got = 0; got < total;) {
      auto n = co_await c.Read(buf);
      if (!n) co_return false;
      // Reads may end anywhere, so the expected value is taken from the running offset and not
      // from the start of a chunk.
      for (std::size_t i = 0; i < *n; ++i)
        if (buf[i] != pattern(got + i)) co_return false;
      got += *n;
    }
    co_return true;
  };
  auto w = writer(c, total, pattern);
  auto r = reader(c, total, pattern);
  // Both directions have to run together: the server echoes before it reads on, so a client that
  // wrote everything first could stall on full buffers.
  auto [wo, ro] = co_await (std::move(w) && std::move(r));
  co_return wo&& ro;
}

TEST_F(RealityClientTest, EachSuiteSixMiBBothWays) {
  // No client should be passed on here, so nothing needs to listen on port 1.
  StartServer(1);
  const std::uint16_t suites[] = {tls13::kAes128GcmSha256, tls13::kAes256GcmSha384,
                                  tls13::kChacha20Poly1305Sha256};
  for (auto suite : suites) {
    auto tmpl = ctls::TemplateOf(*ctls::GetFingerprint("chrome"));
    // With a single real suite on offer beside GREASE, the server has no other to choose.
    tmpl.suites = {ctls::kGrease, suite};
    auto conn = Connect(port_);
    auto ex = conn->GetExecutor();
    ctls::ClientConfig cfg;
    cfg.serverName = "localhost";
    auto run = [](constant::StreamPtr conn, ctls::HelloTemplate tmpl,
                  ctls::ClientConfig cfg) -> constant::Task<Result<bool>> {
      auto ctx = context::Context::Background();
      auto reality = ClientReality();
      auto u = co_await ctls::RealityHandshake(ctx, std::move(conn), std::move(tmpl), "Chrome", cfg,
                                               reality);
      if (!u) co_return Unexpected(u.error());
      auto ok = co_await EchoBothWays(**u, 6 << 20);
      (*u)->Close();
      co_return ok;
    };
    auto r = runtime::RunSync(run(std::move(conn), std::move(tmpl), cfg), ex);
    // The relayed count in the message tells a failed handshake from a client that was sent on to
    // Dest.
    ASSERT_TRUE(r) << r.error().Message() << " relayed:" << tunnel_.WaitTCP(0).size();
    EXPECT_TRUE(*r) << suite;
    EXPECT_EQ(suite_.load(), suite);
  }
}

// The hello as sent, read off a pipe; the session id opens to 1 8 2, time, short id.
TEST(RealityClientHello, SealedSessionIDOpens) {
  auto [a, b] = net::Pipe(asio::make_strand(runtime::DefaultExecutor()));
  auto ex = b->GetExecutor();
  auto capture = [](constant::StreamPtr b) -> constant::Task<Bytes> {
    Bytes in;
    std::vector<std::byte> buf(8192);
    for (;;) {
      auto scan = ScanClientHello(in);
      // Closing the pipe makes the client's handshake fail instead of waiting for an answer, so
      // its thread can be joined.
      if (scan.status == HelloScan::kComplete) {
        b->Close();
        co_return scan.message;
      }
      auto n = co_await b->Read(buf);
      if (!n) co_return Bytes{};
      auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
      in.insert(in.end(), p, p + *n);
    }
  };
  auto dial = [](constant::StreamPtr a) -> constant::Task<Result<std::unique_ptr<ctls::UConn>>> {
    auto ctx = context::Context::Background();
    ctls::ClientConfig cfg;
    cfg.serverName = "localhost";
    auto reality = ClientReality();
    auto r = co_await ctls::GetRealityConn(ctx, std::move(a), "firefox", cfg, reality);
    co_return r;
  };
  // The client runs on a thread of its own because RunSync blocks and the hello must be read
  // meanwhile. Its result is ignored.
  std::thread t(
      [&, a = std::move(a)]() mutable { (void)runtime::RunSync(dial(std::move(a)), ex); });
  auto before =
      std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
  auto msg = runtime::RunSync(capture(std::move(b)), ex);
  // Joined before the first ASSERT: an early return with a joinable thread would terminate the
  // process.
  t.join();
  auto ch = ParseClientHello(msg);
  ASSERT_TRUE(ch);
  // 4 bytes of handshake header, 2 of version, 32 of random and 1 of session id length make 39.
  ASSERT_EQ(ch->sessionIDOffset, 39u);
  tls13::ByteView x25519;
  for (const auto& [g, k] : ch->keyShares)
    if (g == 0x001d) x25519 = k;
  // The server's private key and the client's share give the secret that the client reached with
  // its own key and the server's public one.
  auto shared = *tls13::X25519(kPrivate, x25519);
  // The random is used twice: its first 20 bytes are the salt, its last 12 the nonce for opening.
  auto prk = tls13::HkdfExtract(EVP_sha256(), ch->random.first(20), shared);
  static constexpr std::uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  auto key = tls13::HkdfExpand(EVP_sha256(), prk, kInfo, 32);
  // The client sealed the id over a hello whose session id was still zero, so those 32 bytes are
  // cleared again before they serve as associated data.
  Bytes aad = ch->raw;
  std::fill_n(aad.begin() + 39, 32, 0);
  auto plain = tls13::AesGcmOpen(key, ch->random.subspan(20, 12), ch->sessionID, aad);
  ASSERT_TRUE(plain);
  // The 32-byte session id is 16 bytes of content and a 16-byte GCM tag.
  ASSERT_EQ(plain->size(), 16u);
  EXPECT_EQ((*plain)[0], 1);
  EXPECT_EQ((*plain)[1], 8);
  EXPECT_EQ((*plain)[2], 2);
  EXPECT_EQ((*plain)[3], 0);
  // Seconds in big-endian order; the top byte is widened first so that the shift by 24 cannot
  // reach a sign bit.
  std::int64_t t32 =
      std::int64_t{(*plain)[4]} << 24 | (*plain)[5] << 16 | (*plain)[6] << 8 | (*plain)[7];
  EXPECT_LE(std::abs(t32 - before), 2);
  EXPECT_TRUE(std::equal(kShortID.begin(), kShortID.end(), plain->begin() + 8));
}

TEST(RealityClientHello, NoX25519ShareAfterFourTries) {
  auto [a, b] = net::Pipe(asio::make_strand(runtime::DefaultExecutor()));
  auto ex = a->GetExecutor();
  auto dial = [](constant::StreamPtr a) -> constant::Task<Result<std::unique_ptr<ctls::UConn>>> {
    auto ctx = context::Context::Background();
    ctls::ClientConfig cfg;
    cfg.serverName = "localhost";
    auto reality = ClientReality();
    auto r = co_await ctls::GetRealityConn(ctx, std::move(a), "android", cfg, reality);
    co_return r;
  };
  auto r = runtime::RunSync(dial(std::move(a)), ex);
  ASSERT_FALSE(r);
  // The attempt ends with an error on the client's own side: nothing reads or answers at the other
  // end of the pipe.
  EXPECT_EQ(r.error().Message(), "nil ecdheKey");
  auto unknown = [](constant::StreamPtr a) -> constant::Task<Result<std::unique_ptr<ctls::UConn>>> {
    auto ctx = context::Context::Background();
    ctls::ClientConfig cfg;
    auto reality = ClientReality();
    auto r = co_await ctls::GetRealityConn(ctx, std::move(a), "none", cfg, reality);
    co_return r;
  };
  auto [c, d] = net::Pipe(asio::make_strand(runtime::DefaultExecutor()));
  EXPECT_FALSE(runtime::RunSync(unknown(std::move(c)), ex));
}

// Not recognised (wrong short id): the server relays to nginx, the client sees nginx's valid
// certificate, fails, and its decoy GET reaches nginx.
TEST_F(RealityClientTest, UnrecognisedGoesToNginxDecoy) {
  veyra::testing::Nginx nginx;
  auto port = veyra::testing::FreePort();
  std::string why;
  bool up = nginx.Start(
      "log_format cookie '$request_method $request_uri $http_cookie $http_user_agent';\n"
      "server { listen 127.0.0.1:" +
          std::to_string(port) +
          " ssl http2;\n"
          " ssl_certificate $DIR/cert.pem; ssl_certificate_key $DIR/key.pem;\n"
          " ssl_protocols TLSv1.3;\n"
          " access_log $DIR/access.log cookie;\n"
          " location / { return 200 'site'; } }",
      {{"127.0.0.1", port}}, why);
  // A missing nginx is a failure in CI but only a skip elsewhere.
  if (!up) {
    if (veyra::testing::InCI()) FAIL() << "nginx cannot start: " << why;
    GTEST_SKIP() << "nginx cannot start: " << why;
  }
  // Started after nginx, whose port it needs as the destination.
  StartServer(port);
  auto dial = [](std::uint16_t p) -> Result<std::unique_ptr<ctls::UConn>> {
    auto conn = Connect(p);
    auto ex = conn->GetExecutor();
    auto run = [](constant::StreamPtr c) -> constant::Task<Result<std::unique_ptr<ctls::UConn>>> {
      auto ctx = context::Context::Background();
      ctls::ClientConfig cfg;
      cfg.serverName = "localhost";
      // The wrong short id makes the server relay, so the TLS peer this client meets is nginx.
      auto reality = ClientReality(false);
      auto r = co_await ctls::GetRealityConn(ctx, std::move(c), "chrome", cfg, reality);
      co_return r;
    };
    return runtime::RunSync(run(std::move(conn)), ex);
  };

  // Untrusted site: the handshake fails and no request is made.
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  auto untrusted = dial(port_);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("tls: failed to verify certificate"),
            std::string::npos)
      << untrusted.error().Message();

  ::setenv("SSL_CERT_FILE", nginx.CertFile().c_str(), 1);
  auto r = dial(port_);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "REALITY authentication failed");
  std::string log;
  // Waits at most 250 times 20 ms, 5 seconds.
  for (int i = 0; i < 250 && log.empty(); ++i) {
    // nginx is another process: its log cannot be awaited.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = nginx.Read("access.log");
  }
  std::smatch m;
  // The pattern spans the whole log, so it also shows that the untrusted attempt before it left no
  // request.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("^GET / padding=(0+) Chrome\n$"))) << log;
  EXPECT_GE(m[1].length(), 30);
  EXPECT_LE(m[1].length(), 61);
}

}  // namespace
}  // namespace veyra::listener::reality
