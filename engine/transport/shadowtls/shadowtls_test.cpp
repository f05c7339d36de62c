#include "engine/transport/shadowtls/shadowtls.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/shadowtls/frame.h"
#include "tests/support/ci.h"
#include "tests/support/echo.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace veyra::transport::shadowtls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using constant::StreamPtr;
using constant::Task;
using namespace asio::experimental::awaitable_operators;

std::string Hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

TEST(ShadowTLS, XorKeyAndAlert) {
  std::array<std::uint8_t, 32> sr;
  for (int i = 0; i < 32; ++i) sr[i] = std::uint8_t(i);
  EXPECT_EQ(Hex(XorKey("password", sr)),
            "42606437958651deead38763429bc6b073698f2ca029f0d29f06e68b29531ca9");
  EXPECT_EQ(Hex(kBadRecordMacAlert), "15030300020214");
}

// Frames chain: each verifies once, in order, and only under the sender's key.
TEST(ShadowTLS, FramesChainAndRejectTampering) {
  Hmac tx("pw"), rx("pw"), other("px");
  auto bodyOf = [](const Bytes& f) { return ByteView(f).subspan(kHeaderLen); };
  auto f1 = SealFrame(tx, std::vector<std::uint8_t>{1, 2, 3});
  auto f2 = SealFrame(tx, std::vector<std::uint8_t>{4});
  EXPECT_EQ(Hex(ByteView(f1).first(5)), "1703030007");
  EXPECT_FALSE(OpenFrame(other, bodyOf(f1)));
  EXPECT_FALSE(OpenFrame(rx, bodyOf(f2)));  // out of order
  auto bad = f1;
  bad.back() ^= 1;
  EXPECT_FALSE(OpenFrame(rx, bodyOf(bad)));
  EXPECT_TRUE(OpenFrame(rx, bodyOf(f1)));
  EXPECT_FALSE(OpenFrame(rx, bodyOf(f1)));  // replay
  EXPECT_TRUE(OpenFrame(rx, bodyOf(f2)));
}

// ---- an in-test ShadowTLS server in front of openssl s_server (handshake) and an echo ----

struct Pki {
  fs::path dir = fs::temp_directory_path() / ("veyra-stls-" + std::to_string(getpid()));
  bool ok = false;
  Pki() {
    fs::create_directories(dir);
    ok = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                      Path("key.pem") + " -out " + Path("cert.pem") + " >/dev/null 2>&1")
                         .c_str()) == 0;
  }
  ~Pki() { fs::remove_all(dir); }
  std::string Path(const std::string& n) const { return (dir / n).string(); }
};
const Pki& TestPki() {
  static Pki p;
  return p;
}

struct SServer {
  std::uint16_t port = testing::FreePort();
  std::unique_ptr<testing::Peer> peer;
  explicit SServer(std::vector<std::string> extra) {
    auto& pki = TestPki();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-cert",
                                     pki.Path("cert.pem"), "-key", pki.Path("key.pem"), "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer = std::make_unique<testing::Peer>(argv, pki.Path("s_server.log"));
  }
  bool Up() { return TestPki().ok && peer->WaitListening(port); }
};

Task<Result<StreamPtr>> Dial(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected(Error::New(ec.message()));
  co_return StreamPtr(std::make_unique<net::TcpConn>(std::move(s)));
}

Task<void> Pipe(constant::Stream& from, constant::Stream& to) {
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = co_await from.Read(buf);
    if (!n || !co_await to.Write(std::span(buf).first(*n))) break;
  }
  to.Close();
  from.Close();
}

Task<void> Write(constant::Stream& s, ByteView b) { co_await s.Write(std::as_bytes(b)); }

struct ServerCfg {
  int version;
  std::string password;
  std::uint16_t handshakePort, dataPort;
  int dataDials = 0;
};

// Relays records until the sender's Finished (the handshake record after its CCS): TLS 1.2.
Task<void> CopyHandshake(constant::Stream& from, constant::Stream& to) {
  bool ccs = false;
  for (;;) {
    auto r = co_await ReadRecord(from);
    if (!r) co_return;
    co_await Write(to, *r);
    if ((*r)[0] == kChangeCipherSpec) ccs = true;
    else if (ccs && (*r)[0] == kHandshake) co_return;
  }
}

Task<void> ServeV1(StreamPtr c, StreamPtr h, ServerCfg& cfg) {
  co_await (CopyHandshake(*c, *h) && CopyHandshake(*h, *c));
  h->Close();
  auto d = co_await Dial(cfg.dataPort);
  if (!d) co_return;
  ++cfg.dataDials;
  co_await (Pipe(*c, **d) && Pipe(**d, *c));
}

