/*
 * Checks framing and unframing on hand-written bytes and in-memory streams, without an HTTP/2
 * connection. The reader test builds its input with the header function that the test before it
 * checks.
 */
#include "engine/transport/gun/gun.h"

#include <gtest/gtest.h>

#include "engine/common/net/test_util.h"
#include "engine/common/runtime/sync.h"

namespace veyra::transport::gun {
namespace {

using constant::Task;
using net::testing::FakeStream;
using net::testing::Text;

std::string Hex(std::span<const std::byte> b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (auto x : b) {
    auto v = static_cast<unsigned>(x);
    if (!out.empty()) out += ' ';
    out += d[v >> 4];
    out += d[v & 15];
  }
  return out;
}

std::string Message(const std::string& payload) {
  std::array<std::byte, kFrontHeadroom> h;
  std::size_t n = PutMessageHeader(h, payload.size());
  return Text(std::span(h).first(n)) + payload;
}

TEST(Gun, MessageHeaders) {
  std::array<std::byte, kFrontHeadroom> h;
  // 127 is the largest length with a one-byte varint: 1 + 1 + 127 = 0x81. At 128 the varint takes
  // two bytes, so the total becomes 1 + 2 + 128 = 0x83.
  EXPECT_EQ(Hex(std::span(h).first(PutMessageHeader(h, 127))), "00 00 00 00 81 0A 7F");
  EXPECT_EQ(Hex(std::span(h).first(PutMessageHeader(h, 128))), "00 00 00 00 83 0A 80 01");
  EXPECT_EQ(Hex(std::span(h).first(PutMessageHeader(h, 0))), "00 00 00 00 02 0A 00");
  EXPECT_EQ(CallPath(""), "/GunService/Tun");
  EXPECT_EQ(CallPath("a b"), "/a b/Tun");
}

TEST(Gun, ReaderSpansReadsSkipsEmptyMessagesAndRefusesBadLengths) {
  runtime::RunSync([]() -> Task<void> {
    // A message longer than the 4096-byte read buffer, arriving in odd pieces, then an empty
    // message and a short one.
    std::string big(10000, 'x');
    // A repeating alphabet rather than one letter, so lost or swapped pieces can show in the
    // comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    std::string wire = Message(big) + Message("") + Message("end");
    std::deque<std::string> chunks;
    // The wire text is 10008 + 7 + 10 = 10025 bytes, cut into 13 pieces that line up with neither
    // the read buffer nor the caller's 3000-byte span.
    for (std::size_t i = 0; i < wire.size(); i += 777) chunks.push_back(wire.substr(i, 777));
    MessageReader r(std::make_unique<FakeStream>(chunks));
    std::string got;
    std::byte buf[3000];
    for (;;) {
      auto n = co_await r.Read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().Is(ErrEOF())) << n.error().Message();
        break;
      }
      got += Text(std::span(buf).first(*n));
    }
    EXPECT_EQ(got, big + "end");

    const std::string bad[] = {
        std::string("\0\0\0\0\x0b\x0a", 6) + std::string(10, '\xff'),  // varint over 64 bits
        std::string("\0\0\0\0\x0b\x0a\x80", 7),                        // varint cut off
    };
    for (const auto& b : bad) {
      MessageReader br(std::make_unique<FakeStream>(std::deque<std::string>{b}));
      auto n = co_await br.Read(buf);
      EXPECT_TRUE(!n && n.error().Message() == "invalid length");
    }
    // A huge announced length sizes nothing: the read just ends short.
    MessageReader hr(std::make_unique<FakeStream>(std::deque<std::string>{
        std::string("\0\0\0\0\x0b\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 15) + "ab"}));
    // The nine varint bytes decode to 2^63 - 1, a valid length; the read is then capped at the
    // 3000 bytes of buf and the body ends after "ab".
    auto n = co_await hr.Read(buf);
    EXPECT_TRUE(!n && n.error().Is(ErrUnexpectedEOF()));
  }());
}

}  // namespace
}  // namespace veyra::transport::gun
