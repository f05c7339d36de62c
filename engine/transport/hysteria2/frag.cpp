/*
 * Cuts a UDP message into fragments that fit a datagram and rebuilds messages from fragments in
 * whatever order they arrive. Feed files each fragment in the slot of its FragID and returns the
 * message once the slots are full. The map, the age list and the byte total describe the same set
 * of entries, so entries leave only through Drop, which updates all three.
 */
#include "engine/transport/hysteria2/frag.h"

#include <algorithm>

namespace veyra::transport::hysteria2 {

std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, std::size_t maxSize) {
  if (m.Size() <= maxSize) return {m};
  const std::size_t header = m.HeaderSize();
  // Past this test chunk is at least 1, so the division below is defined.
  if (header >= maxSize) return {};
  const std::size_t chunk = maxSize - header;
  // Rounds up: 3000 bytes in chunks of 1180 give 3 fragments, of 1180, 1180 and 640 bytes.
  const std::size_t count = (m.Data.size() + chunk - 1) / chunk;
  if (count > 255) return {};
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.SessionID = m.SessionID;
    f.PacketID = m.PacketID;
    f.FragID = static_cast<std::uint8_t>(i);
    f.FragCount = static_cast<std::uint8_t>(count);
    f.Addr = m.Addr;
    const std::size_t off = i * chunk;
    const std::size_t n = std::min(chunk, m.Data.size() - off);
    f.Data.assign(m.Data.begin() + off, m.Data.begin() + off + n);
    out.push_back(std::move(f));
  }
  return out;
}

// The entry is erased last, because its byte count and list position are read from it first.
void Defragger::Drop(std::map<Key, Entry>::iterator it) {
  bytes_ -= it->second.bytes;
  order_.erase(it->second.age);
  pending_.erase(it);
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.FragCount == 0 || m.FragID >= m.FragCount) return std::nullopt;
  if (m.FragCount == 1) return m;
  const Key key{m.SessionID, m.PacketID};
  auto it = pending_.find(key);
  // A count that differs from the first fragment's starts the datagram over.
  if (it != pending_.end() && it->second.frags.size() != m.FragCount) {
    Drop(it);
    it = pending_.end();
  }
  if (it == pending_.end()) {
    // Makes room before inserting, so the map never exceeds kMaxPending entries.
    if (pending_.size() >= kMaxPending) Drop(pending_.find(order_.front()));
    it = pending_.emplace(key, Entry{}).first;
    it->second.frags.resize(m.FragCount);
    it->second.age = order_.insert(order_.end(), key);
  }
  Entry& e = it->second;
  auto& slot = e.frags[m.FragID];
  if (slot) return std::nullopt;  // a repeated fragment changes nothing
  const std::size_t n = m.Data.size();
  e.bytes += n;
  bytes_ += n;
  slot = std::move(m);
  ++e.have;
  if (e.have == e.frags.size()) {
    UDPMessage whole = std::move(*e.frags[0]);
    whole.FragID = 0;
    whole.FragCount = 1;
    whole.Data.reserve(e.bytes);
    for (std::size_t i = 1; i < e.frags.size(); ++i)
      whole.Data.insert(whole.Data.end(), e.frags[i]->Data.begin(), e.frags[i]->Data.end());
    Drop(it);
    return whole;
  }
  // Over the byte bound: drop the oldest datagrams, this one last of all.
  while (bytes_ > kMaxPendingBytes && !order_.empty()) Drop(pending_.find(order_.front()));
  return std::nullopt;
}

}  // namespace veyra::transport::hysteria2