// After the switch: ApplicationData records (v2) or tagged frames (v3) from the client to D.
Task<void> FramesToData(constant::Stream& c, constant::Stream& d, std::optional<Hmac>* mac) {
  for (;;) {
    auto r = co_await ReadRecord(c);
    if (!r || (*r)[0] != kApplicationData) break;
    auto body = ByteView(*r).subspan(kHeaderLen);
    if (mac) {
      if (!OpenFrame(**mac, body)) {
        co_await Write(c, kBadRecordMacAlert);
        break;
      }
      body = body.subspan(kTagV3);
    }
    if (!co_await d.Write(std::as_bytes(body))) break;
  }
  c.Close();
  d.Close();
}

Task<void> DataToFrames(constant::Stream& d, constant::Stream& c, std::optional<Hmac>* mac) {
  std::array<std::uint8_t, kMaxFrameData> buf;
  for (;;) {
    auto n = co_await d.Read(std::as_writable_bytes(std::span(buf)));
    if (!n) break;
    Bytes f;
    if (mac) {
      f = SealFrame(**mac, ByteView(buf).first(*n));
    } else {
      f = {kApplicationData, 3, 3, std::uint8_t(*n >> 8), std::uint8_t(*n)};
      f.insert(f.end(), buf.begin(), buf.begin() + *n);
    }
    if (!co_await c.Write(std::as_bytes(std::span(f)))) break;
  }
  c.Close();
  d.Close();
}

Task<void> ServeTagged(StreamPtr c, StreamPtr h, ServerCfg& cfg) {
  Hmac challenge(cfg.password);  // v2
  std::optional<Hmac> hSR, hSRC, hSRS;
  std::array<std::uint8_t, 32> key{};
  if (cfg.version == 3) {
    auto hello = co_await ReadRecord(*c);
    if (!hello) co_return;
    auto& rec = *hello;
    bool valid = rec.size() >= 76 && rec[0] == kHandshake && rec[5] == 1 && rec[43] == 32;
    if (valid) {
      Bytes msg(rec.begin() + kHeaderLen, rec.end());
      std::fill(msg.begin() + 39 + 28, msg.begin() + 39 + 32, 0);
      auto tag = SessionIDTag(cfg.password, msg);
      valid = CRYPTO_memcmp(tag.data(), rec.data() + 44 + 28, 4) == 0;
    }
    co_await Write(*h, rec);
    if (!valid) {  // a probe: the real site answers
      co_await (Pipe(*c, *h) && Pipe(*h, *c));
      co_return;
    }
    auto sh = co_await ReadRecord(*h);
    if (!sh || sh->size() < 43) co_return;
    auto sr = ByteView(*sh).subspan(11, 32);
    key = XorKey(cfg.password, sr);
    Hmac base(cfg.password);
    base.Update(sr);
    hSR = hSRC = hSRS = base;
    static const std::uint8_t kC = 'C', kS = 'S';
    hSRC->Update(ByteView(&kC, 1));
    hSRS->Update(ByteView(&kS, 1));
    co_await Write(*c, *sh);
  }
  bool switched = false;
  Bytes first;
  auto hToC = [](constant::Stream& h, constant::Stream& c, ServerCfg& cfg, bool& switched,
                 Hmac& challenge, std::optional<Hmac>& hSR,
                 std::array<std::uint8_t, 32>& key) -> Task<void> {
    for (;;) {
      auto r = co_await ReadRecord(h);
      if (!r || switched) co_return;
      if (cfg.version == 2) {
        challenge.Update(*r);
      } else if ((*r)[0] == kApplicationData) {
        Bytes body(r->begin() + kHeaderLen, r->end());
        XorWith(body, key);
        hSR->Update(body);
        auto d = hSR->Digest();
        std::size_t len = body.size() + kTagV3;
        Bytes out{kApplicationData, 3, 3, std::uint8_t(len >> 8), std::uint8_t(len)};
        out.insert(out.end(), d.begin(), d.begin() + kTagV3);
        out.insert(out.end(), body.begin(), body.end());
        *r = std::move(out);
      }
      co_await Write(c, *r);
    }
  };
  auto cToH = [](constant::Stream& c, constant::Stream& h, ServerCfg& cfg, bool& switched,
                 Bytes& first, Hmac& challenge, std::optional<Hmac>& hSRC) -> Task<void> {
    for (int inspected = 0;;) {
      auto r = co_await ReadRecord(c);
      if (!r) break;
      auto body = ByteView(*r).subspan(kHeaderLen);
      if ((*r)[0] == kApplicationData) {
        if (cfg.version == 2 && inspected++ < 16 && body.size() >= kTagV2) {
          auto d = challenge.Digest();
          if (CRYPTO_memcmp(d.data(), body.data(), kTagV2) == 0) {
            switched = true;
            first.assign(body.begin() + kTagV2, body.end());
            break;
          }
        }
        if (cfg.version == 3 && OpenFrame(*hSRC, body)) {
          switched = true;
          first.assign(body.begin() + kTagV3, body.end());
          break;
        }
      }
      co_await Write(h, *r);
    }
    h.Close();
  };
  co_await (hToC(*h, *c, cfg, switched, challenge, hSR, key) &&
            cToH(*c, *h, cfg, switched, first, challenge, hSRC));
  if (!switched) co_return;
  auto d = co_await Dial(cfg.dataPort);
  if (!d) co_return;
  ++cfg.dataDials;
  co_await Write(**d, first);
  std::optional<Hmac>* in = cfg.version == 3 ? &hSRC : nullptr;
  std::optional<Hmac>* out = cfg.version == 3 ? &hSRS : nullptr;
  co_await (FramesToData(*c, **d, in) && DataToFrames(**d, *c, out));
}

