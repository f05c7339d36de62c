/*
 * Tests the Vision layer from its smallest parts up to a full exchange between two ends.
 * Hand-built TLS-like records go first to the padding, cutting and filter code directly. They then
 * pass through a `Conn` over a real TLS pair on loopback TCP, where the test plays the peer by
 * parsing and writing frames itself. The last test puts a `Conn` on both ends. Within a connection
 * the order of steps matters: the user id travels only in the first frame each way, and the filter
 * must see the server hello before a write can go direct.
 */
#include "engine/transport/vless/vision/vision.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "engine/common/net/cert.h"
#include "engine/common/net/test_util.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/net/wrapper.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::vless::vision {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using net::testing::MakeTcpPair;
namespace ssl = asio::ssl;

// Both ends must hold the same id: `ReadFrame` rejects a first frame that does not start with
// these 16 bytes.
constexpr UserID kID{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                     0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

// The step of 31 is odd, so any 256 consecutive bytes are all different and a lost or shifted byte
// shows up in a comparison. The same size and seed give the same bytes again.
std::vector<std::byte> Filled(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<std::uint8_t>(i * 31 + seed));
  return v;
}

// An inner record: type, version 03 03 (03 01 for a client hello), then `body`.
std::vector<std::byte> Record(std::uint8_t type, std::vector<std::byte> body,
                              std::uint8_t minor = 3) {
  // The length is big-endian and counts the body without this 5-byte header: a 2000-byte body
  // gives 07 d0. It has two bytes, so the body must stay below 65536.
  std::vector<std::byte> r{std::byte{type}, std::byte{3}, std::byte{minor},
                           std::byte(body.size() >> 8), std::byte(body.size() & 0xff)};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// `total` includes the record header, so 517 gives a 512-byte body. Only the handshake type is set
// and the rest is filler, which is enough for code that looks at the prefix but not for a TLS
// parser. `total` must be at least 6, or there is no body byte to set.
std::vector<std::byte> ClientHello(std::size_t total) {
  auto body = Filled(total - 5);
  body[0] = std::byte{1};
  return Record(0x16, body, 1);
}

// A server hello with a 32-byte session id, `suite`, and supported_versions 1.3 when `tls13`.
std::vector<std::byte> ServerHello(std::uint16_t suite, bool tls13) {
  // Handshake type 2, then three length bytes that stay zero until the whole message is built.
  std::vector<std::byte> b{std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0},
                           std::byte{3}, std::byte{3}};
  auto random = Filled(32, 7);
  b.insert(b.end(), random.begin(), random.end());
  b.push_back(std::byte{32});
  auto sid = Filled(32, 9);
  b.insert(b.end(), sid.begin(), sid.end());
  // With the 5-byte record header counted, the suite lands at offsets 76 and 77 (5 + 4 + 2 + 32 +
  // 1 + 32). The split-hello test depends on this position.
  b.push_back(std::byte(suite >> 8));
  b.push_back(std::byte(suite & 0xff));
  b.push_back(std::byte{0});
  std::vector<std::byte> ext;
  if (tls13)
    for (int x : {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04}) ext.push_back(std::byte(x));
  // A key share of 36 bytes: group, key length and a 32-byte key. It is added without TLS 1.3 too,
  // so the two kinds of hello differ in extensions only by supported_versions.
  for (int x : {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20}) ext.push_back(std::byte(x));
  auto key = Filled(32, 3);
  ext.insert(ext.end(), key.begin(), key.end());
  b.push_back(std::byte(ext.size() >> 8));
  b.push_back(std::byte(ext.size() & 0xff));
  b.insert(b.end(), ext.begin(), ext.end());
  // The handshake length leaves out its own 4-byte header. With `tls13` the message has 122 bytes,
  // so the length is 118 (00 00 76) and the finished record has 127 bytes.
  const std::size_t len = b.size() - 4;
  b[1] = std::byte(len >> 16);
  b[2] = std::byte(len >> 8);
  b[3] = std::byte(len & 0xff);
  return Record(0x16, b);
}

