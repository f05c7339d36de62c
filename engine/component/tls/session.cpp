/*
 * Holds TLS 1.3 resumption state for both ends of a connection. On the client, tickets are grouped
 * under a server name and ALPN pair; a total count bounds the cache, and taking a ticket removes
 * it. On the server, Seal packs the state into a fixed byte layout and encrypts it with AES-GCM,
 * and Open reads the same fields back in the same order, so the two must change together.
 * FirstEarlyUse remembers ticket nonces to spot repeats. One mutex guards the cache, another the
 * used-ticket record.
 */
#include "engine/component/tls/session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

namespace veyra::component::tls {

using tls13::PutBytes;
using tls13::PutU16;
using tls13::PutU8;

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

void SessionCache::Put(ClientSession s) {
  std::lock_guard lock(mu_);
  // The key is copied out of `s` here because `s` is moved away below.
  Key key{s.serverName, s.alpn};
  auto [it, fresh] = byKey_.try_emplace(key);
  if (fresh) order_.push_back(key);
  it->second.push_back(std::move(s));
  ++count_;
  if (it->second.size() > kPerKey) {
    it->second.pop_front();
    --count_;
  }
  // Eviction drops a whole key, the one first inserted longest ago; a later Put to a known key
  // does not move it back. With capacity 256 and 64 keys of 4 tickets, one ticket for a 65th key
  // makes 257, and the front key's removal brings it to 253.
  while (count_ > capacity_ && !order_.empty()) {
    auto old = byKey_.find(order_.front());
    order_.pop_front();
    if (old == byKey_.end()) continue;
    count_ -= old->second.size();
    byKey_.erase(old);
  }
}

std::optional<ClientSession> SessionCache::Take(const std::string& serverName,
                                                const std::string& alpn,
                                                std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find({serverName, alpn});
  if (it == byKey_.end()) return std::nullopt;
  auto& q = it->second;
  std::optional<ClientSession> out;
  while (!q.empty() && !out) {
    ClientSession s = std::move(q.back());
    q.pop_back();
    --count_;
    // Expired tickets met on the way are discarded. With a lifetime of 7200, a ticket is still
    // usable 7199 seconds after receipt and is dropped at exactly 7200.
    if (now < s.received + std::chrono::seconds(s.lifetime)) out = std::move(s);
  }
  // An emptied key leaves both containers together, so a later Put queues it once, at the back.
  if (q.empty()) {
    byKey_.erase(it);
    std::erase(order_, Key{serverName, alpn});
  }
  return out;
}

std::size_t SessionCache::Size() const {
  std::lock_guard lock(mu_);
  return count_;
}

TicketKeys::TicketKeys() { RAND_bytes(key_.data(), static_cast<int>(key_.size())); }

TicketKeys::TicketKeys(ByteView key) {
  std::copy_n(key.begin(), std::min(key.size(), key_.size()), key_.begin());
}

namespace {

// First byte of the plaintext. Open refuses other values, so a change to the layout needs a new
// number.
constexpr std::uint8_t kTicketVersion = 1;
constexpr std::size_t kNonce = 12;
// Authenticated but not stored in the ticket: Open fails unless it passes the same bytes as Seal.
const std::uint8_t kAad[] = {'v', 't', 'k', 't'};

void PutU32(Bytes& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
  PutU16(out, static_cast<std::uint16_t>(v));
}

std::uint32_t U32(tls13::Reader& r) {
  std::uint32_t hi = r.U16();
  return hi << 16 | r.U16();
}

ByteView View(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

Bytes TicketKeys::Seal(const TicketState& st) {
  Bytes plain;
  PutU8(plain, kTicketVersion);
  PutU16(plain, st.suite);
  // The 64-bit time goes out high half first: 1700000000000 is written as 0x0000018B, then
  // 0xCFE56800.
  PutU32(plain, static_cast<std::uint32_t>(st.issuedMs >> 32));
  PutU32(plain, static_cast<std::uint32_t>(st.issuedMs));
  PutU32(plain, st.lifetime);
  PutU32(plain, st.ageAdd);
  PutU32(plain, st.maxEarlyData);
  PutU8(plain, static_cast<std::uint8_t>(std::min<std::size_t>(st.alpn.size(), 255)));
  PutBytes(plain, View(st.alpn).first(std::min<std::size_t>(st.alpn.size(), 255)));
  PutU8(plain, static_cast<std::uint8_t>(std::min<std::size_t>(st.serverName.size(), 255)));
  PutBytes(plain, View(st.serverName).first(std::min<std::size_t>(st.serverName.size(), 255)));
  PutU8(plain, static_cast<std::uint8_t>(st.psk.size()));
  PutBytes(plain, st.psk);
  PutU16(plain, static_cast<std::uint16_t>(st.earlyDataContext.size()));
  PutBytes(plain, st.earlyDataContext);
  // The ticket is the nonce followed by the sealed bytes; Open splits it at the same 12.
  Bytes out(kNonce);
  RAND_bytes(out.data(), static_cast<int>(kNonce));
  auto sealed = tls13::AesGcmSeal(key_, ByteView(out), plain, kAad);
  OPENSSL_cleanse(plain.data(), plain.size());
  PutBytes(out, sealed);
  return out;
}

std::optional<TicketState> TicketKeys::Open(ByteView ticket) const {
  if (ticket.size() < kNonce + tls13::kTagSize) return std::nullopt;
  auto plain = tls13::AesGcmOpen(key_, ticket.first(kNonce), ticket.subspan(kNonce), kAad);
  if (!plain) return std::nullopt;
  tls13::Reader r(*plain);
  TicketState st;
  if (r.U8() != kTicketVersion) return std::nullopt;
  st.suite = r.U16();
  std::uint64_t hi = U32(r);
  st.issuedMs = hi << 32 | U32(r);
  st.lifetime = U32(r);
  st.ageAdd = U32(r);
  st.maxEarlyData = U32(r);
  auto alpn = r.Prefixed(1);
  auto name = r.Prefixed(1);
  auto psk = r.Prefixed(1);
  auto ctx = r.Prefixed(2);
  // Reads are checked once, here, before the variable fields are copied. Leftover bytes are
  // refused as well.
  if (!r.ok || !r.Empty()) return std::nullopt;
  st.alpn.assign(alpn.begin(), alpn.end());
  st.serverName.assign(name.begin(), name.end());
  st.psk.assign(psk.begin(), psk.end());
  st.earlyDataContext.assign(ctx.begin(), ctx.end());
  OPENSSL_cleanse(plain->data(), plain->size());
  return st;
}

bool TicketKeys::FirstEarlyUse(ByteView ticket, std::chrono::system_clock::time_point expiry,
                               std::chrono::system_clock::time_point now) {
  // The nonce, drawn at random in Seal, stands for the whole ticket, which keeps the entries
  // small.
  Bytes id(ticket.begin(), ticket.begin() + static_cast<std::ptrdiff_t>(
                                                std::min(ticket.size(), kNonce)));
  std::lock_guard lock(mu_);
  if (used_.contains(id)) return false;
  // Expired entries are swept out when the table is full, not on each call.
  if (used_.size() >= kMaxTracked) std::erase_if(used_, [&](const auto& e) { return e.second <= now; });
  if (used_.size() >= kMaxTracked) return false;
  used_.emplace(std::move(id), expiry);
  return true;
}

}  // namespace veyra::component::tls
