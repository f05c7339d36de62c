// One UDP association of TUIC version 5: writes in both relay modes with fragmentation, the
// bounded input of received packets, reassembly of fragments, and Dissociate on close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/common/pool/buffer.h"
#include "engine/transport/tuic/v5/basic_packet_conn.h"
#include "engine/transport/tuic/v5/protocol.h"

namespace veyra::transport::tuic::v5 {

// Reassembly memory shared by the associations of one connection.
struct FragBudget {
  explicit FragBudget(std::size_t limit) : limit(limit) {}
  const std::size_t limit;
  std::atomic<std::size_t> used{0};
};

inline constexpr std::size_t kMaxBagsPerAssociation = 64;
inline constexpr std::size_t kFragBudgetPerConnection = 4 << 20;
inline constexpr std::chrono::seconds kFragAge{10};

// Reassembly of fragmented packets by packet id. Bags expire 10 s after they were last touched;
// at most kMaxBagsPerAssociation bags are kept and the budget bounds their bytes, the least
// recently touched going first. Safe for concurrent feeders.
class DeFragger {
 public:
  explicit DeFragger(Clock clock = {}, std::shared_ptr<FragBudget> budget = {});
  ~DeFragger();
  DeFragger(const DeFragger&) = delete;
  DeFragger& operator=(const DeFragger&) = delete;

  // The complete packet when `p` completes one (or is whole), else nothing.
  std::optional<Packet> Feed(Packet p);
  std::size_t Bags() const;

 private:
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point touched;
    std::list<std::uint16_t>::iterator pos;
  };
  void DropLocked(std::uint16_t id);
  void ExpireLocked(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::shared_ptr<FragBudget> budget_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint16_t, Bag> bags_;
  std::list<std::uint16_t> lru_;  // front: least recently touched
};

using InputQueue = BasicInputQueue<Packet>;
using PacketConnOption = BasicPacketConnOption<std::uint16_t, InputQueue, kMaxFragmentSize>;

// Version 5 for BasicPacketConn: payloads over the relay size go in fragments.
struct PacketCodec {
  using Packet = v5::Packet;
  using Option = PacketConnOption;
  using Defrag = DeFragger;
  static Result<void> CheckSize(const Option&, std::size_t) { return {}; }
  static Task<Result<std::size_t>> Write(const Option& o, std::span<const std::byte> data,
                                         const constant::Addr& to);
  static void EncodeDissociate(std::uint16_t id, pool::Buffer& b) { NewDissociate(id).WriteTo(b); }
};

extern template class BasicPacketConn<PacketCodec>;
using PacketConn = BasicPacketConn<PacketCodec>;

// A packet id from the CSPRNG.
std::uint16_t NewPacketId();

}  // namespace veyra::transport::tuic::v5
