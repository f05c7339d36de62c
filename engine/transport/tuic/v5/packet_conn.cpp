/*
 * Sends UDP payloads as TUIC packets, splitting them when they exceed the datagram size, and
 * rebuilds packets from received fragments. Write picks datagrams or a unidirectional stream by
 * relay mode. On the receiving side Feed collects fragments in bags by packet id; a map finds them
 * and a list keeps them in order of last use for expiry and eviction. Their bytes are charged to a
 * budget shared across the connection's associations.
 */
#include "engine/transport/tuic/v5/packet_conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "engine/common/pool/buffer.h"
#include "engine/common/quic/errors.h"
#include "engine/transport/tuic/v5/basic_packet_conn_impl.h"

namespace veyra::transport::tuic::v5 {

namespace {

std::chrono::steady_clock::time_point Now(const Clock& c) {
  return c ? c() : std::chrono::steady_clock::now();
}

using packet_detail::BufferGuard;

}  // namespace

std::uint16_t NewPacketId() {
  std::uint8_t b[2];
  if (RAND_bytes(b, 2) != 1) std::abort();
  return std::uint16_t((b[0] << 8) | b[1]);
}

DeFragger::DeFragger(Clock clock, std::shared_ptr<FragBudget> budget)
    : clock_(std::move(clock)), budget_(std::move(budget)) {}

DeFragger::~DeFragger() {
  // Dropping each bag, rather than just freeing the map, returns its bytes to the shared budget,
  // which may outlive this association.
  std::lock_guard lock(mu_);
  while (!lru_.empty()) DropLocked(lru_.front());
}

std::size_t DeFragger::Bags() const {
  std::lock_guard lock(mu_);
  return bags_.size();
}

// The caller holds mu_. The id is taken by value because callers pass lru_.front(), whose node is
// erased here.
void DeFragger::DropLocked(std::uint16_t id) {
  auto it = bags_.find(id);
  if (it == bags_.end()) return;
  if (budget_) budget_->used -= it->second.bytes;
  lru_.erase(it->second.pos);
  bags_.erase(it);
}

void DeFragger::ExpireLocked(std::chrono::steady_clock::time_point now) {
  while (!lru_.empty()) {
    auto& b = bags_.at(lru_.front());
    // The list is ordered by last touch, so the first bag young enough ends the scan.
    if (now - b.touched < kFragAge) break;
    DropLocked(lru_.front());
  }
}

std::optional<Packet> DeFragger::Feed(Packet p) {
  // Whole packets skip the lock and the budget.
  if (p.fragTotal < 2) return p;
  if (p.fragId >= p.fragTotal) return std::nullopt;
  const auto now = Now(clock_);
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  const std::uint16_t id = p.pktId;
  auto it = bags_.find(id);
  if (it == bags_.end()) {
    while (bags_.size() >= kMaxBagsPerAssociation) DropLocked(lru_.front());
    it = bags_.emplace(id, Bag{}).first;
    it->second.pos = lru_.insert(lru_.end(), id);
  } else {
    // Moves the node without invalidating the iterator stored in the bag.
    lru_.splice(lru_.end(), lru_, it->second.pos);
  }
  Bag& bag = it->second;
  bag.touched = now;
  // True for a new bag, whose list is empty, and for an id reused with another fragment count. In
  // the second case the old fragments are discarded and their bytes given back.
  if (bag.frags.size() != p.fragTotal) {
    if (budget_) budget_->used -= bag.bytes;
    bag.frags.assign(p.fragTotal, std::nullopt);
    bag.count = 0;
    bag.bytes = 0;
  }
  // The first copy of a fragment wins; a duplicate still refreshes the bag's age.
  if (bag.frags[p.fragId]) return std::nullopt;
  const std::size_t n = p.data.size();
  if (budget_) {
    // Oldest bags of this association make room first; what others hold is not ours to drop.
    while (budget_->used + n > budget_->limit && lru_.front() != id) DropLocked(lru_.front());
    // Only this bag is left and it still does not fit, so it goes as a whole: without this
    // fragment it could not complete.
    if (budget_->used + n > budget_->limit) {
      DropLocked(id);
      return std::nullopt;
    }
    budget_->used += n;
  }
  bag.bytes += n;
  const std::uint8_t slot = p.fragId;
  bag.frags[slot] = std::move(p);
  if (++bag.count < bag.frags.size()) return std::nullopt;

  std::size_t total = 0;
  for (const auto& f : bag.frags) total += f->data.size();
  // Fragment 0 is the base because it carries the real address; the others are sent with an empty
  // one.
  Packet out = std::move(*bag.frags[0]);
  out.data.reserve(total);
  for (std::size_t i = 1; i < bag.frags.size(); ++i)
    out.data.insert(out.data.end(), bag.frags[i]->data.begin(), bag.frags[i]->data.end());
  out.size = std::uint16_t(out.data.size());
  out.fragTotal = 1;
  out.fragId = 0;
  DropLocked(id);
  return out;
}

namespace {

// Sends `p` as datagrams of at most `fragSize` data bytes each.
Result<void> FragWriteNative(const PacketConnOption& o, const Packet& p, std::int64_t fragSize) {
  if (fragSize <= 0)
    return Unexpected(Error::New("tuic: fragment size " + std::to_string(fragSize) + " is not positive"));
  const std::size_t size = std::size_t(fragSize);
  // Rounds up: 2500 bytes at 1200 each give (2500 + 1199) / 1200 = 3 fragments of 1200, 1200 and
  // 100.
  const std::size_t total = (p.data.size() + size - 1) / size;
  // The fragment count travels in one byte.
  if (total > 255)
    return Unexpected(Error::New("tuic: payload needs " + std::to_string(total) + " fragments"));
  BufferGuard g;
  Address none;
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t off = i * size;
    const std::size_t n = std::min(size, p.data.size() - off);
    Packet f;
    f.head = p.head;
    f.assocId = p.assocId;
    f.pktId = p.pktId;
    f.fragTotal = std::uint8_t(total);
    f.fragId = std::uint8_t(i);
    f.size = std::uint16_t(n);
    f.addr = i == 0 ? p.addr : none;
    f.data.assign(p.data.begin() + off, p.data.begin() + off + n);
    g.b->Reset();
    f.WriteTo(*g.b);
    if (auto r = o.transport->SendDatagram(g.b->Bytes()); !r) return r;
  }
  return {};
}

}  // namespace