// The static is set up on the first call, so all TLS pairs share one certificate and key.
const net::Certificate& Cert() {
  static net::Certificate c = [] {
    auto r = net::ParseCert("", "");
    EXPECT_TRUE(r);
    return *r;
  }();
  return c;
}

// Owns both ends. A test moves one into a `Conn` and keeps a plain pointer to the other, which
// stays valid while this object lives in the coroutine.
struct Ends {
  std::unique_ptr<net::TlsConn> client, server;
};

// An outer TLS pair over loopback TCP, handshake done; `maxVersion` caps the client.
Task<Ends> TlsPair(int maxVersion = 0) {
  auto tcp = co_await MakeTcpPair();
  auto sctx = net::NewTlsServerContext(Cert().CertificatePEM, Cert().PrivateKeyPEM);
  auto cctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // No trust roots are loaded into this context, so with verification on, the test certificate
  // would have nothing to be checked against.
  cctx->set_verify_mode(ssl::verify_none);
  // Zero leaves the library's own limit. `TLS1_2_VERSION` keeps the pair off TLS 1.3, which the
  // outer version check needs.
  if (maxVersion) SSL_CTX_set_max_proto_version(cctx->native_handle(), maxVersion);
  Ends e;
  e.server = std::make_unique<net::TlsConn>(std::move(tcp.a), *sctx, net::TlsRole::Server);
  e.client = std::make_unique<net::TlsConn>(std::move(tcp.b), cctx, net::TlsRole::Client);
  // The two handshakes have to run at the same time, because each side waits for messages from the
  // other; awaiting one before starting the other would hang.
  auto [a, b] = co_await (e.client->Handshake() && e.server->Handshake());
  EXPECT_TRUE(a && b);
  co_return e;
}

// A parsed frame. Padding is kept as a length only, and `zeros` turns false if any padding byte
// was not zero.
struct Frame {
  std::uint8_t command = 0;
  std::vector<std::byte> content;
  std::size_t padding = 0;
  bool zeros = true;
};

// One frame as the peer reads it off the outer TLS.
Task<Result<Frame>> ReadFrame(constant::Stream& s, bool first) {
  std::array<std::byte, kFirstHeader> h;
  // Nothing on the wire marks a frame that carries the id, so the caller must say whether it is
  // the first in this direction. A wrong answer misplaces every field after it.
  const std::size_t len = first ? kFirstHeader : kHeader;
  if (auto r = co_await socks5::ReadFull(s, std::span(h).first(len)); !r)
    co_return Unexpected(r.error());
  const std::size_t off = first ? 16 : 0;
  if (first && std::memcmp(h.data(), kID.data(), 16) != 0)
    co_return Unexpected(Error::New("id differs"));
  Frame f;
  f.command = std::to_integer<std::uint8_t>(h[off]);
  // Both lengths are big-endian: 02 05 means 517 bytes.
  f.content.resize((std::to_integer<std::size_t>(h[off + 1]) << 8) |
                   std::to_integer<std::size_t>(h[off + 2]));
  f.padding = (std::to_integer<std::size_t>(h[off + 3]) << 8) |
              std::to_integer<std::size_t>(h[off + 4]);
  if (auto r = co_await socks5::ReadFull(s, f.content); !r) co_return Unexpected(r.error());
  // The padding has to be read even though it is not returned, or the next call would take it for
  // a header.
  std::vector<std::byte> pad(f.padding);
  if (auto r = co_await socks5::ReadFull(s, pad); !r) co_return Unexpected(r.error());
  for (auto b : pad) f.zeros = f.zeros && b == std::byte{0};
  co_return f;
}

// Writes one frame as the peer would, on the outer TLS.
Task<void> WriteFrame(constant::Stream& s, const UserID* id, std::uint8_t cmd,
                      std::span<const std::byte> content) {
  // Room for the longest header and the most padding: with `tls` set and no content that is 900 +
  // 499 = 1399 bytes, just within the 1400 behind.
  Buffer b(content, kFirstHeader, kRearHeadroom);
  ApplyPadding(b, cmd, id, true);
  auto w = co_await s.Write(b.Bytes());
  EXPECT_TRUE(w);
}

