/*
 * Drives the server side with scripted input and compares results, errors and written bytes. The
 * tests follow the order of a connection: finding the key, reading the request, then exchanging
 * UDP frames. The frame test runs several reads on one connection, so a read that consumed too
 * much or too little would break the next one.
 */
#include "engine/transport/trojan/server.h"

#include <gtest/gtest.h>

#include <cctype>

#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::trojan {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Hex;
using testing::ScriptStream;

// Cuts or zero-pads the text to the fixed key size that Find takes.
std::array<std::byte, kKeySize> KeyBytes(std::string k) {
  std::array<std::byte, kKeySize> out{};
  for (std::size_t i = 0; i < kKeySize && i < k.size(); ++i) out[i] = std::byte(k[i]);
  return out;
}

TEST(TrojanServer, KeyTableComparesBytesAndTheLaterUserWins) {
  KeyTable t({{"a", "one"}, {"b", "two"}, {"c", "one"}});
  EXPECT_EQ(t.Find(KeyBytes(Key("one"))), "c");
  EXPECT_EQ(t.Find(KeyBytes(Key("two"))), "b");
  // The same key in upper case must miss, because the table holds lower-case hex and compares
  // bytes.
  auto upper = Key("two");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(t.Find(KeyBytes(upper)));
  EXPECT_FALSE(t.Find(KeyBytes(Key("three"))));
}

TEST(TrojanServer, RequestCommandsAndLineEnds) {
  // The inputs cover line-end bytes other than CRLF, a request without a line end, an unknown
  // command, a line end cut after one byte and an unknown address type.
  struct Case {
    std::vector<std::byte> in;
    bool lineEnd;
    std::string result;  // command and target, or the error
  } cases[] = {
      {Bytes({1, 1, 127, 0, 0, 1, 0, 80, 'x', 'y'}), true, "1 127.0.0.1:80"},
      {Bytes({3, 3, 1, 'a', 0, 53}), false, "3 a:53"},
      {Bytes({0x7f, 1, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), true, "127 0.0.0.0:0"},
      {Bytes({2, 1, 127, 0, 0, 1, 0, 80, 0x0d, 0x0a}), true, "unknown command"},
      {Bytes({1, 1, 127, 0, 0, 1, 0, 80, 0x0d}), true, "EOF"},
      {Bytes({1, 9, 127}), true, "SOCKS error"},  // unknown address type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    ScriptStream s(c.in);
    auto r = runtime::RunSync(ReadRequest(s, c.lineEnd));
    const std::string got =
        r ? std::to_string(r->Command) + " " + r->Target.String() : r.error().Message();
    // A substring match is enough, so an error may carry more text around the expected words.
    EXPECT_NE(got.find(c.result), std::string::npos) << got;
    // A successful read must consume the request exactly, as the bytes after it belong to the
    // payload.
    if (r) EXPECT_EQ(s.Remaining(), 0u);
  }
}

TEST(TrojanServer, EveryFrameNamesItsOwnAddress) {
  // The high length byte is fixed at 0, so a payload here must stay below 256 bytes.
  auto frame = [](std::vector<std::byte> addr, std::string_view payload) {
    return Cat(Cat(std::move(addr), Bytes({0, int(payload.size()), 0x0d, 0x0a})), Bytes(payload));
  };
  // The port bytes 0x1f 0x90 make 8080, and the third frame has an empty payload.
  auto in = Cat(Cat(frame(Bytes({1, 10, 0, 0, 1, 0, 53}), "to one"),
                    frame(Bytes({3, 4, 'h', 'o', 's', 't', 0x1f, 0x90}), "to host")),
                frame(Bytes({1, 10, 0, 0, 2, 0, 7}), ""));
  auto owned = std::make_unique<ScriptStream>(in, 3);
  // The connection takes ownership of the stream, so this pointer is valid only while pc lives.
  auto* s = owned.get();
  ServerPacketConn pc(std::move(owned));
  auto a = runtime::RunSync(pc.WaitReadFrom());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->from->String(), "10.0.0.1:53");
  EXPECT_EQ(Hex(a->data), Hex(Bytes("to one")));
  a->release();
  // Four bytes cut "to host" to "to h". The next read must still find the third frame.
  std::array<std::byte, 4> small;
  auto b = runtime::RunSync(pc.ReadFrom(small));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->second->String(), "host:8080");
  EXPECT_EQ(Hex(std::span(small).first(b->first)), Hex(Bytes("to h")));
  auto empty = runtime::RunSync(pc.WaitReadFrom());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
  // The three frames are used up, so another read fails.
  EXPECT_FALSE(runtime::RunSync(pc.WaitReadFrom()));

  // Answers are framed with their source.
  auto ans = Bytes("ok");
  auto from = constant::MakeUDPAddr(*netip::AddrPort::Parse("10.0.0.2:7"));
  ASSERT_TRUE(runtime::RunSync(pc.WriteTo(ans, from)));
  EXPECT_EQ(s->writeCalls.back(), "01 0a 00 00 02 00 07 00 02 0d 0a 6f 6b");
  auto none = runtime::RunSync(pc.WriteTo(ans, nullptr));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "address is invalid");
  // Over the frame limit on the wire.
  auto over = Cat(Bytes({1, 10, 0, 0, 1, 0, 53, 0x20, 0x01, 0x0d, 0x0a}), {});
  ServerPacketConn big(std::make_unique<ScriptStream>(over));
  EXPECT_FALSE(runtime::RunSync(big.WaitReadFrom()));
}

}  // namespace
}  // namespace veyra::transport::trojan
