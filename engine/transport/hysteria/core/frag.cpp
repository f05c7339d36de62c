/*
 * Cuts an oversized UDP message into pieces that repeat its addressing and message id, and
 * rebuilds it on the receiving side. Feed places pieces by FragID, so they may arrive in any
 * order, but a piece with another message id discards the unfinished set.
 */
#include "engine/transport/hysteria/core/frag.h"

namespace veyra::transport::hysteria::core {

const Error& ErrCannotFragment() {
  static const Error e = Error::New("hysteria: UDP message cannot be fragmented");
  return e;
}

Result<std::vector<UdpMessage>> FragUDPMessage(const UdpMessage& m, std::size_t maxSize) {
  if (m.Size() <= maxSize) return std::vector<UdpMessage>{m};
  // Keeps room above zero: the unsigned subtraction would wrap otherwise, and room is a divisor
  // below.
  if (maxSize <= m.HeaderSize()) return Unexpected(ErrCannotFragment());
  const std::size_t room = maxSize - m.HeaderSize();
  // Rounds up: 3000 data bytes with room 1200 give 4199 / 1200 = 3 pieces, of 1200, 1200 and 600
  // bytes.
  const std::size_t n = (m.Data.size() + room - 1) / room;
  if (n > kMaxFragments) return Unexpected(ErrCannotFragment());
  std::vector<UdpMessage> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    UdpMessage f;
    f.SessionID = m.SessionID;
    f.Host = m.Host;
    f.Port = m.Port;
    f.MsgID = m.MsgID;
    f.FragID = static_cast<std::uint8_t>(i);
    f.FragCount = static_cast<std::uint8_t>(n);
    const std::size_t end = std::min((i + 1) * room, m.Data.size());
    f.Data.assign(m.Data.begin() + static_cast<std::ptrdiff_t>(i * room),
                  m.Data.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UdpMessage> Defragger::Feed(UdpMessage m) {
  if (m.FragCount < 2) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.MsgID != msgId_ || frags_.empty()) {
    msgId_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    const std::size_t id = m.FragID;
    frags_[id] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  // A piece can reuse the id with a larger FragCount than the slots were sized for, and a
  // duplicate must not raise count_ again.
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  const std::size_t id = m.FragID;
  frags_[id] = std::move(m);
  if (++count_ < frags_.size()) return std::nullopt;
  std::size_t total = 0;
  // count_ has reached the slot count, so each optional holds a value here.
  for (const auto& f : frags_) total += f->Data.size();
  UdpMessage out = *frags_[id];
  out.FragID = 0;
  out.FragCount = 1;
  out.Data.clear();
  out.Data.reserve(total);
  for (const auto& f : frags_) out.Data.insert(out.Data.end(), f->Data.begin(), f->Data.end());
  // The slots stay, so a late duplicate of this message is dropped.
  return out;
}

}  // namespace veyra::transport::hysteria::core