TEST(VisionFraming, PaddingAndReshape) {
  // The bounds follow from the length: 517 bytes of TLS need 383 to reach 900, and the random
  // 0-499 raises the top to 882. At 899 the range is 1-500, and at 900 padding stops.
  struct Case {
    std::size_t len;
    bool tls;
    std::size_t lo, hi;
  } cases[] = {{0, false, 0, 255}, {517, true, 383, 882}, {100, false, 0, 255},
               {899, true, 1, 500}, {900, true, 0, 0},   {5000, false, 0, 0}};
  for (const auto& c : cases)
    for (int i = 0; i < 200; ++i) {
      // The length is random, so each case is drawn 200 times and checked against its range, not
      // one value.
      auto p = PaddingLength(c.len, c.tls);
      EXPECT_GE(p, c.lo) << c.len;
      EXPECT_LE(p, c.hi) << c.len;
    }

  auto data = Filled(40000);
  // Header and body make exactly 10,000 bytes, so at offset 30,000 the record ends with the data
  // and the cut must fall at its start.
  auto app = Record(0x17, Filled(9995));
  std::copy(app.begin(), app.end(), data.begin() + 30000);
  Buffer b(data, kHeader, kRearHeadroom);
  auto tail = ReshapeBuffer(b);
  ASSERT_TRUE(tail);
  EXPECT_EQ(b.Len(), 30000u);
  EXPECT_EQ(tail->Len(), 10000u);
  // These three add up to the tail's whole storage, so the tail must have spare room for its own
  // header and padding, not just its 10,000 bytes.
  EXPECT_GE(tail->Front() + tail->Len() + tail->Rear(), 32768u);
  EXPECT_TRUE(std::equal(tail->Bytes().begin(), tail->Bytes().end(), data.begin() + 30000));

  auto plain = Filled(40000, 1);  // no application-data record: cut at 16384
  // With every 0x17 gone, no position can look like the start of an application-data record.
  for (auto& x : plain)
    if (x == std::byte{0x17}) x = std::byte{0x18};
  Buffer p(plain, kHeader, kRearHeadroom);
  auto t2 = ReshapeBuffer(p);
  ASSERT_TRUE(t2);
  EXPECT_EQ(p.Len(), 16384u);
  // Exactly 32,747 bytes is still not cut; the limit itself belongs to the short side.
  Buffer small(Filled(kReshapeAbove), kHeader, kRearHeadroom);
  EXPECT_FALSE(ReshapeBuffer(small));
}

// A complete server hello ends the inspection whatever it says, so the budget drops to 0, while
// unrelated bytes use up one of the six. Direct mode needs both TLS 1.3 and a suite other than
// 0x1305.
TEST(VisionFilter, ServerHellos) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    bool enable;
    int budgetLeft;
  } cases[] = {
      {"TLS 1.3 AES-128-GCM", ServerHello(0x1301, true), true, 0},
      {"TLS 1.3 CHACHA20", ServerHello(0x1303, true), true, 0},
      {"TLS 1.3 CCM_8", ServerHello(0x1305, true), false, 0},
      {"TLS 1.2", ServerHello(0xc02f, false), false, 0},
      {"plain", Filled(300), false, 5},
  };
  for (auto& c : cases) {
    Filter f;
    f.FilterTLS(c.bytes);
    EXPECT_EQ(f.enableXTLS.load(), c.enable) << c.name;
    EXPECT_EQ(f.packetsToFilter.load(), c.budgetLeft) << c.name;
  }
  // A server hello cut in two: inconclusive at first, then concluded by the rest.
  auto sh = ServerHello(0x1302, true);
  // The cut at 60 falls before the suite at offset 76, so the cipher stays 0 and 127 - 60 = 67
  // bytes are still awaited.
  Filter f;
  f.FilterTLS(std::span(sh).first(60));
  EXPECT_FALSE(f.enableXTLS.load());
  EXPECT_EQ(f.remainingServerHello.load(), sh.size() - 60);
  EXPECT_EQ(f.cipher.load(), 0);
  f.FilterTLS(std::span(sh).subspan(60));
  EXPECT_EQ(f.packetsToFilter.load(), 0);
  // The second half carries the versions; the suite came too late to be read.
  EXPECT_FALSE(f.enableXTLS.load());
}

