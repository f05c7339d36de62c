/*
 * Parses each packet of a burst into a flow key and an ACK number, or into nothing when it is not
 * a plain ACK, and then drops an ACK when the next plain one of its flow is higher. Whatever the
 * parser does not recognise is kept.
 */
#include "engine/component/netstack/ack_thinning.h"

#include <array>
#include <cstring>
#include <optional>

namespace veyra::component::netstack {
namespace {

// The ports sit at offset 32 for both IP versions; an IPv4 flow fills only the first 8 address
// bytes.
struct PureAck {
  std::array<std::uint8_t, 36> flow{};  // addresses and ports, zero-padded
  std::uint32_t ack = 0;
};

std::optional<PureAck> AsPureAck(const std::vector<std::uint8_t>& p) {
  PureAck a;
  std::size_t l4 = 0, total = 0;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    const std::size_t ihl = (p[0] & 15) * 4u;
    // The mask leaves out the don't-fragment bit, so such packets still qualify.
    const bool fragment = ((p[6] & 0x3f) | p[7]) != 0;
    if (p[9] != 6 || ihl < 20 || fragment) return std::nullopt;
    total = (p[2] << 8) | p[3];
    l4 = ihl;
    std::memcpy(a.flow.data(), p.data() + 12, 8);
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    if (p[6] != 6) return std::nullopt;  // TCP right after the fixed header only
    total = 40 + ((p[4] << 8) | p[5]);
    l4 = 40;
    std::memcpy(a.flow.data(), p.data() + 8, 32);
  } else {
    return std::nullopt;
  }
  if (total > p.size() || total < l4 + 20) return std::nullopt;
  const std::uint8_t* t = p.data() + l4;
  // The upper four bits count 32-bit words: 8 means a 32-byte header.
  const std::size_t off = (t[12] >> 4) * 4u;
  if (off < 20 || l4 + off != total) return std::nullopt;  // carries payload (or is malformed)
  if ((t[13] & 0x3f) != 0x10) return std::nullopt;        // ACK alone
  for (std::size_t i = 20; i < off;) {
    const std::uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (kind != 8 || i + 10 > off || t[i + 1] != 10) return std::nullopt;  // timestamps only
    i += 10;
  }
  std::memcpy(a.flow.data() + 32, t, 4);
  a.ack = (std::uint32_t{t[8]} << 24) | (t[9] << 16) | (t[10] << 8) | t[11];
  return a;
}

}  // namespace

void ThinPureAcks(std::vector<std::vector<std::uint8_t>>& burst) {
  if (burst.size() < 2) return;
  std::vector<std::optional<PureAck>> acks;
  acks.reserve(burst.size());
  for (const auto& p : burst) acks.push_back(AsPureAck(p));
  std::vector<bool> drop(burst.size(), false);
  for (std::size_t i = 0; i < burst.size(); ++i) {
    if (!acks[i]) continue;
    for (std::size_t j = i + 1; j < burst.size(); ++j) {
      if (!acks[j] || acks[j]->flow != acks[i]->flow) continue;
      // Sequence space wraps: "more" is a positive distance below 2^31.
      const auto ahead = static_cast<std::int32_t>(acks[j]->ack - acks[i]->ack);
      if (ahead > 0) drop[i] = true;
      // Only the nearest later ACK of the flow counts. With 100, 200, 300 the first falls to the
      // second and the second to the third.
      break;
    }
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < burst.size(); ++i)
    if (!drop[i]) {
      // Skips moving a packet onto itself, which could empty it.
      if (w != i) burst[w] = std::move(burst[i]);
      ++w;
    }
  burst.resize(w);
}

}  // namespace veyra::component::netstack
