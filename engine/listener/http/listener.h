// The local proxy listener that the HTTP, SOCKS and mixed inbounds share: listen, LAN filter,
// skip-auth prefixes, then one task per connection on the connection's own strand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/auth/auth.h"

namespace veyra::listener::http {

using constant::Task;
namespace in = adapter::inbound;

// Serves one accepted connection and owns it.
using Handler = std::function<Task<void>(constant::StreamPtr conn, constant::Tunnel* tunnel,
                                         auth::AuthStorePtr store, in::Additions additions)>;

class Listener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
  ~Listener();  // closes
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address ("127.0.0.1:7890").
  std::string Address() const;
  // The Listen text it was started with.
  const std::string& RawAddress() const;
  // Stops accepting; connections already accepted go on.
  Result<void> Close();

 private:
  std::shared_ptr<State> s_;
};

// A client must finish its SOCKS handshake or HTTP request head within this bound or it is
// closed, so silent clients cannot hold descriptors for ever; established tunnels have no such
// limit. The default is the production value; tests lower it. Read when a wait starts.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{30'000};
std::chrono::milliseconds HandshakeTimeout();
void SetHandshakeTimeout(std::chrono::milliseconds t);
// Now plus the bound, for a read deadline.
constant::Deadline HandshakeDeadline();

// The options of a listener that `New` starts: enabled, on `addr`, with the process-wide users.
auth::AuthServer GlobalAuthServer(const std::string& addr);

// Without additions the listener is a default one: `defaultName` as inbound name, empty
// special rules, and the LAN lists apply (as they do for any listener on the global store).
Result<std::unique_ptr<Listener>> NewLocalListener(const auth::AuthServer& cfg,
                                                   constant::Tunnel* tunnel,
                                                   in::Additions additions,
                                                   const std::string& defaultName, Handler handler);

}  // namespace veyra::listener::http