// The client side over a real outer TLS, with the server half read frame by frame.
TEST(VisionConn, ClientWrites) {
  struct Case {
    const char* name;
    std::vector<std::byte> first;        // the first write
    std::vector<std::byte> serverHello;  // read back before the second write (or none)
    std::vector<std::byte> second;
    std::uint8_t secondCommand;
    bool direct;
  };
  const auto ch = ClientHello(517);
  const auto app = Record(0x17, Filled(2000));
  Case cases[] = {
      {"0x1301 goes direct", ch, ServerHello(0x1301, true), app, kCommandDirect, true},
      {"0x1305 stays inside", ch, ServerHello(0x1305, true), app, kCommandEnd, false},
      {"TLS 1.2 ends padding", ch, ServerHello(0xc02f, false), Filled(50), kCommandEnd, false},
      {"plain ends at the second write", Filled(40), {}, Filled(30), kCommandEnd, false},
  };
  for (auto& c : cases) {
    runtime::RunSync([&]() -> Task<void> {
      auto e = co_await TlsPair();
      // Taken as a plain pointer because `e` keeps the server end, while the client end is moved
      // into the `Conn`.
      auto* outerServer = e.server.get();
      auto conn = Conn::New(std::move(e.client), kID);
      CO_ASSERT_TRUE(conn);
      auto& v = **conn;
      CO_ASSERT_TRUE(co_await v.Write(c.first));
      auto f1 = co_await ReadFrame(*outerServer, true);
      CO_ASSERT_TRUE(f1);
      EXPECT_EQ(f1->command, kCommandContinue) << c.name;
      EXPECT_TRUE(f1->content == c.first) << c.name;
      EXPECT_TRUE(f1->zeros) << c.name;
      if (c.first.size() == 517) {
        EXPECT_GE(f1->padding, 383u) << c.name;
        EXPECT_LE(f1->padding, 882u) << c.name;
      }
      // This must come before the second write: reading the server hello through `v` is what shows
      // it to the filter, and the next command depends on the result.
      if (!c.serverHello.empty()) {
        co_await WriteFrame(*outerServer, &kID, kCommandContinue, c.serverHello);
        std::vector<std::byte> got(c.serverHello.size());
        CO_ASSERT_TRUE(co_await socks5::ReadFull(v, got));
        EXPECT_TRUE(got == c.serverHello) << c.name;
      }
      CO_ASSERT_TRUE(co_await v.Write(c.second));
      // The frame that announces direct mode still travels inside the outer TLS; only what follows
      // it leaves.
      auto f2 = co_await ReadFrame(*outerServer, false);
      CO_ASSERT_TRUE(f2);
      EXPECT_EQ(f2->command, c.secondCommand) << c.name;
      EXPECT_TRUE(f2->content == c.second) << c.name;
      EXPECT_EQ(v.WriterReplaceable(), c.direct) << c.name;
      // Later writes: raw beneath the outer TLS when direct, else plain inside it.
      auto later = Filled(1000, 5);
      // Written only after the second frame was read in full. Otherwise the outer TLS reader could
      // already have buffered these raw bytes, and `Inner()` would not deliver them.
      CO_ASSERT_TRUE(co_await v.Write(later));
      std::vector<std::byte> got(later.size());
      if (c.direct)
        CO_ASSERT_TRUE(co_await socks5::ReadFull(outerServer->Inner(), got));
      else
        CO_ASSERT_TRUE(co_await socks5::ReadFull(*outerServer, got));
      EXPECT_TRUE(got == later) << c.name;
    }());
  }
}

