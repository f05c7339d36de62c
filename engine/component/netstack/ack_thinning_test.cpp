/*
 * Builds IPv4 and IPv6 TCP segments byte by byte, thins a burst of them and compares what is left
 * with the expected packets, in order. The first test runs a table of bursts, the second mixes in
 * packets that the parser has to refuse.
 */
#include "engine/component/netstack/ack_thinning.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::component::netstack {
namespace {

// The defaults describe a pure ACK over IPv4 with timestamps, so a case spells out only what
// differs.
struct Seg {
  int flow = 0;  // source port 1000 + flow
  std::uint32_t ack = 0;
  std::uint8_t flags = 0x10;
  std::size_t payload = 0;
  bool sack = false;
  bool v6 = false;
};

// Fills in just the fields that the thinning reads; checksums, sequence numbers and windows stay
// zero.
std::vector<std::uint8_t> Make(const Seg& s) {
  const std::size_t opts = s.sack ? 12 : 12;  // timestamps (NOP NOP TS) or SACK-permitted+SACK
  const std::size_t l3 = s.v6 ? 40 : 20, tcp = 20 + opts;
  std::vector<std::uint8_t> p(l3 + tcp + s.payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte fixed header, whereas the IPv4 one below covers
    // the whole packet.
    const std::size_t len = tcp + s.payload;
    p[4] = static_cast<std::uint8_t>(len >> 8);
    p[5] = static_cast<std::uint8_t>(len);
    p[6] = 6;
    p[23] = 2;
    p[39] = 1;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[9] = 6;
    p[12] = 10, p[15] = 2, p[16] = 10, p[19] = 1;
  }
  std::uint8_t* t = p.data() + l3;
  const int port = 1000 + s.flow;
  t[0] = static_cast<std::uint8_t>(port >> 8);
  t[1] = static_cast<std::uint8_t>(port);
  t[3] = 80;
  t[8] = static_cast<std::uint8_t>(s.ack >> 24);
  t[9] = static_cast<std::uint8_t>(s.ack >> 16);
  t[10] = static_cast<std::uint8_t>(s.ack >> 8);
  t[11] = static_cast<std::uint8_t>(s.ack);
  // With 12 option bytes the header is 32 bytes, or 8 words, which gives 0x80.
  t[12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  t[13] = s.flags;
  if (s.sack) {
    const std::uint8_t o[] = {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    std::copy(std::begin(o), std::end(o), t + 20);
  } else {
    const std::uint8_t o[] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    std::copy(std::begin(o), std::end(o), t + 20);
  }
  return p;
}

TEST(ThinPureAcks, KeepsWhatASenderNeeds) {
  struct Case {
    const char* name;
    std::vector<Seg> in;
    std::vector<std::size_t> kept;  // indices of `in`
  };
  const Case cases[] = {
      {"a rising run keeps its last", {{0, 100}, {0, 200}, {0, 300}}, {2}},
      {"duplicate ACKs all stay", {{0, 100}, {0, 100}, {0, 100}}, {0, 1, 2}},
      {"flows apart", {{0, 100}, {1, 200}, {0, 300}, {1, 150}}, {1, 2, 3}},
      {"data segments stay", {{0, 100, 0x18, 10}, {0, 200, 0x18, 10}}, {0, 1}},
      {"an ACK before a data segment and a later ACK goes", {{0, 100}, {0, 150, 0x18, 5}, {0, 200}},
       {1, 2}},
      {"FIN, SYN and RST stay", {{0, 100, 0x11}, {0, 200, 0x12}, {0, 300, 0x14}, {0, 400}},
       {0, 1, 2, 3}},
      {"SACK blocks stay", {{0, 100, 0x10, 0, true}, {0, 200}}, {0, 1}},
      {"the sequence space wraps", {{0, 0xfffffff0u}, {0, 0x10}}, {1}},
      {"a smaller number later keeps the earlier", {{0, 0x10}, {0, 0xfffffff0u}}, {0, 1}},
      {"IPv6", {{0, 100, 0x10, 0, false, true}, {0, 200, 0x10, 0, false, true}}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> burst;
    for (const auto& s : c.in) burst.push_back(Make(s));
    std::vector<std::vector<std::uint8_t>> want;
    // Copied before the call, because thinning moves packets within the burst.
    for (auto i : c.kept) want.push_back(burst[i]);
    ThinPureAcks(burst);
    EXPECT_EQ(burst, want);
  }
}

TEST(ThinPureAcks, MalformedAndForeignPacketsStay) {
  std::vector<std::vector<std::uint8_t>> burst = {
      {}, {0x45, 0, 0, 10}, std::vector<std::uint8_t>(40, 0x60), Make({0, 100}), Make({0, 200})};
  // Makes the third packet an IPv6 one that carries no TCP.
  burst[2][6] = 17;  // UDP
  auto last = burst.back();
  ThinPureAcks(burst);
  // The three foreign packets stay and the ACK of 100 falls to that of 200, so five become four.
  ASSERT_EQ(burst.size(), 4u);
  EXPECT_EQ(burst.back(), last);
}

}  // namespace
}  // namespace veyra::component::netstack
