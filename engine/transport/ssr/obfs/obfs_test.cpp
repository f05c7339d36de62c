/*
 * Checks the plug-ins byte by byte over in-memory streams, with the random draws fixed in advance
 * so that lengths and choices are known. A test wraps a scripted stream, runs writes and reads to
 * completion, and then inspects what reached the wire through a raw pointer it kept. The TLS tests
 * also build server replies with the plug-in's own checksum function. The last two tests run a
 * read and a write at once on a deliberately slow stream, to check that held data goes out before
 * newer data.
 */
#include "engine/transport/ssr/obfs/obfs.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/ssr/obfs/http.h"
#include "engine/transport/ssr/obfs/tls12_ticket.h"
#include "engine/transport/ssr/tools/test_source.h"
#include "engine/transport/ssr/tools/tools.h"

namespace veyra::transport::ssr::obfs {
namespace {

using runtime::RunSync;
using testing::Bytes;
using testing::Hex;
using testing::ScriptStream;
using Buf = std::vector<std::byte>;

// Consecutive byte values starting at `from`, which makes lost or reordered bytes visible. Values
// wrap at 256, so a long sequence repeats.
Buf Seq(std::size_t n, int from = 0) {
  Buf b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte(from + int(i));
  return b;
}
std::string Str(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

struct Fixture {
  // Shared with the Base handed to the plug-in, so draws queued after the conn was made still
  // reach it.
  std::shared_ptr<tools::PinnedSource> rnd = std::make_shared<tools::PinnedSource>();
  // The IV size of 16 fixes the 46 and 110 limits used in the HTTP cases, and a port other than 80
  // shows up in the Host header.
  Base base(std::string param = "", int port = 8388) {
    Base b;
    b.Host = "server.example";
    b.Port = port;
    b.Key = Seq(16, 0x40);
    b.IVSize = 16;
    b.Param = std::move(param);
    b.Rand = rnd;
    return b;
  }
  // The plug-in's conn over a script; `wire` sees what it writes.
  constant::StreamPtr Wrap(std::string_view name, const Base& b, Buf in, ScriptStream*& wire,
                           std::size_t chunk = 1 << 20) {
    auto s = std::make_unique<ScriptStream>(std::move(in), chunk);
    // The conn takes ownership of the stream, so `wire` is valid only while the returned conn
    // lives.
    wire = s.get();
    auto p = PickObfs(name, b);
    EXPECT_TRUE(p);
    return p->obfs->StreamConn(std::move(s));
  }
};

// Reads until `want` bytes arrived or the stream fails.
Result<Buf> ReadN(constant::Stream& s, std::size_t want) {
  Buf out, chunk(4096);
  // The last read may bring more than asked for, so the result can be longer than `want`.
  while (out.size() < want) {
    auto n = RunSync(s.Read(chunk));
    if (!n) return Unexpected(n.error());
    // A read that succeeds with no bytes would keep this loop from advancing, so it is reported as
    // a failure.
    EXPECT_GT(*n, 0u);
    out.insert(out.end(), chunk.begin(), chunk.begin() + *n);
  }
  return out;
}

// The overhead is nonzero only for the TLS names, whose data travels in records with a five-byte
// head.
TEST(PickObfs, NamesAndOverheads) {
  Fixture f;
  for (auto [name, overhead] : {std::pair{"plain", 0},
                                {"http_simple", 0},
                                {"http_post", 0},
                                {"random_head", 0},
                                {"tls1.2_ticket_auth", 5},
                                {"tls1.2_ticket_fastauth", 5}}) {
    auto p = PickObfs(name, f.base());
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->overhead, overhead) << name;
  }
  // An empty name is an error like any unknown one; it does not mean "plain".
  for (auto bad : {"x", "PLAIN", ""}) {
    auto p = PickObfs(bad, f.base());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), std::string("Obfs ") + bad + " not supported");
  }
}