TEST(VisionConn, FirstWrites) {
  runtime::RunSync([&]() -> Task<void> {
    auto e = co_await TlsPair();
    auto* s = e.server.get();
    auto conn = Conn::New(std::move(e.client), kID);
    CO_ASSERT_TRUE(conn);
    // An empty write still produces a frame, which carries the id and hides its lack of content
    // behind 0-255 bytes of padding. The later frames therefore have the short header.
    CO_ASSERT_TRUE(co_await (*conn)->Write({}));
    auto f = co_await ReadFrame(*s, true);
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(f->command, 0);
    EXPECT_TRUE(f->content.empty());
    EXPECT_LT(f->padding, 256u);
    // TLS is taken from the hello, so the next 900 bytes are not padded.
    CO_ASSERT_TRUE(co_await (*conn)->Write(ClientHello(517)));
    f = co_await ReadFrame(*s, false);
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(f->command, 0);
    CO_ASSERT_TRUE(co_await (*conn)->Write(Filled(900)));
    f = co_await ReadFrame(*s, false);
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(f->padding, 0u);
    EXPECT_EQ(f->content.size(), 900u);
  }());
}

// A layer that frames its data (as the VLESS connection, or a WebSocket, does).
class Framing final : public net::StreamWrapper {
 public:
  using WrapperOf::WrapperOf;
  // Reporting both directions as not replaceable is what keeps the search for the outer TLS from
  // looking through this layer.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
};

TEST(VisionConn, Failures) {
  // No TLS beneath, or a framing layer between the VLESS connection and the TLS.
  runtime::RunSync([&]() -> Task<void> {
    auto tcp = co_await MakeTcpPair();
    auto c = Conn::New(std::make_unique<Framing>(std::move(tcp.a)), kID);
    EXPECT_FALSE(c);
    auto e = co_await TlsPair();
    // The outer `Framing` stands for the VLESS connection, beneath which `New` may look; the inner
    // one blocks the search. With a single layer, as in the next case, the TLS is found.
    auto overFraming = Conn::New(
        std::make_unique<Framing>(std::make_unique<Framing>(std::move(e.client))), kID);
    EXPECT_FALSE(overFraming);
    auto e2 = co_await TlsPair();
    auto overTLS = Conn::New(std::make_unique<Framing>(std::move(e2.client)), kID);
    EXPECT_TRUE(overTLS);
  }());
  // Outer TLS 1.2: the first frame goes, then the write fails.
  runtime::RunSync([&]() -> Task<void> {
    auto e = co_await TlsPair(TLS1_2_VERSION);
    auto* s = e.server.get();
    auto c = Conn::New(std::move(e.client), kID);
    CO_ASSERT_TRUE(c);
    auto w = co_await (*c)->Write(ClientHello(517));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "XTLS Vision based on TLS 1.3 outer connection");
    // The frame arrives although the write failed, so an error from `Write` does not mean that
    // nothing was sent.
    EXPECT_TRUE(co_await ReadFrame(*s, true));
  }());
  struct Case {
    const char* name;
    UserID id;
    std::uint8_t command;
    std::string err;
  } cases[] = {
      {"foreign id", UserID{0xaa}, 0,
       "XTLS Vision server responded unknown UUID: aa000000-0000-0000-0000-000000000000"},
      {"command 3", kID, 3, "XTLS Vision read unknown command: 3"},
  };
  for (auto& c : cases) {
    runtime::RunSync([&]() -> Task<void> {
      auto e = co_await TlsPair();
      auto* s = e.server.get();
      auto conn = Conn::New(std::move(e.client), kID);
      CO_ASSERT_TRUE(conn);
      co_await WriteFrame(*s, &c.id, c.command, Filled(10));
      // A foreign id fails on the very first read, so only the other case has content to collect.
      // Reading exactly its 10 bytes leaves the unknown command for the read below.
      if (c.command == 3) {
        // The first frame carries its content; the unknown command shows at the next read.
        std::array<std::byte, 10> ten;
        CO_ASSERT_TRUE(co_await socks5::ReadFull(**conn, ten));
      }
      std::array<std::byte, 64> buf;
      auto r = co_await (*conn)->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }());
  }
}

