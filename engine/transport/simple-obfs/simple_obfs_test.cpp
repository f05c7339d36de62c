/*
 * Drives the HTTP and TLS disguises over scripted streams and checks both the exact bytes they
 * write and the data they hand back. Write tests keep a raw pointer to the stream before giving up
 * its ownership, so that they can look at what reached the wire. Read tests pick the script's
 * segment size so that reads end inside heads, inside records or right behind a head. The
 * byte-exact TLS tests use a fixed entropy source, as a hello with fresh random fields could not
 * be compared.
 */
#include <gtest/gtest.h>

#include <regex>

#include "engine/common/runtime/sync.h"
#include "engine/transport/simple-obfs/http.h"
#include "engine/transport/simple-obfs/tls.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::simpleobfs {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Hex;
using testing::ScriptStream;

std::string Text(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(HTTPObfs, FirstWriteIsOneUpgradeRequestCarryingTheData) {
  // The Host field leaves out port 80 alone: "80" gives "h", while "8388" gives "h:8388".
  struct Case {
    std::string port, host;
  } cases[] = {{"80", "h"}, {"8388", "h:8388"}};
  for (const auto& c : cases) {
    auto s = std::make_unique<ScriptStream>(std::vector<std::byte>{});
    // Taken before the move; the pointer stays good for as long as `obfs` holds the stream.
    auto* raw = s.get();
    HTTPObfs obfs(std::move(s), "h", c.port);
    std::vector<std::byte> data(100, std::byte{'x'});
    auto w = runtime::RunSync(obfs.Write(data));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, 100u);
    // Head and body must leave in a single upstream write, not as a head followed by its data.
    ASSERT_EQ(raw->writeCalls.size(), 1u);
    std::string wire = Text(raw->written);
    auto end = wire.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // Keeps the CRLF behind the last field, so every field can be searched for with a CRLF on both
    // sides. The request line and six fields then make the seven newlines counted below.
    std::string head = wire.substr(0, end + 2);
    EXPECT_EQ(wire.substr(end + 4), std::string(100, 'x'));
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET / HTTP/1.1");
    EXPECT_NE(head.find("\r\nHost: " + c.host + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Length: 100\r\n"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(head, m, std::regex("\r\nUser-Agent: curl/7\\.(\\d+)\\.(\\d+)\r\n")));
    // The agent is drawn afresh for each request, so only the ranges of its numbers can be
    // checked: 0 to 53, then 0 or 1.
    EXPECT_LT(std::stoi(m[1]), 54);
    EXPECT_LE(std::stoi(m[2]), 1);
    // Sixteen bytes in base64 take 22 characters and two signs of padding; the class allows the
    // URL-safe alphabet.
    EXPECT_TRUE(std::regex_search(head, std::regex("\r\nSec-WebSocket-Key: [A-Za-z0-9_-]{22}==\r\n")));
    // Exactly these fields.
    EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 7);

    // Later writes pass unchanged.
    ASSERT_TRUE(runtime::RunSync(obfs.Write(Bytes("abc"))));
    EXPECT_EQ(raw->writeCalls.back(), Hex(Bytes("abc")));
  }
}

constexpr std::string_view kHead = "HTTP/1.1 101 Switching Protocols\r\nServer: x\r\n\r\n";

TEST(HTTPObfs, DataBehindTheHeadIsServedBeforeTheNextSocketRead) {
  auto s = std::make_unique<ScriptStream>(
      Cat(Cat(Bytes(kHead), std::vector<std::byte>(50, std::byte{7})), Bytes("tail")),
      kHead.size() + 50);  // one segment: the head and 50 bytes; the tail on the next read
  auto* raw = s.get();
  HTTPObfs obfs(std::move(s), "h", "80");
  std::array<std::byte, 10> ten;
  auto r = runtime::RunSync(obfs.Read(ten));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 10u);
  // The first segment brought 50 bytes of data and the caller took 10. If the count stays the same
  // from here on, the other 40 came from the buffer and not from the stream.
  const std::size_t consumed = raw->Consumed();
  std::size_t got = 10;
  std::array<std::byte, 64> rest;
  // `rest` has room for more than the 40 bytes left, so a read that mixed in the tail would push
  // `got` past 50.
  while (got < 50) {
    auto n = runtime::RunSync(obfs.Read(rest));
    ASSERT_TRUE(n);
    got += *n;
  }
  EXPECT_EQ(got, 50u);
  EXPECT_EQ(raw->Consumed(), consumed);
  auto t = runtime::RunSync(obfs.Read(rest));
  ASSERT_TRUE(t);
  EXPECT_EQ(Text(std::span(rest).first(*t)), "tail");
}