TEST(HttpSimple, HeadLengthFollowsTheWriteSize) {
  struct Case {
    std::size_t write;
    // The draw that is added to 46 when the write is long enough to be split.
    std::uint64_t r;
    std::size_t encoded;
  } cases[] = {
      {50, 0, 50},     // 50 - 16 - 30 = 4 is not above 64: all of it in the URL
      {110, 0, 110},   // 64 exactly: still all of it
      {200, 0, 46},    // IV + 30
      {200, 64, 110},  // IV + 30 + 64
  };
  for (const auto& c : cases) {
    Fixture f;
    // The draws are used in order: the host index, then the user agent. A long write draws its
    // path length before both, so that value goes to the front of the queue; a short write makes
    // no such draw, and an extra value would shift the others.
    f.rnd->intn = {0, 7};
    if (c.write - 46 > 64) f.rnd->intn.push_front(c.r);
    ScriptStream* wire;
    auto conn = f.Wrap("http_simple", f.base(), {}, wire);
    auto data = Seq(c.write, 1);
    auto n = RunSync(conn->Write(data));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.write);
    std::string req = Str(wire->written);
    ASSERT_EQ(req.rfind("GET /", 0), 0u);
    // "GET /" takes positions 0 to 4, so the next space ends the path. Each encoded byte takes
    // three characters: 46 bytes make a path of 138.
    auto sp = req.find(' ', 5);
    EXPECT_EQ(sp - 5, 3 * c.encoded) << c.write;
    EXPECT_EQ(req.substr(5, 6), "%01%02");
    auto end = req.find("\r\n\r\n");
    // The body is the raw remainder: 154 bytes when 46 of 200 are in the path, and none for the
    // two short writes.
    EXPECT_EQ(req.substr(end + 4), Str(std::span(data).subspan(c.encoded)));
    EXPECT_NE(req.find("\r\nHost: server.example:8388\r\nUser-Agent: " +
                       std::string(kUserAgents[7]) + "\r\n"),
              std::string::npos);
    EXPECT_NE(req.find("Connection: keep-alive\r\n\r\n"), std::string::npos);
    // Later writes pass through.
    ASSERT_TRUE(RunSync(conn->Write(Seq(3, 9))));
    EXPECT_EQ(wire->writeCalls.back(), "09 0a 0b");
  }
}

TEST(HttpSimple, ParamHostsAndCustomHeaders) {
  Fixture f;
  // Index 1 selects b.com. Custom headers leave out the user agent, so no second draw is needed.
  f.rnd->intn = {1};
  ScriptStream* wire;
  auto conn = f.Wrap("http_simple", f.base("a.com,b.com#X-A: 1\nX-B: 2", 80), {}, wire);
  ASSERT_TRUE(RunSync(conn->Write(Seq(10))));
  std::string req = Str(wire->written);
  auto host = req.find("\r\nHost: ");
  // Comparing to the end of the request shows three things at once: port 80 is left out, the real
  // newline became a full line break, and no body follows because all ten bytes fit the path.
  EXPECT_EQ(req.substr(host), "\r\nHost: b.com\r\nX-A: 1\r\nX-B: 2\r\n\r\n");
  EXPECT_EQ(req.find("User-Agent"), std::string::npos);

  // A backslash-n in the parameter is a line break too; POST adds the boundary.
  Fixture g;
  auto post = g.Wrap("http_post", g.base("c.org"), {}, wire);
  ASSERT_TRUE(RunSync(post->Write(Seq(10))));
  req = Str(wire->written);
  EXPECT_EQ(req.rfind("POST /", 0), 0u);
  EXPECT_NE(req.find("Host: c.org:8388\r\n"), std::string::npos);
  // Nothing was queued for this fixture, and its draws come out as 0, so the boundary is the first
  // letter of the alphabet 32 times.
  EXPECT_NE(req.find("Content-Type: multipart/form-data; boundary=" + std::string(32, 'A') +
                     "\r\nDNT: 1"),
            std::string::npos);
  Fixture h;
  // The escape in this literal yields two characters, a backslash and an n, unlike the real
  // newline in the first case.
  auto esc = h.Wrap("http_simple", h.base("d.net#A: 1\\nB: 2"), {}, wire);
  ASSERT_TRUE(RunSync(esc->Write(Seq(4))));
  EXPECT_NE(Str(wire->written).find("d.net:8388\r\nA: 1\r\nB: 2\r\n\r\n"), std::string::npos);
}

