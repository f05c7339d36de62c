/*
 * Checks the client codec against exact bytes and error texts, using scripted streams in place of
 * a network. Frame builds input whose announced length can exceed the body, which allows cut-off
 * frames. The tests cover the header, the payload limit, truncation of long frames, and the points
 * where ReadFrom and WaitReadFrom treat the same input differently.
 */
#include "engine/transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::trojan {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::ScriptStream;

// The body is the smaller of length and body, so by default it is complete, while Frame(kSrc, 10,
// 4) announces 10 bytes and supplies 4.
std::vector<std::byte> Frame(std::vector<std::byte> addr, std::size_t length,
                             std::size_t body = SIZE_MAX) {
  auto f = Cat(std::move(addr), Bytes({int(length >> 8), int(length & 0xff), 0x0d, 0x0a}));
  f.resize(f.size() + std::min(length, body), std::byte{0x61});
  return f;
}
const std::vector<std::byte> kSrc = Bytes({1, 8, 8, 8, 8, 0, 53});

TEST(TrojanTest, KeyAndHeader) {
  EXPECT_EQ(Key("password"), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
  EXPECT_EQ(Key(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  ScriptStream s({});
  const auto key = Key("password");
  auto r = runtime::RunSync(WriteHeader(s, key, kCommandTCP, socks5::ParseAddr("127.0.0.1:80")));
  ASSERT_TRUE(r) << r.error().Message();
  // The header has to leave in a single write.
  ASSERT_EQ(s.writeCalls.size(), 1u);
  EXPECT_EQ(s.written, Cat(Bytes(key), Bytes({0x0d, 0x0a, 1, 1, 127, 0, 0, 1, 0, 0x50, 0x0d, 0x0a})));
  EXPECT_EQ(s.written.size(), 68u);
}

TEST(TrojanTest, WritePacketLimit) {
  const auto to = socks5::ParseAddr("8.8.8.8:53");
  // Covers an empty payload, a small one and the largest allowed, which still goes out as one
  // frame.
  for (std::size_t size : {std::size_t(0), std::size_t(2), kMaxPayloadSize}) {
    ScriptStream s({});
    std::vector<std::byte> payload(size, std::byte{7});
    auto n = runtime::RunSync(WritePacket(s, to, payload));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, size);
    ASSERT_EQ(s.writeCalls.size(), 1u);
    auto want = Frame(kSrc, size);
    // The head is 11 bytes: 7 of address, 2 of length and 2 of CRLF. The filler after it is
    // replaced by the payload byte used here.
    std::fill(want.begin() + 11, want.end(), std::byte{7});
    EXPECT_EQ(s.written, want);
  }
  ScriptStream s({});
  std::vector<std::byte> big(kMaxPayloadSize + 1);
  EXPECT_FALSE(runtime::RunSync(WritePacket(s, to, big)));
  // An oversized payload must fail with nothing on the stream, not even a head.
  EXPECT_TRUE(s.written.empty());
}

TEST(TrojanTest, ReadFromCutsLongFrameAndKeepsStep) {
  // The second frame's port bytes 1, 0 give 256, which would read as 1 if the order were swapped.
  auto in = Cat(Frame(kSrc, 1000), Frame(Bytes({1, 1, 2, 3, 4, 1, 0}), 5));
  auto owned = std::make_unique<ScriptStream>(in, 300);
  PacketConn pc(std::move(owned));
  std::vector<std::byte> buf(600);
  auto a = runtime::RunSync(pc.ReadFrom(buf));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->first, 600u);
  EXPECT_EQ(a->second->String(), "8.8.8.8:53");
  // The first read delivered 600 of 1000 bytes. This one succeeds only if the other 400 were
  // skipped.
  auto b = runtime::RunSync(pc.ReadFrom(buf));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->first, 5u);
  EXPECT_EQ(b->second->String(), "1.2.3.4:256");
}

TEST(TrojanTest, ReadErrorsAndWaitReadFrom) {
  const auto domain = Bytes({3, 1, 'a', 0, 80});
  // The two readers differ in several rows. A length of 8193 exceeds ReadFrom's limit but fits the
  // other's 16384-byte buffer. A domain source fails ReadFrom but only leaves the address empty in
  // WaitReadFrom. A 100-byte buf is too small for ReadFrom to read an address into, while
  // WaitReadFrom takes no buffer from the caller.
  struct Case {
    std::vector<std::byte> in;
    std::size_t buf;
    const char* readFrom;       // error of ReadFrom, "" for success
    bool waitOK;                // WaitReadFrom succeeds
    bool waitHasAddr;
    std::size_t waitLen;
  } cases[] = {
      {Frame(kSrc, 8193), 600, "packet invalid", true, true, 8193},
      {Frame(domain, 3), 600, "parse addr error", true, false, 3},
      {Frame(kSrc, 0), 600, "", true, true, 0},
      {Frame(kSrc, 3), 100, "read addr error", true, true, 3},
      {Frame(kSrc, 16385), 600, "packet invalid", false, false, 0},
      {Frame(kSrc, 10, 4), 600, "read packet error", false, false, 0},
      {Bytes({1, 8, 8}), 600, "read addr error", false, false, 0},
      {Cat(kSrc, Bytes({0})), 600, "read length error", false, false, 0},
      {Cat(kSrc, Bytes({0, 1, 0x0d})), 600, "read crlf error", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Hex(std::span(c.in).first(std::min<std::size_t>(c.in.size(), 12))));
    // The readers get separate streams over the same input, since reading consumes it.
    PacketConn r(std::make_unique<ScriptStream>(c.in));
    std::vector<std::byte> buf(c.buf);
    auto got = runtime::RunSync(r.ReadFrom(buf));
    if (*c.readFrom) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.readFrom);
    } else {
      EXPECT_TRUE(got);
    }
    PacketConn w(std::make_unique<ScriptStream>(c.in));
    auto wr = runtime::RunSync(w.WaitReadFrom());
    ASSERT_EQ(bool(wr), c.waitOK);
    if (!wr) continue;
    EXPECT_EQ(bool(wr->from), c.waitHasAddr);
    EXPECT_EQ(wr->data.size(), c.waitLen);
    // An empty frame comes without a release function, so it is tested before the call.
    if (wr->release) wr->release();
  }
}

TEST(TrojanTest, WriteToTakesItsOwnAddress) {
  auto owned = std::make_unique<ScriptStream>(std::vector<std::byte>{});
  // Kept to inspect the written bytes after ownership has moved to pc.
  auto* s = owned.get();
  PacketConn pc(std::move(owned));
  const auto payload = Bytes({0x12, 0x34});
  auto n = runtime::RunSync(pc.WriteTo(payload, constant::MakeUDPAddr(
                                                    *netip::AddrPort::Parse("8.8.8.8:53"))));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(testing::Hex(s->written), "01 08 08 08 08 00 35 00 02 0d 0a 12 34");
}

}  // namespace
}  // namespace veyra::transport::trojan