TEST(HTTPObfs, HeadSplitOverReadsAndHeadWithoutData) {
  // Segments of 7 bytes split the head and its CRLFCRLF.
  auto s = std::make_unique<ScriptStream>(Cat(Bytes(kHead), Bytes("data")), 7);
  HTTPObfs obfs(std::move(s), "h", "80");
  std::array<std::byte, 64> buf;
  std::string out;
  // The data may come back in more than one piece. A successful read of zero bytes would keep this
  // loop spinning, hence the check on the count.
  while (out.size() < 4) {
    auto r = runtime::RunSync(obfs.Read(buf));
    ASSERT_TRUE(r);
    ASSERT_GT(*r, 0u);
    out += Text(std::span(buf).first(*r));
  }
  EXPECT_EQ(out, "data");

  // A head that ends exactly at a segment's end: the read goes on to the data.
  auto only = std::make_unique<ScriptStream>(Cat(Bytes(kHead), Bytes("z")), kHead.size());
  HTTPObfs o2(std::move(only), "h", "80");
  auto r = runtime::RunSync(o2.Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(std::span(buf).first(*r)), "z");
}

TEST(HTTPObfs, NoHeadEndWithinTheLimitIsEndOfStream) {
  auto s = std::make_unique<ScriptStream>(std::vector<std::byte>(kHTTPHeadLimit + 10, std::byte{'a'}),
                                          4000);
  HTTPObfs obfs(std::move(s), "h", "80");
  std::array<std::byte, 64> buf;
  auto r = runtime::RunSync(obfs.Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrEOF());
  // A connection that ends inside the head reports its own end.
  HTTPObfs cut(std::make_unique<ScriptStream>(Bytes("HTTP/1.1 101\r\n")), "h", "80");
  auto c = runtime::RunSync(cut.Read(buf));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrEOF());
}

// Each field gets its own run of values (a0 to bb, 40 to 5f) and the time four different bytes, so
// a swapped field or a wrong byte order shows up in the comparison.
HelloEntropy Fixed() {
  HelloEntropy e;
  e.Time = 0x01020304;
  for (std::size_t i = 0; i < e.Random.size(); ++i) e.Random[i] = std::byte(0xa0 + i);
  for (std::size_t i = 0; i < e.SessionID.size(); ++i) e.SessionID[i] = std::byte(0x40 + i);
  return e;
}

TEST(TLSObfs, ClientHelloByteForByte) {
  auto data = Bytes("hello");
  auto m = MakeClientHelloMsg(data, "example.com", Fixed());
  // 217 fixed bytes, 5 of data and 11 of name. The record length 00 e4 is 228, which leaves out
  // the 5-byte record header; the handshake length 00 00 e0 is 224, four bytes less again.
  ASSERT_EQ(m.size(), 233u);
  EXPECT_EQ(Hex(std::span(m).first(11)), "16 03 01 00 e4 01 00 00 e0 03 03");
  EXPECT_EQ(Hex(std::span(m).subspan(11, 4)), "01 02 03 04");
  EXPECT_EQ(Hex(std::span(m).subspan(15, 28)), Hex(Fixed().Random));
  EXPECT_EQ(std::to_integer<int>(m[43]), 32);
  EXPECT_EQ(Hex(std::span(m).subspan(44, 32)), Hex(Fixed().SessionID));
  EXPECT_EQ(Hex(std::span(m).subspan(76, 58)),
            "00 38 c0 2c c0 30 00 9f cc a9 cc a8 cc aa c0 2b c0 2f 00 9e c0 24 c0 28 00 6b c0 23 "
            "c0 27 00 67 c0 0a c0 14 00 39 c0 09 c0 13 00 33 00 9d 00 9c 00 3d 00 3c 00 35 00 2f "
            "00 ff");
  // The extensions' length 00 5f is 95: 79 fixed bytes plus 5 and 11. The ticket extension comes
  // first, with the data's length 00 05.
  EXPECT_EQ(Hex(std::span(m).subspan(134, 8)), "01 00 00 5f 00 23 00 05");
  EXPECT_EQ(Text(std::span(m).subspan(142, 5)), "hello");
  // Three nested lengths around an 11-byte name: 16 for the extension, 14 for the list and 11 for
  // the name itself.
  EXPECT_EQ(Hex(std::span(m).subspan(147, 9)), "00 00 00 10 00 0e 00 00 0b");
  EXPECT_EQ(Text(std::span(m).subspan(156, 11)), "example.com");
  EXPECT_EQ(Hex(std::span(m).subspan(167)),
            "00 0b 00 04 03 01 00 02 00 0a 00 0a 00 08 00 1d 00 17 00 19 00 18 00 0d 00 20 00 1e "
            "06 01 06 02 06 03 05 01 05 02 05 03 04 01 04 02 04 03 03 01 03 02 03 03 02 01 02 02 "
            "02 03 00 16 00 00 00 17 00 00");

  // An empty name keeps its extension, with lengths 5, 3 and 0, so the message is shorter by just
  // the 11 bytes of the name.
  auto empty = MakeClientHelloMsg(data, "", Fixed());
  ASSERT_EQ(empty.size(), 222u);
  EXPECT_EQ(Hex(std::span(empty).subspan(147, 9)), "00 00 00 05 00 03 00 00 00");
}