TEST(HttpSimple, ResponseHeadOverSeveralReads) {
  std::string head = "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 9\r\n\r\n";
  // Seven bytes a read: the head and its end arrive in pieces, the body after it.
  Fixture f;
  ScriptStream* wire;
  // The head is 49 bytes, so seven reads of 7 end exactly on it and the body takes two more, of 7
  // and 4 bytes.
  auto conn = f.Wrap("http_simple", f.base(), Bytes(head + "hello world"), wire, 7);
  auto got = ReadN(*conn, 11);
  ASSERT_TRUE(got);
  EXPECT_EQ(Str(*got), "hello world");

  // A bare head: the read goes on to the data.
  Fixture g;
  auto bare = g.Wrap("http_simple", g.base(), Bytes(head), wire, head.size());
  // The script ends with the head, so the read that goes on to the data meets the end of the
  // stream. Getting that error, not a success with zero bytes, shows the conn did go on.
  auto r = RunSync(bare->Read(std::span(got->data(), 4)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF()));

  // No head end within 20,480 bytes: end of stream, and it stays.
  Fixture h;
  // Four reads bring 20,000 bytes and the fifth has room for only 480, which fills the buffer. The
  // second attempt must consume nothing more.
  auto junk = h.Wrap("http_simple", h.base(), Buf(30000, std::byte{'a'}), wire, 5000);
  Buf p(100);
  r = RunSync(junk->Read(p));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF()));
  EXPECT_EQ(wire->Consumed(), kReadBufferSize);
  r = RunSync(junk->Read(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(wire->Consumed(), kReadBufferSize);
}

TEST(RandomHead, HoldsDataUntilTheReplyThenFlushes) {
  Fixture f;
  f.rnd->intn = {5};
  ScriptStream* wire;
  // Six bytes a read deliver "reply!" alone, so dropping the first read leaves "data" intact for
  // the next.
  auto conn = f.Wrap("random_head", f.base(), Bytes("reply!data"), wire, 6);
  // Writes report their full length although their bytes are still held back.
  ASSERT_EQ(RunSync(conn->Write(Seq(40, 1))).value_or(0), 40u);
  ASSERT_EQ(RunSync(conn->Write(Seq(2, 100))).value_or(0), 2u);
  // Only the head: 5 + 4 random bytes, then the complemented CRC-32, little-endian.
  ASSERT_EQ(wire->written.size(), 13u);
  auto head = std::span(wire->written).first(9);
  std::uint32_t crc = ~tools::CRC32(head);
  EXPECT_EQ(tools::LE32(&wire->written[9]), crc);
  // The first read drops the reply, flushes the held data and reads on.
  Buf p(64);
  auto n = RunSync(conn->Read(p));
  ASSERT_TRUE(n);
  EXPECT_EQ(Str(std::span(p).first(*n)), "data");
  Buf held = Seq(40, 1);
  auto two = Seq(2, 100);
  held.insert(held.end(), two.begin(), two.end());
  // Both held writes follow the 13-byte head in the order they were made.
  EXPECT_EQ(Buf(wire->written.begin() + 13, wire->written.end()), held);
  // Then both directions pass through.
  ASSERT_TRUE(RunSync(conn->Write(Seq(1, 7))));
  EXPECT_EQ(wire->writeCalls.back(), "07");

  // The head is 8 to 103 bytes.
  for (std::uint64_t r : {0, 95}) {
    Fixture g;
    g.rnd->intn = {r};
    auto c = g.Wrap("random_head", g.base(), {}, wire);
    ASSERT_TRUE(RunSync(c->Write(Seq(1))));
    EXPECT_EQ(wire->written.size(), r + 8);
  }
}

TEST(RandomHead, FirstReadErrorsAreReturned) {
  Fixture f;
  ScriptStream* wire;
  // With an empty script the wait for the server's reply fails at once, and the caller must see
  // that error.
  auto conn = f.Wrap("random_head", f.base(), {}, wire);
  ASSERT_TRUE(RunSync(conn->Write(Seq(3))));
  Buf p(8);
  auto r = RunSync(conn->Read(p));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF()));
}