Task<void> Serve(tcp::acceptor& acc, ServerCfg& cfg) {
  auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  StreamPtr c = std::make_unique<net::TcpConn>(std::move(s));
  auto h = co_await Dial(cfg.handshakePort);
  if (!h) co_return;
  if (cfg.version == 1)
    co_await ServeV1(std::move(c), std::move(*h), cfg);
  else
    co_await ServeTagged(std::move(c), std::move(*h), cfg);
}

// Sends `size` bytes and reads them back; the whole result, or the first error.
Task<Result<std::string>> Exchange(constant::Stream& s, std::string data) {
  auto writer = [](constant::Stream& s, const std::string& data) -> Task<Result<void>> {
    for (std::size_t off = 0; off < data.size(); off += 100000) {
      auto w = co_await s.Write(
          std::as_bytes(std::span(data).subspan(off, std::min<std::size_t>(100000, data.size() - off))));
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
  auto [w, r] = co_await (writer(s, data) && reader(s, data.size()));
  if (!w) co_return Unexpected(w.error());
  co_return r;
}

struct RunResult {
  Result<std::string> echoed = Unexpected(Error::New("not run"));
  int dataDials = 0;
};

RunResult RunOnce(ServerCfg cfg, ShadowTLSOption opt, const std::string& payload) {
  auto ex = asio::make_strand(runtime::DefaultExecutor());
  auto body = [](ServerCfg& cfg, ShadowTLSOption opt, std::string payload) -> Task<RunResult> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto client = [](std::uint16_t port, ShadowTLSOption opt,
                     std::string payload) -> Task<Result<std::string>> {
      auto c = co_await Dial(port);
      if (!c) co_return Unexpected(c.error());
      auto s = co_await NewShadowTLS(context::Context::Background(), std::move(*c), opt);
      if (!s) co_return Unexpected(s.error());
      auto r = co_await Exchange(**s, std::move(payload));
      (*s)->Close();
      co_return r;
    };
    RunResult out;
    auto r =
        co_await (Serve(acc, cfg) && client(acc.local_endpoint().port(), opt, payload));
    out.echoed = std::move(r);
    out.dataDials = cfg.dataDials;
    co_return out;
  };
  return runtime::RunSync(body(cfg, std::move(opt), payload), ex);
}

std::string Payload(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(7);
  for (auto& c : s) c = char(rng());
  return s;
}

#define NEED(s)                                                      \
  if (!(s).Up()) {                                                   \
    if (testing::InCI()) FAIL() << "openssl s_server cannot start";  \
    GTEST_SKIP() << "openssl s_server cannot start";                 \
  }

TEST(Interop, TenMiBThroughEveryVersion) {
  struct Case {
    int version;
    std::string tls;  // s_server's protocol switch
    std::string fingerprint;
  };
  const Case cases[] = {
      {1, "-tls1_2", ""},      {2, "-tls1_2", ""},       {2, "-tls1_3", ""},
      {3, "-tls1_3", ""},      {2, "-tls1_3", "chrome"}, {3, "-tls1_3", "chrome"},
      {2, "-tls1_3", "foo"},   {3, "-tls1_3", "none"},
  };
  testing::Echo echo;
  const auto payload = Payload(10 << 20);
  for (const auto& c : cases) {
    // The v2 client cannot tell tickets sent after its Finished from data: the site sends none.
    std::vector<std::string> extra = {c.tls};
    if (c.version == 2) extra.push_back("-num_tickets=0");
    SServer h(extra);
    NEED(h);
    ServerCfg cfg{c.version, "secret", h.port, testing::BoundPort(echo.tcp)};
    ShadowTLSOption opt{.Password = "secret", .Host = "localhost",
                        .ClientFingerprint = c.fingerprint, .SkipCertVerify = true,
                        .Version = c.version};
    auto r = RunOnce(cfg, opt, payload);
    std::string what = std::to_string(c.version) + " " + c.tls + " " + c.fingerprint;
    ASSERT_TRUE(r.echoed) << what << ": " << r.echoed.error().Message();
    EXPECT_TRUE(*r.echoed == payload) << what;
    EXPECT_EQ(r.dataDials, 1) << what;
  }
}

TEST(Interop, WrongPasswordReachesOnlyTheSite) {
  testing::Echo echo;
  SServer h({"-tls1_3"});
  NEED(h);
  ServerCfg cfg{3, "secret", h.port, testing::BoundPort(echo.tcp)};
  ShadowTLSOption opt{.Password = "wrong", .Host = "localhost", .SkipCertVerify = true,
                      .Version = 3};
  auto r = RunOnce(cfg, opt, "proxy bytes");
  ASSERT_FALSE(r.echoed);
  EXPECT_EQ(r.echoed.error().Message(), "shadowtls: the server did not prove the password");
  EXPECT_EQ(r.dataDials, 0);
}

// ---- the hello sent ----

// Records what is written, then ends the stream.
class Capture final : public constant::Stream {
 public:
  explicit Capture(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Unexpected(ErrEOF()); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    out_->append(reinterpret_cast<const char*>(d.data()), d.size());
    co_return d.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  std::shared_ptr<std::string> out_;
};

struct HelloInfo {
  std::vector<std::string> alpn;
  std::vector<std::uint16_t> versions;
  Bytes sessionID, message;
};

HelloInfo ParseHello(const std::string& rec) {
  HelloInfo h;
  auto b = ByteView(reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size());
  auto u16 = [&](std::size_t o) { return std::uint16_t(b[o] << 8 | b[o + 1]); };
  std::size_t end = kHeaderLen + u16(3);
  h.message.assign(b.begin() + kHeaderLen, b.begin() + end);
  std::size_t p = 43;
  h.sessionID.assign(b.begin() + p + 1, b.begin() + p + 1 + b[p]);
  p += 1 + b[p];
  p += 2 + u16(p);  // suites
  p += 1 + b[p];    // compression
  p += 2;
  while (p + 4 <= end) {
    std::uint16_t type = u16(p), len = u16(p + 2);
    std::size_t q = p + 4;
    if (type == 16)
      for (std::size_t i = q + 2; i < q + len; i += 1 + b[i])
        h.alpn.emplace_back(reinterpret_cast<const char*>(&b[i + 1]), b[i]);
    if (type == 43)
      for (std::size_t i = q + 1; i < q + len; i += 2) h.versions.push_back(u16(i));
    p = q + len;
  }
  return h;
}

TEST(ShadowTLS, HelloOffersH2AndHttp11AndNothingBelowTLS12) {
  for (int version : {2, 3}) {
    for (std::string fp : {"", "chrome", "firefox"}) {
      auto out = std::make_shared<std::string>();
      ShadowTLSOption opt{.Password = "password", .Host = "example.com",
                          .ClientFingerprint = fp, .Version = version};
      auto r = runtime::RunSync(
          NewShadowTLS(context::Context::Background(), std::make_unique<Capture>(out), opt));
      ASSERT_FALSE(r);
      auto h = ParseHello(*out);
      std::string what = std::to_string(version) + " " + fp;
      EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"})) << what;
      for (auto v : h.versions)
        EXPECT_TRUE(v >= 0x0303 || (v & 0x0f0f) == 0x0a0a) << what << " " << v;
      if (version != 3) continue;
      ASSERT_EQ(h.sessionID.size(), 32u) << what;
      Bytes msg = h.message;
      std::fill(msg.begin() + 39 + 28, msg.begin() + 39 + 32, 0);
      auto tag = SessionIDTag("password", msg);
      EXPECT_EQ(Hex(tag), Hex(ByteView(h.sessionID).subspan(28))) << what;
    }
  }
}

}  // namespace
}  // namespace veyra::transport::shadowtls
