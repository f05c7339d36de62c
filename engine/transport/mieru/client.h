// The mieru client over TCP: a configuration profile, a lifecycle (start, stop) and dials of
// streams, each a session that speaks SOCKS5 CONNECT (no authentication) to the server.
//
// The sessions of one TCP connection share one writer (a segment is never split by another)
// and one reader that hands each session its data through a bounded queue. How many sessions
// share a connection is this client's choice: OFF one, LOW (also DEFAULT and absent) up to 4,
// MIDDLE up to 16, HIGH up to 64. A connection closes when its last session ends. A port range
// gives every new connection a random port of the range.
//
// Pinned where the protocol leaves it open: session ids are random and non-zero; sequence
// numbers count from 0 per session and direction; unack and window fields tell the receiver's
// state (TCP needs no retransmission); a session ends by closeSessionRequest/Response; the first
// write of a session (at most 1,024 bytes of it) rides with openSessionRequest.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/net/async_mutex.h"
#include "engine/constant/adapters.h"
#include "engine/context/context.h"

namespace veyra::transport::mieru {

enum class MultiplexingLevel : int {
  MULTIPLEXING_DEFAULT = 0,
  MULTIPLEXING_OFF = 1,
  MULTIPLEXING_LOW = 2,
  MULTIPLEXING_MIDDLE = 3,
  MULTIPLEXING_HIGH = 4,
};
enum class TransportProtocol : int { TCP = 1, UDP = 2 };

struct PortBinding {
  std::optional<std::int32_t> port;
  std::optional<std::string> portRange;  // "begin-end"
  std::optional<TransportProtocol> protocol;
};
struct ServerEndpoint {
  std::optional<std::string> ipAddress;
  std::optional<std::string> domainName;
  std::vector<PortBinding> portBindings;
};
struct UserProfile {
  std::optional<std::string> name;
  std::optional<std::string> password;
};
struct MultiplexingConfig {
  std::optional<MultiplexingLevel> level;
};
struct ClientConfig {
  std::optional<std::string> profileName;
  UserProfile user;
  std::vector<ServerEndpoint> servers;
  std::optional<MultiplexingConfig> multiplexing;
  // Reaches the server; required by Start.
  std::shared_ptr<constant::Dialer> dialer;
};

// A dial target: a host name, else an IP of 4 or 16 bytes.
struct NetAddrSpec {
  std::string fqdn;
  std::vector<std::uint8_t> ip;
  int port = 0;
  std::string network = "tcp";
  // Host (or IP) and port, the host in brackets when it contains ':'.
  std::string String() const;
};

// Sessions a connection may carry at `level` (absent counts as LOW).
int MaxSessions(std::optional<MultiplexingLevel> level);
// "%d-%d": begin and end.
Result<std::pair<int, int>> ParsePortRange(const std::string& text);

class Connection;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks and keeps the profile: a profile name, user name and password, exactly one server
  // (an IP or a domain) with exactly one TCP port binding (a port 1-65535 or a valid range).
  Result<void> Store(ClientConfig config);
  // The stored profile ("no client config" before the first Store).
  Result<ClientConfig> Load() const;
  // Starts with the stored profile and opens the first connection within `ctx`; a failure
  // leaves the client stopped.
  constant::Task<Result<void>> Start(const context::Context& ctx);
  // Ends every connection and its sessions.
  void Stop();
  bool IsRunning() const;
  // A stream to `target` through the server (SOCKS5 CONNECT done).
  constant::Task<Result<constant::StreamPtr>> DialContext(const context::Context& ctx,
                                                          NetAddrSpec target);

  // TCP connections opened since the start (for tests).
  int ConnectionsOpened() const;

 private:
  struct Running;
  // A connection with room for one more session (the slot taken), or a new one.
  constant::Task<Result<std::shared_ptr<Connection>>> Acquire(const context::Context& ctx,
                                                              std::shared_ptr<Running> run);
  constant::Task<Result<std::shared_ptr<Connection>>> Connect(const context::Context& ctx,
                                                              std::shared_ptr<Running> run);

  mutable std::mutex mu_;
  std::optional<ClientConfig> config_;
  std::shared_ptr<Running> run_;  // set while running
};

}  // namespace veyra::transport::mieru