// Builds the plug-in directly instead of by name, because the tests need its checksum, hello and
// client id functions.
struct TlsFixture : Fixture {
  std::shared_ptr<const Tls12Ticket> plugin;
  explicit TlsFixture(std::string param = "") {
    plugin = std::make_shared<Tls12Ticket>(base(std::move(param)));
  }
  // A server flight of whole records, `size` bytes, with the two checksums right.
  Buf Flight(std::size_t size, bool good = true) const {
    Buf f = {std::byte{0x16}, std::byte{0x03}, std::byte{0x03}, std::byte((size - 5) >> 8),
             std::byte((size - 5) & 0xFF)};
    f.resize(size, std::byte{0x02});
    // The first checksum ends at byte 43, so a shorter flight has no room for it and is returned
    // unsigned.
    if (size < 43) return f;
    auto a = plugin->Hmac(std::span(f).subspan(11, 22));
    std::copy(a.begin(), a.end(), f.begin() + 33);
    // This checksum covers all that precedes it, including the first one, so it must be computed
    // second.
    auto b = plugin->Hmac(std::span(f).first(size - 10));
    std::copy(b.begin(), b.end(), f.end() - 10);
    // Byte 20 lies in the range both checksums cover, so one flipped bit spoils both.
    if (!good) f[20] ^= std::byte{1};
    return f;
  }
  constant::StreamPtr Conn(Buf in, ScriptStream*& wire, std::size_t chunk = 1 << 20) {
    auto s = std::make_unique<ScriptStream>(std::move(in), chunk);
    wire = s.get();
    return plugin->StreamConn(std::move(s));
  }
};

TEST(Tls12Ticket, ClientHelloLayout) {
  TlsFixture f("1.2.3.4");
  f.rnd->intn = {0, 3};  // one host; T = 16 * 11 = 176
  auto hello = f.plugin->ClientHello();
  // The total is 191 fixed bytes plus the server name, empty here, plus T.
  ASSERT_EQ(hello.size(), 191u + 176);
  // The two lengths follow from the total of 367: 01 6a is 362, which leaves out the 5-byte record
  // head, and 00 01 66 is 358, which leaves out 4 more.
  EXPECT_EQ(Hex(std::span(hello).first(11)), "16 03 01 01 6a 01 00 01 66 03 03");
  // The client random: time, 18 random bytes, their checksum.
  EXPECT_EQ(tools::BE16(&hello[11]), std::uint16_t(1700000000u >> 16));
  auto mac = f.plugin->Hmac(std::span(hello).subspan(11, 22));
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), hello.begin() + 33));
  EXPECT_EQ(hello[43], std::byte{0x20});
  EXPECT_TRUE(
      std::equal(f.plugin->ClientID().begin(), f.plugin->ClientID().end(), hello.begin() + 44));
  // A host ending in a digit gives an empty server name.
  EXPECT_EQ(Hex(std::span(hello).subspan(115, 9)), "00 00 00 05 00 03 00 00 00");
  // The closing 00 b0 is 176, the T drawn above.
  EXPECT_EQ(Hex(std::span(hello).subspan(124, 8)), "00 17 00 00 00 23 00 b0");

  TlsFixture g("a.com,bb.org");
  // Index 1 selects bb.org, and a second draw of 0 gives T = 16 * 8 = 128.
  g.rnd->intn = {1, 0};
  auto h2 = g.plugin->ClientHello();
  ASSERT_EQ(h2.size(), 191u + 6 + 128);
  // The lengths nest around the six-letter name: 6 for the name, 9 for the list and 11 for the
  // whole.
  EXPECT_EQ(Hex(std::span(h2).subspan(115, 15)), "00 00 00 0b 00 09 00 00 06 62 62 2e 6f 72 67");
}

