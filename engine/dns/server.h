// The engine's DNS server: one UDP socket and one TCP listener on the configured listen
// address, answering through the handler chain. A re-apply with the same address keeps both and
// swaps the chain.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dns/middleware.h"

namespace veyra::net {
class UdpConn;
}
namespace veyra::adapter::inbound {
class TcpListener;
}

namespace veyra::dns {

// Bounds that keep a flood from holding unbounded memory: queries being answered at once (a UDP
// query past it is dropped), open TCP connections (one past it is closed at once), and how long
// a TCP client may take to send its next query (idle or half-sent, it is closed).
inline constexpr int kMaxQueriesInFlight = 4096;
inline constexpr int kMaxTCPConns = 512;
inline constexpr auto kTCPReadTimeout = std::chrono::seconds(5);
// Replaces kTCPReadTimeout for connections accepted later (tests); zero restores it.
void SetTCPReadTimeout(std::chrono::nanoseconds t);

// What the serve loops share with the server: the chain, swapped whole, and the counters.
struct ServeState {
  std::atomic<std::shared_ptr<const handler>> Handler;
  std::atomic<int> InFlight{0};
  std::atomic<int> TCPConns{0};
};

class Server {
 public:
  explicit Server(handler h);
  ~Server();  // shuts down
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetHandler(handler h);
  // Serves the bound socket: one receive loop per thread of the engine's pool.
  void ServeUDP(std::unique_ptr<net::UdpConn> conn);
  void ServeTCP(std::shared_ptr<adapter::inbound::TcpListener> l);
  // Closes the TCP listener and its connections, then the UDP socket; both are released when
  // this returns (a later bind of the same address succeeds).
  void Shutdown();

  const std::shared_ptr<ServeState>& State() const { return state_; }

  // The serving halves (server.cpp).
  struct UDP;
  struct TCP;

 private:
  std::shared_ptr<ServeState> state_;
  std::unique_ptr<UDP> udpServer_;
  std::unique_ptr<TCP> tcpServer_;
};

// The reply in wire form (name compression on) to one query in wire form: a failed chain gives
// SERVFAIL; an undecodable message or a response gets no reply.
Task<std::optional<std::vector<std::uint8_t>>> ServeDNS(std::shared_ptr<ServeState> state,
                                                        std::vector<std::uint8_t> wire);

// Starts, keeps (swapping the chain), moves or stops the DNS server. Both sockets are bound
// before it returns; only the serve loops are tasks. "" or port 0 stops it.
void ReCreateServer(const std::string& addr, std::shared_ptr<Resolver> resolver,
                    std::shared_ptr<ResolverEnhancer> enhancer);
// The address the server was started with; empty when stopped.
std::string ServerAddress();

}  // namespace veyra::dns
