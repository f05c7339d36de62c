/*
 * Checks the codec against fixed vectors and by round trips, and the client's pure helpers without
 * a network. Key tests compare hashes, salts and derived keys in hex; metadata tests look at
 * single byte positions as well as decoded fields, so a mistake made alike in encoder and decoder
 * still shows. Segment tests write three segments into one buffer and read them back through a
 * FakeStream, intact, altered and with another key.
 */
#include <gtest/gtest.h>

#include "engine/common/net/test_util.h"
#include "engine/transport/mieru/client.h"
#include "engine/transport/mieru/codec.h"

namespace veyra::transport::mieru {
namespace {

using net::testing::FakeStream;

std::string Hex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[std::to_integer<int>(x) >> 4];
    s += d[std::to_integer<int>(x) & 15];
  }
  return s;
}

TEST(MieruKey, Vectors) {
  struct Case {
    const char *user, *pass, *hashed, *key;
  } cases[] = {
      {"alice", "secret", "67bd4b61fb2297a53b13269066af85af0bffd406a0f80c7d847653618a1e3b36",
       "883829a97447a4ab3cbcd9f1248f6ed4d72973a7e32c11752fa03b5dfb74600f"},
      {"ducaiguozei", "xijinping",
       "9ca18f157fb88d5b58f96211a6df318a50d5694e292b6acb196305cc2ccb9bc0",
       "00af7c56f58830ccf92771d6a6216adfd5575f1c53e2275ed2bf561cc92ff5ff"},
  };
  for (const auto& c : cases) {
    const Key h = HashPassword(c.pass, c.user);
    EXPECT_EQ(Hex(h), c.hashed) << c.user;
    EXPECT_EQ(Hex(DeriveKey(h, 1700000000)), c.key) << c.user;
    KeyCache cache(h);
    EXPECT_EQ(Hex(cache.For(1700000000)), c.key);
    // 1699999990 is 10 seconds past the minute and 1700000000 is 20, so both round down to
    // 1699999980 and share one key.
    EXPECT_EQ(Hex(cache.For(1699999990)), c.key);  // same minute, from the cache
  }
  EXPECT_EQ(RoundedTime(1700000000), 1699999980);
  EXPECT_EQ(Hex(TimeSalt(1699999980)),
            "fff6bcd44172af0a014ba36235f0b3ac37d9d12c5ac3a59b24e111fdb8ff936c");
  // The two sides of the rounding edge: 29 seconds past the minute goes down, 30 goes up to the
  // next.
  EXPECT_EQ(RoundedTime(1700000009), 1699999980);
  EXPECT_EQ(RoundedTime(1700000010), 1700000040);
}

TEST(MieruMetadata, RoundTripAndLimits) {
  Metadata s{.type = openSessionRequest, .timestamp = 28333333, .sessionID = 0xdeadbeef,
             .seq = 7, .status = 1, .payloadLen = 1024, .suffixLen = 255};
  auto b = EncodeMetadata(s);
  EXPECT_EQ(std::to_integer<int>(b[0]), 2);
  EXPECT_EQ(std::to_integer<int>(b[6]), 0xde);
  EXPECT_EQ(std::to_integer<int>(b[15]), 4);  // 1024 big-endian
  EXPECT_EQ(std::to_integer<int>(b[17]), 255);
  auto d = DecodeMetadata(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sessionID, 0xdeadbeefu);
  EXPECT_EQ(d->payloadLen, 1024);
  EXPECT_EQ(d->suffixLen, 255);

  // 32768 is the largest data payload and 0x8000 in hex, so byte 22, the high half of the length,
  // must be 0x80.
  Metadata m{.type = dataServerToClient, .sessionID = 9, .seq = 3, .unackSeq = 2,
             .windowSize = 300, .fragment = 1, .prefixLen = 17, .payloadLen = 32768,
             .suffixLen = 3};
  b = EncodeMetadata(m);
  EXPECT_EQ(std::to_integer<int>(b[21]), 17);
  EXPECT_EQ(std::to_integer<int>(b[22]), 0x80);
  d = DecodeMetadata(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowSize, 300);
  EXPECT_EQ(d->prefixLen, 17);
  EXPECT_EQ(d->unackSeq, 2u);

  // The first three are one byte over the limit of their kind: 1,024 for session, 32,768 for data,
  // 0 for ack. The other three carry types just outside 2 to 9, with a length that would pass.
  struct Bad {
    std::uint8_t type;
    std::uint16_t len;
  } bad[] = {{openSessionResponse, 1025}, {dataServerToClient, 32769}, {ackServerToClient, 1},
             {0, 0}, {1, 0}, {10, 0}};
  for (auto [type, len] : bad) {
    Metadata x{.type = type, .payloadLen = len};
    // EncodeMetadata checks nothing, which lets the test build records that DecodeMetadata must
    // refuse.
    auto e = EncodeMetadata(x);
    EXPECT_FALSE(DecodeMetadata(e)) << int(type) << " " << len;
  }
}