TEST(Tls12Ticket, HandshakeThenRecords) {
  TlsFixture f;
  // One byte more than the 75 that ServerFlightErrors expects to be refused.
  auto server = f.Flight(76);
  Buf reply = {std::byte{0x17}, std::byte{0x03}, std::byte{0x03}, std::byte{0x00},
               std::byte{0x03}, std::byte{'a'},  std::byte{'b'},  std::byte{'c'}};
  Buf in = server;
  in.insert(in.end(), reply.begin(), reply.end());
  ScriptStream* wire;
  // The flight comes in two pieces; the read completes its records before checking.
  auto conn = f.Conn(in, wire, 40);
  ASSERT_EQ(RunSync(conn->Write(Seq(5, 1))).value_or(0), 5u);
  ASSERT_EQ(RunSync(conn->Write(Seq(2, 9))).value_or(0), 2u);
  // Both writes succeeded, yet their data is queued until the server's flight has been checked.
  ASSERT_EQ(wire->writeCalls.size(), 1u);  // the hello alone
  const std::size_t helloLen = wire->written.size();
  Buf p(16);
  auto n = RunSync(conn->Read(p));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(Str(std::span(p).first(*n)), "abc");
  // The finishing flight and the queued records, in one write.
  ASSERT_EQ(wire->writeCalls.size(), 2u);
  auto fin = std::span(wire->written).subspan(helloLen);
  // The finishing flight takes 43 bytes; the queued writes of 5 and 2 bytes each gain a 5-byte
  // head.
  ASSERT_EQ(fin.size(), 43u + 10 + 7);
  EXPECT_EQ(Hex(fin.first(11)), "14 03 03 00 01 01 16 03 03 00 20");
  // The checksum covers the first 33 bytes, from the start of the 14 record on, and not just the
  // record that holds it.
  auto mac = f.plugin->Hmac(fin.first(33));
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), fin.begin() + 33));
  EXPECT_EQ(Hex(fin.subspan(43)), "17 03 03 00 05 01 02 03 04 05 17 03 03 00 02 09 0a");

  // After the handshake: up to 2048 bytes are one record; more are cut while over 2048 remain.
  ASSERT_TRUE(RunSync(conn->Write(Seq(2048))));
  // The recorded call is hex text, three characters a byte with no space after the last, hence the
  // minus one.
  EXPECT_EQ(wire->writeCalls.back().size(), (2048u + 5) * 3 - 1);
  // Each draw now returns 4095, which gives a first record of 4195 bytes. The 805 left are not
  // above 2048, so they go out as one record.
  f.rnd->fallback = 4095;
  const std::size_t before = wire->written.size();
  ASSERT_TRUE(RunSync(conn->Write(Seq(5000))));
  auto recs = std::span(wire->written).subspan(before);
  std::vector<std::size_t> sizes;
  // Steps from record to record by the big-endian length at offset 3; a wrong length would land
  // off a head and fail the prefix check.
  for (std::size_t at = 0; at < recs.size(); at += 5 + tools::BE16(&recs[at + 3])) {
    EXPECT_EQ(Hex(recs.subspan(at, 3)), "17 03 03");
    sizes.push_back(tools::BE16(&recs[at + 3]));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4195, 805}));
}

