/*
 * Checks the frame codec against wire bytes written out by hand, in both directions. Valid frames
 * are encoded, compared and parsed again; malformed headers must fail with the exact message for
 * their fault.
 */
#include "engine/transport/smux/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/common/net/test_util.h"

namespace veyra::transport::smux {
namespace {

// Reads pairs of hex digits and skips spaces, so the tables can group the header's fields. Spaces
// may stand only between pairs, not inside one.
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

using net::testing::Bytes;

TEST(SmuxFrame, BytesBothWays) {
  struct Case {
    std::uint8_t version;
    Command cmd;
    std::uint32_t id;
    std::string_view data;
    const char* wire;
  } cases[] = {
      {1, Command::SYN, 1, "", "01 00 0000 01000000"},
      {1, Command::PSH, 1, "hello", "01 02 0500 01000000 68656c6c6f"},
      {1, Command::NOP, 0, "", "01 03 0000 00000000"},
      {1, Command::FIN, 0x04030201, "", "01 01 0000 01020304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    std::vector<std::byte> out;
    AppendFrame(out, c.version, c.cmd, c.id, Bytes(c.data));
    EXPECT_EQ(out, Hex(c.wire));
    auto h = ParseHeader(std::span(out).first<kHeaderSize>(), c.version);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->Cmd, c.cmd);
    EXPECT_EQ(h->StreamID, c.id);
    EXPECT_EQ(h->Length, c.data.size());
  }
  // A 300-byte payload: the length is little-endian.
  std::vector<std::byte> out;
  AppendFrame(out, 1, Command::PSH, 7, std::vector<std::byte>(300));
  // 300 is 0x012c, so 2c comes first.
  EXPECT_EQ(out[2], std::byte{0x2c});
  EXPECT_EQ(out[3], std::byte{0x01});

  // An UPD frame with 8 bytes of payload: 00 00 01 00 is 65,536 consumed, 00 00 04 00 a window of
  // 262,144.
  const auto upd = Hex("02 04 0800 01000000 00000100 00000400");
  auto h = ParseHeader(std::span(upd).first<kHeaderSize>(), 2);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Cmd, Command::UPD);
  const auto u = ParseUpdate(std::span(upd).subspan<kHeaderSize, kUpdateSize>());
  EXPECT_EQ(u.Consumed, 65536u);
  EXPECT_EQ(u.Window, 262144u);
  const auto back = EncodeUpdate(u);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), upd.begin() + kHeaderSize));
}

TEST(SmuxFrame, BadHeadersAreRefused) {
  // The version passed in decides what is valid: command 4 is refused under version 1 but parsed
  // under version 2 above, where 5 is the first number out of range.
  struct Case {
    const char* wire;
    std::uint8_t version;
    const char* error;
  } cases[] = {
      {"02 02 0000 01000000", 1, "smux: invalid version"},
      {"01 04 0800 01000000", 1, "smux: invalid command"},  // UPD is version 2 only
      {"02 05 0000 01000000", 2, "smux: invalid command"},
      {"01 ff 0000 01000000", 1, "smux: invalid command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const auto in = Hex(c.wire);
    auto h = ParseHeader(std::span(in).first<kHeaderSize>(), c.version);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace veyra::transport::smux
