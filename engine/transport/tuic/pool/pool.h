// The TUIC client pool behind one outbound: TUIC clients of one version, kept apart for streams
// and for UDP associations, the least loaded chosen per dialer and connection context, a fresh
// one when the chosen is full, idle ones retired after 30 minutes; dialers with equal options
// share one QUIC endpoint per connection context when its socket is a plain OS socket. A dial
// from a connection context (runtime::ConnectionExecutor) gets a client, connection and endpoint
// living on that context, so the stream's relay and its QUIC work run on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/component/dialer/options.h"
#include "engine/transport/tuic/v4/client.h"
#include "engine/transport/tuic/v5/client.h"

namespace veyra::transport::tuic {

using constant::Task;

// Re-exported so the outbound and the listener need only this package.
const Error& ErrTooManyOpenStreams();
std::size_t PacketOverheadV4();
std::size_t PacketOverheadV5();
inline constexpr std::size_t kMaxFragmentSizeV5 = v5::kMaxFragmentSize;

// A dialer as a value: equal options give equal keys. A dialer the caller supplies (a relay
// chain) is keyed by its identity.
struct DialerKey {
  const void* custom = nullptr;
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  std::int32_t routingMark = 0;
  int network = 0;
  int prefer = 0;
  bool tfo = false;
  bool mpTcp = false;
  const void* resolver = nullptr;
  const void* netDialer = nullptr;
  // Set by the pool: the execution context its clients of this key run on.
  const void* home = nullptr;

  static DialerKey Of(const component::dialer::Options& o);
  static DialerKey Custom(const void* dialer);
  friend bool operator==(const DialerKey&, const DialerKey&) = default;
};

struct DialerKeyHash {
  std::size_t operator()(const DialerKey& k) const;
};

// The UDP socket that carries QUIC connections to the server.
class QuicEndpoint {
 public:
  virtual ~QuicEndpoint() = default;
  // A new connection to `server` over this endpoint.
  virtual Task<Result<std::shared_ptr<v5::ClientConnection>>> Dial(const netip::AddrPort& server) = 0;
  // Keeps the endpoint open when its connection ends, for later connections.
  virtual void SetShared() = 0;
  virtual void Close() = 0;
};

struct DialResult {
  std::shared_ptr<QuicEndpoint> endpoint;
  netip::AddrPort server;
  // A plain OS socket: the endpoint is kept and shared. Anything else serves one connection.
  bool plainSocket = false;
};

// Opens the endpoint for a dialer: called only when a client needs a new connection.
using DialFunc = std::function<Task<Result<DialResult>>()>;

using PoolClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kIdleClientAge{1800};

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  static std::shared_ptr<PoolClient> NewV4(v4::ClientOption o, constant::Executor ex, PoolClock clock = {});
  static std::shared_ptr<PoolClient> NewV5(v5::ClientOption o, constant::Executor ex, PoolClock clock = {});
  ~PoolClient();

  // The returned stream and packet connection keep the pool alive.
  Task<Result<constant::StreamPtr>> DialContext(const constant::Metadata& m, DialerKey key,
                                                DialFunc dial);
  Task<Result<constant::PacketConnPtr>> ListenPacket(const constant::Metadata& m, DialerKey key,
                                                     DialFunc dial);

  // For tests: clients in a list and endpoints stored.
  std::size_t Clients(bool udp) const;
  std::size_t Endpoints() const;

  // One TUIC client as the pool drives it.
  class Client {
   public:
    virtual ~Client() = default;
    virtual Task<Result<constant::StreamPtr>> DialContext(const constant::Metadata& m,
                                                          const v5::ConnectionDialer& dial) = 0;
    virtual Task<Result<constant::PacketConnPtr>> ListenPacket(const v5::ConnectionDialer& dial) = 0;
    virtual std::int64_t OpenStreams() const = 0;
    virtual void Close() = 0;
  };
  // Makes the clients, each on `ex`; the version constructors set it. Tests may replace it.
  using ClientFactory = std::function<std::shared_ptr<Client>(bool udp, constant::Executor ex)>;
  PoolClient(ClientFactory make, constant::Executor ex, PoolClock clock, std::string version);

 private:
  struct Entry {
    std::shared_ptr<Client> client;
    DialerKey key;
    std::chrono::steady_clock::time_point lastVisited;
  };
  struct List {
    mutable std::mutex mu;
    std::deque<Entry> entries;  // newest first
  };
  std::chrono::steady_clock::time_point Now() const;
  // The calling thread's connection context, else the pool's executor; `key` gets its identity.
  constant::Executor Home(DialerKey& key) const;
  std::shared_ptr<Client> Choose(List& l, const DialerKey& key, const constant::Executor& ex, bool udp);
  std::shared_ptr<Client> Make(List& l, const DialerKey& key, const constant::Executor& ex, bool udp);
  Task<Result<DialResult>> CachedDial(const DialerKey& key, const DialFunc& dial);
  v5::ConnectionDialer ConnectionDialerFor(const DialerKey& key, DialFunc dial);

  ClientFactory make_;
  constant::Executor ex_;
  PoolClock clock_;
  mutable std::mutex dialMu_;
  std::unordered_map<DialerKey, DialResult, DialerKeyHash> dials_;
  List tcp_, udp_;
};

}  // namespace veyra::transport::tuic