// Both halves of Vision over one outer TLS: the inner handshake is padded, then the records go
// direct both ways and arrive byte-exact; the outer layer's buffered bytes are not lost.
TEST(VisionConn, BothHalvesGoDirect) {
  runtime::RunSync([&]() -> Task<void> {
    auto e = co_await TlsPair();
    auto client = Conn::New(std::move(e.client), kID);
    auto server = Conn::New(std::move(e.server), kID);
    CO_ASSERT_TRUE(client && server);
    auto& c = **client;
    auto& s = **server;
    auto ch = ClientHello(517), sh = ServerHello(0x1301, true);
    // Passing the client hello through both ends first lets each filter see it before the server
    // answers.
    CO_ASSERT_TRUE(co_await c.Write(ch));
    std::vector<std::byte> got(ch.size());
    CO_ASSERT_TRUE(co_await socks5::ReadFull(s, got));
    EXPECT_TRUE(got == ch);
    // The server's hello and its first records, then the client's records, in one go each.
    std::vector<std::byte> down = sh, up;
    for (int i = 0; i < 40; ++i) {
      auto r = Record(0x17, Filled(1000 + i * 300, std::uint8_t(i)));
      down.insert(down.end(), r.begin(), r.end());
      auto q = Record(0x17, Filled(700 + i * 211, std::uint8_t(i + 1)));
      up.insert(up.end(), q.begin(), q.end());
    }
    // The lambda captures nothing, so its coroutine depends only on its arguments, and these
    // outlive the awaits below. A `head` of 0 skips the separate first write.
    auto send = [](Conn& v, std::span<const std::byte> all, std::size_t head) -> Task<bool> {
      // The hello alone first, then the records in writes of mixed sizes.
      if (head && !co_await v.Write(all.first(head))) co_return false;
      // `off` must advance by the step just sent before the step grows, or bytes would be skipped.
      // Writes of 3000, 4777, 6554 and so on do not line up with the records: the server's first
      // 3000 bytes end inside its third record.
      for (std::size_t off = head, step = 3000; off < all.size(); off += step, step += 1777) {
        if (!co_await v.Write(all.subspan(off, std::min(step, all.size() - off)))) co_return false;
      }
      co_return true;
    };
    auto recv = [](Conn& v, std::size_t n) -> Task<std::vector<std::byte>> {
      std::vector<std::byte> out(n);
      auto r = co_await socks5::ReadFull(v, out);
      EXPECT_TRUE(r);
      co_return out;
    };
    // Sending and receiving run together because `down` holds over 270,000 bytes; if the socket
    // buffers filled up, a send awaited alone would never finish.
    auto [w1, r1] = co_await (send(s, down, sh.size()) && recv(c, down.size()));
    EXPECT_TRUE(w1);
    EXPECT_TRUE(r1 == down);
    // The client sends its records second, once it has read the server hello that lets it go
    // direct. Its own hello is already out, hence the 0.
    auto [w2, r2] = co_await (send(c, up, 0) && recv(s, up.size()));
    EXPECT_TRUE(w2);
    EXPECT_TRUE(r2 == up);
    EXPECT_TRUE(c.State().enableXTLS.load());
    EXPECT_TRUE(c.WriterReplaceable() && s.WriterReplaceable());
    EXPECT_TRUE(c.ReaderReplaceable() && s.ReaderReplaceable());
    EXPECT_NE(c.Upstream(), nullptr);
    // Once direct, `Upstream` must give the TCP stream itself, not the TLS connection over it, so
    // a caller can take over the raw socket.
    EXPECT_EQ(dynamic_cast<net::TcpConn*>(c.Upstream()) != nullptr, true);
  }());
}

}  // namespace
}  // namespace veyra::transport::vless::vision
