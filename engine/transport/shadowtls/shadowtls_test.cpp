/*
 * Tests the ShadowTLS client at three levels: the tag and frame helpers against fixed values, the
 * whole client against a server built here, and the bytes of the hello it sends. The interop tests
 * start an openssl s_server as the disguise site and an echo peer as the data server, then let
 * RunOnce join client and server over loopback. RunOnce passes its ServerCfg by reference, and the
 * server writes back into it what the tests check afterwards. The hello tests need no server: a
 * recording stream takes the first write, and ParseHello picks it apart.
 */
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
#include "engine/transport/shadowtls/test_server.h"
#include "tests/support/ci.h"
#include "tests/support/echo.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace veyra::transport::shadowtls {
namespace {

using namespace shadowtls::testing;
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
  // Type 0x15 (alert), version 0x0303, length 2, then level 2 (fatal) and description 0x14, which
  // is 20, bad_record_mac.
  EXPECT_EQ(Hex(kBadRecordMacAlert), "15030300020214");
}

// Frames chain: each verifies once, in order, and only under the sender's key.
TEST(ShadowTLS, FramesChainAndRejectTampering) {
  // Each Hmac is a running state that moves on with every frame sealed or accepted, so tx and rx
  // stay in step only while frames arrive in order.
  Hmac tx("pw"), rx("pw"), other("px");
  auto bodyOf = [](const Bytes& f) { return ByteView(f).subspan(kHeaderLen); };
  auto f1 = SealFrame(tx, std::vector<std::uint8_t>{1, 2, 3});
  auto f2 = SealFrame(tx, std::vector<std::uint8_t>{4});
  // The length field counts tag and payload: 4 + 3 = 7.
  EXPECT_EQ(Hex(ByteView(f1).first(5)), "1703030007");
  EXPECT_FALSE(OpenFrame(other, bodyOf(f1)));
  // The failures from here to f1's acceptance also show that a rejected frame leaves rx as it was;
  // otherwise f1 would no longer verify.
  EXPECT_FALSE(OpenFrame(rx, bodyOf(f2)));  // out of order
  auto bad = f1;
  // The last byte belongs to the payload, so this shows that the tag covers the data.
  bad.back() ^= 1;
  EXPECT_FALSE(OpenFrame(rx, bodyOf(bad)));
  EXPECT_TRUE(OpenFrame(rx, bodyOf(f1)));
  EXPECT_FALSE(OpenFrame(rx, bodyOf(f1)));  // replay
  EXPECT_TRUE(OpenFrame(rx, bodyOf(f2)));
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
  // Both halves must run at once: the peer echoes while data is still being sent, and with nobody
  // reading, full socket buffers could stall a large payload. A returned error is a value and not
  // an exception, so && still waits for the other half.
  auto [w, r] = co_await (writer(s, data) && reader(s, data.size()));
  if (!w) co_return Unexpected(w.error());
  co_return r;
}

// What one run leaves behind; echoed starts as an error, so a run that never stores a result
// cannot pass for a success.
struct RunResult {
  Result<std::string> echoed = Unexpected(Error::New("not run"));
  int dataDials = 0;
};

// Runs server and client together on one strand, so both may touch cfg without a lock. cfg must
// outlive the call; opt and payload are copied into the coroutine.
RunResult RunOnce(ServerCfg& cfg, ShadowTLSOption opt, const std::string& payload) {
  auto ex = asio::make_strand(runtime::DefaultExecutor());
  auto body = [](ServerCfg& cfg, ShadowTLSOption opt, std::string payload) -> Task<RunResult> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port. The acceptor already listens when the client dials,
    // so their starting order does not matter.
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
    // Serve yields nothing, so the combined result is the client's alone. It comes only when both
    // have ended, which is why the client closes its stream after the exchange.
    auto r =
        co_await (Serve(acc, cfg) && client(acc.local_endpoint().port(), opt, payload));
    out.echoed = std::move(r);
    out.dataDials = cfg.dataDials;
    co_return out;
  };
  return runtime::RunSync(body(cfg, std::move(opt), payload), ex);
}

// The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
std::string Payload(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(7);
  for (auto& c : s) c = char(rng());
  return s;
}

// A macro because FAIL and GTEST_SKIP return from the enclosing function: used in a helper, they
// would leave only the helper. In CI a missing s_server is a failure, elsewhere a skip.
#define NEED(s)                                                      \
  if (!(s).Up()) {                                                   \
    if (veyra::testing::InCI()) FAIL() << "openssl s_server cannot start";  \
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
  veyra::testing::Echo echo;
  // 10,485,760 bytes, which Exchange sends as 104 chunks of 100,000 and a last one of 85,760.
  const auto payload = Payload(10 << 20);
  for (const auto& c : cases) {
    // The v2 client cannot tell tickets sent after its Finished from data: the site sends none.
    std::vector<std::string> extra = {c.tls};
    if (c.version == 2) extra.push_back("-num_tickets=0");
    SServer h(extra);
    NEED(h);
    ServerCfg cfg{c.version, "secret", h.port, veyra::testing::BoundPort(echo.tcp)};
    ShadowTLSOption opt{.Password = "secret", .Host = "localhost",
                        .ClientFingerprint = c.fingerprint, .SkipCertVerify = true,
                        .Version = c.version};
    auto r = RunOnce(cfg, opt, payload);
    std::string what = std::to_string(c.version) + " " + c.tls + " " + c.fingerprint;
    ASSERT_TRUE(r.echoed) << what << ": " << r.echoed.error().Message();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both payloads.
    EXPECT_TRUE(*r.echoed == payload) << what;
    EXPECT_EQ(r.dataDials, 1) << what;
  }
}

