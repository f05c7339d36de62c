/*
 * Checks the address conversions against exact wire bytes and the stream readers against scripted
 * input. The text tests cover which literal gets which type and what is refused; the reader tests
 * cover in-place results, exact consumption and the error for each place a stream can end. Both
 * readers are run on the same input where possible, so that they stay in step.
 */
#include "engine/transport/socks5/addr.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::socks5 {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ScriptStream;

// Expected bytes are type, host and big-endian port: 443 is 01 bb. Names start with their length,
// so the 12 characters of the zoned literal give 0c, and the case of a name is kept.
TEST(ParseAddr, Forms) {
  struct Case {
    std::string in, hex;
  };
  const Case cases[] = {
      {"1.2.3.4:80", "01 01 02 03 04 00 50"},
      // A mapped literal travels as IPv4.
      {"[::ffff:1.2.3.4]:80", "01 01 02 03 04 00 50"},
      {"[2001:db8::1]:443", "04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb"},
      {"abcdefghijkl:65535", "03 0c 61 62 63 64 65 66 67 68 69 6a 6b 6c ff ff"},
      // A zone has no byte form: the literal is carried as a name.
      {"[fe80::1%eth0]:1", "03 0c 66 65 38 30 3a 3a 31 25 65 74 68 30 00 01"},
      {"Example.COM:0", "03 0b 45 78 61 6d 70 6c 65 2e 43 4f 4d 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(ParseAddr(c.in).Bytes()), c.hex) << c.in;
}

TEST(ParseAddr, FailuresGiveEmpty) {
  const std::string h255(255, 'a');
  // The longest legal name: 1 type, 1 length, 255 name and 2 port bytes make 259, exactly
  // kMaxAddrLen.
  Addr longest = ParseAddr(h255 + ":1");
  EXPECT_EQ(longest.size(), 259u);
  EXPECT_EQ(longest.String(), h255 + ":1");
  // One character more than the limit, a port just past 65535, signs, a hex port, a missing or
  // empty port and an unclosed bracket.
  for (std::string in :
       {std::string(256, 'a') + ":1", std::string("a:65536"), std::string("a:-1"), std::string("a"),
        std::string("a:"), std::string("a:+1"), std::string("[::1:80"), std::string("a:0x10")})
    EXPECT_TRUE(ParseAddr(in).empty()) << in;
}

TEST(Addr, MappedAddressDependsOnConversion) {
  auto ap = *netip::AddrPort::Parse("[::ffff:1.2.3.4]:53");
  // The same endpoint has two encodings: this conversion keeps 16 bytes, the next one shortens it
  // to IPv4. Swapping one function for the other changes the wire bytes.
  EXPECT_EQ(Hex(AddrFromStdAddrPort(ap).Bytes()),
            "04 00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04 00 35");
  EXPECT_EQ(Hex(ParseAddrToSocksAddr(constant::MakeUDPAddr(ap)).Bytes()), "01 01 02 03 04 00 35");
  // The zero address is 16 zero bytes.
  EXPECT_EQ(AddrFromStdAddrPort(netip::AddrPort()).size(), 19u);
  // Non-endpoint addresses go through their text.
  auto text = std::make_shared<constant::TextAddr>("tcp", "abc:443");
  EXPECT_EQ(ParseAddrToSocksAddr(text).String(), "abc:443");
  // A null address is a legal input and gives the empty address.
  EXPECT_TRUE(ParseAddrToSocksAddr(nullptr).empty());
  auto v6 = *netip::AddrPort::Parse("[2001:db8::2]:8080");
  EXPECT_EQ(ParseAddrToSocksAddr(constant::MakeTCPAddr(v6)).String(), "[2001:db8::2]:8080");
}

TEST(Addr, String) {
  // Three name bytes follow the length 3, then 01 BB, which is 443.
  EXPECT_EQ(Addr(AddrView(Bytes({3, 3, 0x61, 0x62, 0x63, 0x01, 0xBB}))).String(), "abc:443");
  auto v6 = Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53});
  EXPECT_EQ(AddrView(v6).String(), "[::1]:53");
  // Sixteen address bytes whose last six are ff ff 10 0 0 1; the text must show just the IPv4
  // part.
  auto mapped = Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80});
  EXPECT_EQ(AddrView(mapped).String(), "10.0.0.1:80");
  // A name holding a colon is bracketed like an IPv6 host.
  EXPECT_EQ(AddrView(Bytes({3, 3, 'a', ':', 'b', 0, 1})).String(), "[a:b]:1");
  EXPECT_EQ(AddrView().String(), "");
}