// Writer to reader through bytes; the nonce appears once, a flipped byte ends the reader.
TEST(MieruSegment, RoundTripAndTamper) {
  const Key key = DeriveKey(HashPassword("p", "u"), 1700000000);
  SegmentWriter w(NewAead(key));
  std::vector<std::byte> wire;
  std::vector<std::byte> big(kMaxPayload, std::byte{0x5a});
  Metadata open{.type = openSessionRequest, .sessionID = 5};
  w.Append(open, net::testing::Bytes("hello"), wire);
  Metadata data{.type = dataClientToServer, .sessionID = 5, .seq = 1};
  w.Append(data, big, wire);
  Metadata close{.type = closeSessionRequest, .sessionID = 5, .seq = 2};
  // No payload, so this segment takes one nonce step instead of two; being last, it shows that the
  // reader kept count through the two before it.
  w.Append(close, {}, wire);

  auto run = [&](std::vector<std::byte> bytes) {
    // The bytes and key are passed as parameters because a coroutine keeps those in its own frame,
    // while captures would live in the lambda object.
    return runtime::RunSync([](std::vector<std::byte> bytes, Key key)
                                -> constant::Task<std::vector<Result<Segment>>> {
      FakeStream s({std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
      SegmentReader r(NewAead(key));
      std::vector<Result<Segment>> out;
      for (int i = 0; i < 3; ++i) {
        out.push_back(co_await r.Read(s));
        // A reader is unusable after a failure, so the loop ends there and the number of results
        // tells which segment failed.
        if (!out.back()) break;
      }
      co_return out;
    }(std::move(bytes), key));
  };
  auto segs = run(wire);
  ASSERT_EQ(segs.size(), 3u);
  ASSERT_TRUE(segs[0] && segs[1] && segs[2]);
  EXPECT_EQ(net::testing::Text(segs[0]->payload), "hello");
  EXPECT_EQ(segs[1]->payload, big);
  EXPECT_EQ(segs[1]->md.seq, 1u);
  EXPECT_EQ(segs[2]->md.type, closeSessionRequest);
  EXPECT_TRUE(segs[2]->payload.empty());

  // A flipped byte inside the second segment's payload.
  auto bad = wire;
  // At most 574 bytes follow the second segment's ciphertext: its 16-byte tag, up to 255 of
  // padding, and a last segment of 48 plus up to 255. So 5,000 from the end falls inside the
  // 32,768 payload bytes whatever the random lengths are.
  bad[wire.size() - 5000] ^= std::byte{1};
  segs = run(bad);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_TRUE(segs[0]);
  EXPECT_FALSE(segs[1]);

  // Another key opens nothing.
  auto other = runtime::RunSync([](std::vector<std::byte> bytes) -> constant::Task<bool> {
    FakeStream s({std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
    // Same password and minute but user "v" instead of "u": the user name alone must change the
    // key.
    SegmentReader r(NewAead(DeriveKey(HashPassword("p", "v"), 1700000000)));
    co_return bool(co_await r.Read(s));
  }(wire));
  EXPECT_FALSE(other);
}

TEST(MieruClient, PortRangeAndLevels) {
  EXPECT_EQ(*ParsePortRange("2000-3000"), std::pair(2000, 3000));
  // Pins the lenient parse: signs are accepted, text after the second number is ignored, and the
  // numbers are not checked to be valid ports.
  EXPECT_EQ(*ParsePortRange("+5--7x"), std::pair(5, -7));
  EXPECT_FALSE(ParsePortRange("2000"));
  EXPECT_FALSE(ParsePortRange("a-b"));
  EXPECT_EQ(MaxSessions(std::nullopt), 4);
  EXPECT_EQ(MaxSessions(MultiplexingLevel::MULTIPLEXING_OFF), 1);
  EXPECT_EQ(MaxSessions(MultiplexingLevel::MULTIPLEXING_HIGH), 64);
  EXPECT_EQ((NetAddrSpec{.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .port = 80})
                .String(),
            "[::1]:80");
}

}  // namespace
}  // namespace veyra::transport::mieru
