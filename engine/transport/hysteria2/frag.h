// Splitting a UDP message into datagrams of a given size, and putting fragments back together
// keyed by (session id, packet id). Reassembly holds a bounded number of unfinished datagrams
// and bytes; beyond either bound the oldest unfinished one is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "engine/transport/hysteria2/protocol.h"

namespace veyra::transport::hysteria2 {

// `m` (FragID 0, FragCount 1) as messages of at most `maxSize` bytes each: `m` itself when it
// fits, else fragments that each repeat the header. Empty (the datagram is dropped) when even
// the header does not fit or more than 255 fragments would be needed.
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, std::size_t maxSize);

class Defragger {
 public:
  static constexpr std::size_t kMaxPending = 64;
  static constexpr std::size_t kMaxPendingBytes = 1 << 20;

  // The whole datagram once `m` completes it (an unfragmented `m` at once); none while parts
  // are missing or when `m` is malformed (no fragments, or an id not below the count).
  std::optional<UDPMessage> Feed(UDPMessage m);
  std::size_t Pending() const { return pending_.size(); }
  std::size_t PendingBytes() const { return bytes_; }

 private:
  using Key = std::pair<std::uint32_t, std::uint16_t>;
  struct Entry {
    std::vector<std::optional<UDPMessage>> frags;
    std::size_t have = 0, bytes = 0;
    std::list<Key>::iterator age;
  };
  void Drop(std::map<Key, Entry>::iterator it);

  std::map<Key, Entry> pending_;
  std::list<Key> order_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace veyra::transport::hysteria2