TEST(ReadAddr, ShortBufferReadsNothing) {
  ScriptStream s(Bytes({1, 127, 0, 0, 1, 0, 80}));
  // One byte below kMaxAddrLen. The scripted IPv4 address needs only 7, yet the call must fail,
  // since the check does not depend on the type.
  std::vector<std::byte> buf(258);
  auto r = runtime::RunSync(ReadAddr(s, buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrShortBuffer()));
  EXPECT_EQ(r.error().Message(), "short buffer");
  EXPECT_EQ(s.Consumed(), 0u);
}

TEST(ReadAddr, ReadsExactlyOneAddressInPlace) {
  const std::string name(255, 'n');
  struct Case {
    std::vector<std::byte> in;
    std::string text;
  };
  // One case for each type; port bytes 1, 0 mean 256, which would catch a swapped byte order.
  const Case cases[] = {
      {Bytes({1, 127, 0, 0, 1, 0, 80}), "127.0.0.1:80"},
      {Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}), "[::1]:256"},
      {testing::Cat(testing::Cat(Bytes({3, 255}), Bytes(name)), Bytes({0, 1})), name + ":1"},
  };
  for (const auto& c : cases) {
    // Trailing bytes must stay unread; one-byte reads check the short-read loop.
    auto in = testing::Cat(c.in, Bytes({0xEE, 0xEE}));
    ScriptStream s(in, 1);
    std::vector<std::byte> buf(kMaxAddrLen);
    auto r = runtime::RunSync(ReadAddr(s, buf));
    ASSERT_TRUE(r) << r.error().Message();
    // The view has to start at the caller's buffer itself, which proves nothing was copied
    // elsewhere.
    EXPECT_EQ(r->Bytes().data(), buf.data());
    EXPECT_EQ(r->size(), c.in.size());
    EXPECT_EQ(r->String(), c.text);
    EXPECT_EQ(s.Remaining(), 2u);

    ScriptStream s0(in, 1);
    auto r0 = runtime::RunSync(ReadAddr0(s0));
    ASSERT_TRUE(r0);
    // Addr(*r) copies out of buf, so both readers are compared as owned addresses.
    EXPECT_EQ(*r0, Addr(*r));
    EXPECT_EQ(s0.Remaining(), 2u);
  }
}

TEST(ReadAddr, Failures) {
  std::vector<std::byte> buf(kMaxAddrLen);
  {
    ScriptStream s(Bytes({2, 0, 0, 0, 0, 0, 0}));
    auto r = runtime::RunSync(ReadAddr(s, buf));
    ASSERT_FALSE(r);
    // As gives a pointer that is null when the error holds no such payload, so it is asserted
    // before the next line follows it.
    ASSERT_NE(r.error().As<Error>(), nullptr);
    EXPECT_EQ(r.error().As<Error>()->Code, 8);
    EXPECT_EQ(r.error().Message(), "SOCKS error: 8");
    // The type byte alone is enough: an unknown type is refused before more is read.
    ScriptStream s0(Bytes({2}));
    EXPECT_EQ(runtime::RunSync(ReadAddr0(s0)).error().Message(), "SOCKS error: 8");
  }
  // A stream that ends inside the address passes the reader's error up.
  // (Like io.ReadFull, each field read ends with EOF when nothing of it came.)
  struct Case {
    std::vector<std::byte> in;
    const veyra::Error& err;
  };
  // The second case gets 2 of the 6 bytes after the type, so its end is unexpected. The third ends
  // right before the length byte, and that separate one-byte read sees a plain EOF. The last gets
  // 2 of 7.
  const Case cases[] = {{Bytes({}), ErrEOF()},
                        {Bytes({1, 127, 0}), ErrUnexpectedEOF()},
                        {Bytes({3}), ErrEOF()},
                        {Bytes({3, 5, 'a', 'b'}), ErrUnexpectedEOF()}};
  for (const auto& [in, err] : cases) {
    ScriptStream s(in);
    auto r = runtime::RunSync(ReadAddr(s, buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(err)) << Hex(in) << ": " << r.error().Message();
    ScriptStream s0(in);
    // For the owned reader only the failure itself is checked, not which error it is.
    EXPECT_FALSE(runtime::RunSync(ReadAddr0(s0)));
  }
}

}  // namespace
}  // namespace veyra::transport::socks5
