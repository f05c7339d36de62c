// The VMess server side: users keyed by name, AEAD authentication within ±120 s with a
// bounded replay filter, the legacy header over a ±120 s window of precomputed keys that a
// refresh task renews every 10 s, and the server end of a connection (request body in,
// response header and body out). A request that fails any check ends the connection at once,
// without an answer.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/common/clock/clock.h"
#include "engine/transport/vmess/conn.h"

namespace veyra::transport::vmess {

struct ServiceUser {
  std::string Name;
  std::string UUID;  // a UUID text, or any text (mapped to its name-based UUID)
  int AlterID = 0;
};

// What a client asked for, with the connection that carries the request's body.
struct ServerRequest {
  std::string User;
  std::uint8_t Command = kCommandTCP;
  socks5::Addr Destination;  // empty for the mux command
  constant::StreamPtr Conn;  // TCP: a byte stream; UDP: one datagram per read and write
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // `now`: null means clock::Now.
  explicit Service(clock::NowFunc now = nullptr);
  ~Service();

  // Every user authenticates with its own keys and is reported under its own name.
  Result<void> UpdateUsers(const std::vector<ServiceUser>& users);
  // Starts the 10 s refresh of the legacy keys when a user has alter IDs.
  void Start(constant::Executor ex);
  // Stops the refresh task; safe to call more than once.
  void Close();

  // Reads and checks the request header within 30 s; the answer goes with the first write.
  // On failure `c` is closed.
  Task<Result<ServerRequest>> Handshake(constant::StreamPtr c);

  // Fills the legacy table for the window around `now` (the refresh task's step).
  void RefreshLegacy(std::int64_t now);

 private:
  struct User;
  struct LegacyEntry {
    const User* user;
    std::int64_t ts;
  };
  bool SeenAuthID(const std::array<std::byte, 16>& id, std::int64_t now);
  std::int64_t Now() const;

  clock::NowFunc now_;
  std::vector<std::unique_ptr<User>> users_;
  // Legacy keys: HMAC of (id, ts) for every alter ID and the primary, ts within ±120 s.
  std::mutex legacyMu_;
  std::map<std::array<std::byte, 16>, LegacyEntry> legacy_;
  // AuthIDs seen in the last 120 s, oldest first; bounded.
  std::mutex replayMu_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<std::int64_t, std::string>> seenOrder_;
  struct Refresh;
  std::shared_ptr<Refresh> refresh_;
};

}  // namespace veyra::transport::vmess
