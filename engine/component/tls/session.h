// TLS 1.3 resumption state: the client's tickets, kept by server name and ALPN together with
// the QUIC transport parameters the server announced, and the server's ticket sealing key
// with the single-use record that lets each ticket carry 0-RTT data once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/tls13/tls13.h"

namespace veyra::component::tls {

using tls13::Bytes;
using tls13::ByteView;

using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock SystemClock();

// Tickets are good for at most a week.
inline constexpr std::uint32_t kMaxTicketLifetime = 7 * 24 * 3600;

struct ClientSession {
  std::uint16_t suite = 0;
  Bytes psk;
  Bytes ticket;
  std::uint32_t ageAdd = 0;
  std::uint32_t lifetime = 0;      // seconds
  std::uint32_t maxEarlyData = 0;  // 0: no 0-RTT with this ticket
  std::chrono::system_clock::time_point received;
  std::string serverName, alpn;
  Bytes transportParameters;  // the server's, for the limits of 0-RTT data
};

// Thread-safe; a ticket is handed out once (RFC 8446 C.4: tickets are not reused).
class SessionCache {
 public:
  explicit SessionCache(std::size_t capacity = 256) : capacity_(capacity) {}
  void Put(ClientSession s);
  // The newest unexpired ticket for the name and ALPN, removed from the cache.
  std::optional<ClientSession> Take(const std::string& serverName, const std::string& alpn,
                                    std::chrono::system_clock::time_point now);
  std::size_t Size() const;

 private:
  static constexpr std::size_t kPerKey = 4;
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::map<Key, std::deque<ClientSession>> byKey_;
  std::deque<Key> order_;  // keys by first insertion, for eviction
  std::size_t count_ = 0;
};

// What a server ticket carries, sealed.
struct TicketState {
  std::uint16_t suite = 0;
  std::uint64_t issuedMs = 0;  // since the epoch
  std::uint32_t lifetime = 0;
  std::uint32_t ageAdd = 0;
  std::uint32_t maxEarlyData = 0;
  std::string alpn, serverName;
  Bytes psk;
  Bytes earlyDataContext;
};

class TicketKeys {
 public:
  // A fresh random key, or a given 32-byte one (shared by servers that accept each other's
  // tickets).
  TicketKeys();
  explicit TicketKeys(ByteView key);

  Bytes Seal(const TicketState& st);
  std::optional<TicketState> Open(ByteView ticket) const;
  // True the first time a ticket is presented for 0-RTT before `expiry`; later presentations
  // of the same ticket are replays. Full: false for every new ticket until entries expire.
  bool FirstEarlyUse(ByteView ticket, std::chrono::system_clock::time_point expiry,
                     std::chrono::system_clock::time_point now);

 private:
  static constexpr std::size_t kMaxTracked = 1 << 16;
  std::array<std::uint8_t, 32> key_{};
  std::mutex mu_;
  std::map<Bytes, std::chrono::system_clock::time_point> used_;
};

}  // namespace veyra::component::tls