TEST(Tls12Ticket, ServerFlightErrors) {
  struct Case {
    const char* name;
    std::size_t size;
    bool good;
    const char* want;
  } cases[] = {
      {"75 bytes", 75, true, "tls1.2_ticket_auth too short data"},
      {"bad checksum", 90, false, "tls1.2_ticket_auth hmac verifying failed"},
  };
  for (const auto& c : cases) {
    TlsFixture f;
    ScriptStream* wire;
    auto conn = f.Conn(f.Flight(c.size, c.good), wire);
    ASSERT_TRUE(RunSync(conn->Write(Seq(3))));
    Buf p(16);
    for (int i = 0; i < 2; ++i) {  // the error stays
      auto r = RunSync(conn->Read(p));
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
    // Only the hello was written: after a bad flight neither the finishing flight nor the queued
    // data may go out.
    EXPECT_EQ(wire->writeCalls.size(), 1u) << c.name;
  }
}

TEST(Tls12Ticket, BadRecordHeadIsSticky) {
  TlsFixture f;
  // The flight is followed by a good record, one with a wrong first byte, and another good one.
  Buf in = f.Flight(100);
  for (int b : std::initializer_list<int>{0x17, 0x03, 0x03, 0x00, 0x01, 'x', 0x15, 0x03, 0x03, 0x00,
                                          0x01, 'y', 0x17, 0x03, 0x03, 0x00, 0x01, 'z'})
    in.push_back(std::byte(b));
  ScriptStream* wire;
  // The flight and the first 6-byte record make 106 bytes, so they arrive in one read and the bad
  // record comes later.
  auto conn = f.Conn(in, wire, 106);
  ASSERT_TRUE(RunSync(conn->Write(Seq(3))));
  Buf p(16);
  auto n = RunSync(conn->Read(p));
  ASSERT_TRUE(n);
  EXPECT_EQ(Str(std::span(p).first(*n)), "x");
  // The good record "z" is still there after the bad one; the second pass checks that the conn
  // does not skip ahead to it.
  for (int i = 0; i < 2; ++i) {
    auto r = RunSync(conn->Read(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tls1.2_ticket_auth incorrect magic number");
  }
}

// Reads come from a buffer at once; a write yields to other tasks once per 64 bytes before its
// bytes land, so a long write that overlaps a short one would land after it.
class SlowWriteStream final : public constant::Stream {
 public:
  explicit SlowWriteStream(Buf in) : in_(std::move(in)) {}
  Buf written;
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> b) override {
    if (pos_ == in_.size()) co_return Unexpected(ErrEOF());
    std::size_t n = std::min(b.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + std::ptrdiff_t(pos_), n, b.begin());
    pos_ += n;
    co_return n;
  }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    // Copied before the first suspension, so the bytes that land are those passed at the call even
    // if the caller's buffer changes.
    Buf copy(d.begin(), d.end());
    auto ex = co_await boost::asio::this_coro::executor;
    // The "<=" gives even an empty write one yield: 4 bytes wait one turn, 648 bytes wait eleven.
    for (std::size_t i = 0; i <= copy.size() / 64; ++i)
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    written.insert(written.end(), copy.begin(), copy.end());
    co_return copy.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  Buf in_;
  std::size_t pos_ = 0;
};

// Each post sends the coroutine to the back of the executor's queue, so other ready tasks run in
// between.
constant::Task<void> Yield(int n) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < n; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// The first read flushes what was held; a write made meanwhile reaches the socket after it.
constant::Task<std::pair<bool, bool>> ReadWhileWriting(constant::Stream& c, Buf later) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto reader = [](constant::Stream& s) -> constant::Task<bool> {
    Buf p(64);
    co_return bool(co_await s.Read(p));
  };
  auto writer = [](constant::Stream& s, Buf b) -> constant::Task<bool> {
    // Two turns give the reader time to start its flush, so that this write overlaps it.
    co_await Yield(2);
    co_return bool(co_await s.Write(b));
  };
  // Both sides return a bool instead of throwing, because an exception on one side would make &&
  // cancel the other. A failed read therefore leaves the write running.
  auto [r, w] = co_await (reader(c) && writer(c, std::move(later)));
  co_return std::pair{r, w};
}

TEST(Tls12Ticket, WritesDuringTheFlushFollowIt) {
  TlsFixture f;
  Buf in = f.Flight(76);
  for (int b : std::initializer_list<int>{0x17, 0x03, 0x03, 0x00, 0x01, 'r'})
    in.push_back(std::byte(b));
  auto s = std::make_unique<SlowWriteStream>(in);
  auto* wire = s.get();
  auto conn = f.plugin->StreamConn(std::move(s));
  // The 600 bytes make the flush long enough that an unordered 4-byte write would land first.
  ASSERT_TRUE(RunSync(conn->Write(Seq(600, 1))));  // the hello; 600 bytes queued
  const std::size_t hello = wire->written.size();
  auto [r, w] = RunSync(ReadWhileWriting(*conn, Seq(4, 0x70)));
  ASSERT_TRUE(r && w);
  auto out = std::span(wire->written).subspan(hello);
  // The finishing flight, then the queued 600 bytes with their head, then the late 4 bytes with
  // theirs.
  ASSERT_EQ(out.size(), 43u + 605 + 9);
  EXPECT_EQ(Hex(out.first(3)), "14 03 03");
  EXPECT_EQ(Hex(out.last(9)), "17 03 03 00 04 70 71 72 73");
}

TEST(RandomHead, WritesDuringTheFlushFollowIt) {
  Fixture f;
  // The script holds just the reply, which the first read drops.
  auto s = std::make_unique<SlowWriteStream>(Bytes("reply"));
  auto* wire = s.get();
  auto p = PickObfs("random_head", f.base());
  auto conn = p->obfs->StreamConn(std::move(s));
  ASSERT_TRUE(RunSync(conn->Write(Seq(600, 1))));
  const std::size_t head = wire->written.size();
  auto [r, w] = RunSync(ReadWhileWriting(*conn, Seq(4, 0x70)));
  EXPECT_FALSE(r);  // the stream ends after the reply
  ASSERT_TRUE(w);
  auto out = std::span(wire->written).subspan(head);
  // Held data has no framing here, so the total is 600 plus 4.
  ASSERT_EQ(out.size(), 604u);
  EXPECT_EQ(Hex(out.last(4)), "70 71 72 73");
}

}  // namespace
}  // namespace veyra::transport::ssr::obfs
