/*
 * Checks the metadata codec against byte strings written out in hex. One table is encoded,
 * compared with the expected wire form and decoded again, covering IPv4, IPv6, domain and
 * address-free frames. A second table holds malformed metadata that the parser has to reject.
 */
#include "engine/transport/mux/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::transport::mux {
namespace {

// Turns digit pairs into bytes and skips spaces, so "0014 01" gives 00 14 01. Spaces may stand
// between pairs but not inside one, and an unpaired last digit is ignored.
std::vector<std::byte> Hex(std::string_view h) {
  std::vector<std::byte> out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The first four digits of each wire string are the metadata length and must match what follows.
// The domain row has 0014, that is 20: 4 head, 1 network, 2 port, 1 type, 1 name length and 11
// name bytes.
TEST(MuxFrame, XudpMetadataBytesBothWays) {
  const std::array<std::byte, 8> gid{std::byte{0}, std::byte{1}, std::byte{2}, std::byte{3},
                                     std::byte{4}, std::byte{5}, std::byte{6}, std::byte{7}};
  struct Case {
    const char* name;
    Metadata m;
    const char* wire;
  } cases[] = {
      {"new with global id",
       {0, SessionStatus::New, kOptionData, kNetworkUDP, socks5::ParseAddr("8.8.8.8:53"), gid},
       "0014 0000 01 01 02 0035 01 08080808 0001020304050607"},
      {"keep from the server",
       {0, SessionStatus::Keep, kOptionData, kNetworkUDP, socks5::ParseAddr("8.8.4.4:53"),
        std::nullopt},
       "000c 0000 02 01 02 0035 01 08080404"},
      {"new without global id",
       {0, SessionStatus::New, kOptionData, kNetworkUDP, socks5::ParseAddr("8.8.8.8:53"),
        std::nullopt},
       "000c 0000 01 01 02 0035 01 08080808"},
      {"domain and ipv6",
       {7, SessionStatus::New, 0, kNetworkTCP, socks5::ParseAddr("example.com:443"), std::nullopt},
       "0014 0007 01 00 01 01bb 02 0b 6578616d706c652e636f6d"},
      {"v6",
       {1, SessionStatus::Keep, 0, kNetworkUDP, socks5::ParseAddr("[::1]:53"), std::nullopt},
       "0018 0001 02 00 02 0035 03 00000000000000000000000000000001"},
      {"keep without address",
       {3, SessionStatus::Keep, kOptionData, 0, {}, std::nullopt},
       "0004 0003 02 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> out;
    AppendMetadata(out, c.m);
    EXPECT_EQ(out, Hex(c.wire));
    // Skips the length prefix, which AppendMetadata writes and ParseMetadata does not expect.
    auto back = ParseMetadata(std::span(out).subspan(2));
    // Has to stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->SessionID, c.m.SessionID);
    EXPECT_EQ(back->Status, c.m.Status);
    EXPECT_EQ(back->Network, c.m.Network);
    EXPECT_EQ(back->Target, c.m.Target);
    EXPECT_EQ(back->GlobalID, c.m.GlobalID);
  }
}

// These rows start at the session id, without a length prefix. The test asks for a failure but not
// for a particular error, so changing a message does not break it.
TEST(MuxFrame, BadMetadataIsRefused) {
  const char* bad[] = {
      "0000 01",                                          // under four bytes
      "0000 01 00 02 0035 01 0808",                       // short IPv4
      "0000 01 00 02 0035 02 00",                         // empty domain
      "0000 01 00 02 0035 02 05 6162",                    // domain longer than the input
      "0000 01 00 02 0035 09 08080808",                   // unknown address type
      "0000 01 00 07 0035 01 08080808",                   // unknown network
      "0000 02 00 02 0035 01 08080808 0001020304050607",  // global id only on New
      "0000 03 00 02 0035 01 08080808",                   // an End frame carries no address
      "0000 01 00 02 0035 01 08080808 00",                // leftovers
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    auto bytes = Hex(b);
    EXPECT_FALSE(ParseMetadata(bytes));
  }
}

}  // namespace
}  // namespace veyra::transport::mux