// The hello's tag does not match, so the server pipes the connection to the site unaltered. The
// client then finishes without its proof, and the data server is never dialled.
TEST(Interop, WrongPasswordReachesOnlyTheSite) {
  veyra::testing::Echo echo;
  SServer h({"-tls1_3"});
  NEED(h);
  ServerCfg cfg{3, "secret", h.port, veyra::testing::BoundPort(echo.tcp)};
  ShadowTLSOption opt{.Password = "wrong", .Host = "localhost", .SkipCertVerify = true,
                      .Version = 3};
  auto r = RunOnce(cfg, opt, "proxy bytes");
  ASSERT_FALSE(r.echoed);
  EXPECT_EQ(r.echoed.error().Message(), "shadowtls: the server did not prove the password");
  EXPECT_EQ(r.dataDials, 0);
}

// A frame that fails its tag: the client answers bad_record_mac and the read fails.
TEST(Interop, BadFrameTagGetsTheAlert) {
  veyra::testing::Echo echo;
  SServer h({"-tls1_3"});
  NEED(h);
  ServerCfg cfg{3, "secret", h.port, veyra::testing::BoundPort(echo.tcp)};
  cfg.corruptFirstFrame = true;
  ShadowTLSOption opt{.Password = "secret", .Host = "localhost", .SkipCertVerify = true,
                      .Version = 3};
  auto r = RunOnce(cfg, opt, "hello");
  ASSERT_FALSE(r.echoed);
  EXPECT_EQ(r.echoed.error().Message(), "shadowtls: frame fails its tag");
  // The server stores the first record that is not ApplicationData after the switch, which here is
  // the client's alert.
  EXPECT_EQ(Hex(cfg.clientRecordAfterData), "15030300020214");
}

// ---- the hello sent ----

// Records what is written, then ends the stream.
class Capture final : public constant::Stream {
 public:
  // The string is shared because the client takes ownership of the stream, while the test reads
  // the bytes after that stream may be gone.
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

// Expects a complete, well-formed ClientHello at the start of rec, held in one record; offsets are
// not checked against the size.
HelloInfo ParseHello(const std::string& rec) {
  HelloInfo h;
  auto b = ByteView(reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size());
  auto u16 = [&](std::size_t o) { return std::uint16_t(b[o] << 8 | b[o + 1]); };
  std::size_t end = kHeaderLen + u16(3);
  h.message.assign(b.begin() + kHeaderLen, b.begin() + end);
  // Record header 5, handshake header 4, version 2 and random 32 make 43, the offset of the
  // session ID's length byte. A 32-byte ID fills 44 to 75, and the suites start at 76.
  std::size_t p = 43;
  h.sessionID.assign(b.begin() + p + 1, b.begin() + p + 1 + b[p]);
  p += 1 + b[p];
  p += 2 + u16(p);  // suites
  p += 1 + b[p];    // compression
  // Steps over the total length of the extensions.
  p += 2;
  while (p + 4 <= end) {
    std::uint16_t type = u16(p), len = u16(p + 2);
    std::size_t q = p + 4;
    // ALPN: a two-byte list length, then names that each follow their own length byte.
    if (type == 16)
      for (std::size_t i = q + 2; i < q + len; i += 1 + b[i])
        h.alpn.emplace_back(reinterpret_cast<const char*>(&b[i + 1]), b[i]);
    // supported_versions: a one-byte list length, then two-byte versions.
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
      // Failure is expected: the stream reports its end as soon as the client waits for an answer,
      // and by then the hello is recorded.
      ASSERT_FALSE(r);
      auto h = ParseHello(*out);
      std::string what = std::to_string(version) + " " + fp;
      EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"})) << what;
      // TLS 1.1 (0x0302) would fail here, while GREASE values such as 0x1a1a pass.
      for (auto v : h.versions)
        EXPECT_TRUE(v >= 0x0303 || (v & 0x0f0f) == 0x0a0a) << what << " " << v;
      if (version != 3) continue;
      ASSERT_EQ(h.sessionID.size(), 32u) << what;
      Bytes msg = h.message;
      // The tag fills the last 4 of the ID's 32 bytes and was computed with those bytes zero. In
      // the message, without the record header, the ID starts at 39, so they are bytes 67 to 70.
      std::fill(msg.begin() + 39 + 28, msg.begin() + 39 + 32, 0);
      auto tag = SessionIDTag("password", msg);
      EXPECT_EQ(Hex(tag), Hex(ByteView(h.sessionID).subspan(28))) << what;
    }
  }
}

}  // namespace
}  // namespace veyra::transport::shadowtls