TEST(TLSObfs, LargeFirstWriteIsAHelloThenARecord) {
  auto s = std::make_unique<ScriptStream>(std::vector<std::byte>{});
  auto* raw = s.get();
  TLSObfs obfs(std::move(s), "example.com", Fixed);
  std::vector<std::byte> data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i * 7);
  auto w = runtime::RunSync(obfs.Write(data));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 20000u);
  // 20,000 bytes split into 16,384 in the hello and 3,616 in one record, whose length field is 0e
  // 20.
  ASSERT_EQ(raw->writeCalls.size(), 2u);
  auto hello = MakeClientHelloMsg(std::span(data).first(16384), "example.com", Fixed());
  ASSERT_EQ(raw->written.size(), hello.size() + 5 + 3616);
  EXPECT_TRUE(std::equal(hello.begin(), hello.end(), raw->written.begin()));
  auto rec = std::span(raw->written).subspan(hello.size());
  EXPECT_EQ(Hex(rec.first(5)), "17 03 03 0e 20");
  EXPECT_TRUE(std::equal(rec.begin() + 5, rec.end(), data.begin() + 16384));
}

TEST(TLSObfs, RecordsLongerThanTheBufferAndEmptyRecords) {
  std::vector<std::byte> wire(kServerHelloSkip, std::byte{0x16});
  // The skipped bytes run right up to the first length, so this record has no type and version
  // bytes of its own here.
  wire = Cat(wire, Bytes({0x00, 0x03, 'a', 'b', 'c'}));
  wire = Cat(wire, Bytes({0x17, 0x03, 0x03, 0x00, 0x00}));  // no data: skipped
  wire = Cat(wire, Bytes({0x17, 0x03, 0x03, 0x00, 0x0a, '0', '1', '2', '3', '4', '5', '6', '7', '8',
                          '9'}));
  wire = Cat(wire, Bytes({0x17, 0x03, 0x03, 0x00, 0x01, 'z'}));
  // Segments of 3 bytes and a buffer of 4 force the 10-byte record to be served over several
  // reads.
  TLSObfs obfs(std::make_unique<ScriptStream>(wire, 3), "s");
  std::array<std::byte, 4> buf;
  std::vector<std::string> reads;
  for (;;) {
    auto r = runtime::RunSync(obfs.Read(buf));
    if (!r) {
      EXPECT_EQ(r.error(), ErrEOF());
      break;
    }
    ASSERT_GT(*r, 0u);
    reads.push_back(Text(std::span(buf).first(*r)));
  }
  std::string all;
  for (auto& r : reads) all += r;
  // How the long record is cut depends on the segments, so the pieces are compared joined. The
  // first and last reads are checked alone, because one read must not run on into the next record.
  EXPECT_EQ(all, "abc0123456789z");
  EXPECT_EQ(reads.front(), "abc");
  EXPECT_EQ(reads.back(), "z");
}

}  // namespace
}  // namespace veyra::transport::simpleobfs