Task<Result<std::size_t>> PacketCodec::Write(const Option& o, std::span<const std::byte> data,
                                             const constant::Addr& to) {
  auto addr = NewAddressNetAddr(to);
  if (!addr) co_return Unexpected(addr.error());
  Packet p = NewPacket(o.connId, NewPacketId(), 1, 0, std::uint16_t(data.size()),
                       std::move(*addr), std::vector<std::byte>(data.begin(), data.end()));
  if (o.mode == common::UdpRelayMode::kNative) {
    Result<void> r;
    if (o.maxUdpRelayPacketSize < std::int64_t(data.size())) {
      r = FragWriteNative(o, p, o.maxUdpRelayPacketSize);
    } else {
      BufferGuard g;
      p.WriteTo(*g.b);
      r = o.transport->SendDatagram(g.b->Bytes());
    }
    if (!r) {
      const quic::QuicError* q = quic::QuicOf(r.error());
      if (!q || q->kind != quic::QuicError::Kind::kDatagramTooLarge) co_return Unexpected(r.error());
      // The error's code is used as the largest datagram size; less the packet overhead it gives
      // the data per fragment. The whole payload is sent again under the same packet id.
      r = FragWriteNative(o, p, std::int64_t(q->code) - std::int64_t(PacketOverhead()));
      if (!r) co_return Unexpected(r.error());
    }
    co_return data.size();
  }
  BufferGuard g;
  p.WriteTo(*g.b);
  if (auto r = co_await o.transport->SendUniStream(g.b->Bytes()); !r)
    co_return Unexpected(r.error());
  co_return data.size();
}

// Matches the extern declaration in the header, so other sources link to this one instantiation.
template class BasicPacketConn<PacketCodec>;

}  // namespace veyra::transport::tuic::v5
