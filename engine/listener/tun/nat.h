// The NAT every stack shares: a flow from the device is rewritten so that a local stack ends it
// on one listening port. Destination becomes the device's own address and that port, source
// another address of the device's subnet and a pooled port; the stack's answers, from the
// listening port to the pooled port, are rewritten back. The stack's accept finds the flow's
// original endpoints by the pooled port.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "engine/common/netip/netip.h"
#include "engine/listener/tun/packet.h"

namespace veyra::listener::tun {

struct NatFamily {
  netip::Addr local;  // the device's address: the stack listens here
  netip::Addr peer;   // the rewritten flows' source
};

struct NatSession {
  netip::AddrPort src, dst;  // as the device carried them
};

class Nat {
 public:
  using Clock = std::chrono::steady_clock;

  // `listenPort` per protocol (TCP, UDP; 0: that protocol is not rewritten). At most
  // `maxFlows` flows; beyond that the least recently seen flow gives up its port.
  Nat(std::optional<NatFamily> v4, std::optional<NatFamily> v6, std::uint16_t tcpPort,
      std::uint16_t udpPort, std::size_t maxFlows = 16384);

  enum class Verdict {
    Drop,     // not a packet this NAT can carry (unknown protocol, no session for an answer)
    Forward,  // a flow's packet, now addressed to the stack
    Reply,    // the stack's answer, now addressed to the flow's source
    Pass,     // not rewritten (its protocol has no listening port here)
  };
  // Rewrites a parsed packet in place. The first packet of a flow takes a port from the pool.
  Verdict Rewrite(std::span<std::uint8_t> pkt, const PacketView& v, Clock::time_point now);
  // The flow behind a pooled port, as the stack's accept or receive sees it.
  std::optional<NatSession> Lookup(std::uint8_t proto, std::uint16_t port) const;
  std::size_t Size() const;

  static constexpr std::uint16_t kFirstPort = 10000;

 private:
  struct Key {
    std::uint8_t proto;
    netip::AddrPort src, dst;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    std::uint16_t port;
    Clock::time_point seen;
  };
  using Lru = std::list<Entry>;  // most recently seen first

  const NatFamily* FamilyOf(const netip::Addr& a) const;
  std::optional<std::uint16_t> Allocate(std::uint8_t proto);
  void Drop(Lru::iterator it);

  std::optional<NatFamily> v4_, v6_;
  std::uint16_t tcpPort_, udpPort_;
  std::size_t maxFlows_;
  mutable std::mutex mu_;
  Lru lru_;
  std::unordered_map<Key, Lru::iterator, KeyHash> byKey_;
  // Per protocol (0: TCP, 1: UDP), the pooled port's entry.
  std::unordered_map<std::uint16_t, Lru::iterator> byPort_[2];
  std::uint16_t next_[2] = {kFirstPort, kFirstPort};
};

}  // namespace veyra::listener::tun
