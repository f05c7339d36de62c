// Connections over one engine packet connection, driven serially on the endpoint's executor: received
// datagrams go to their connection by destination ID (or make a server connection), datagrams
// to send leave as the connections produce them, and one timer serves all connection timers.
// The application works through sessions (session.h).
//
// Clients: quic::Dial over a packet connection of their own (the endpoint is single-use and
// closes it when the connection ends), or Endpoint::Dial on a shared endpoint. Servers:
// quic::Listen (or Endpoint::New and Listen), then Accept.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <vector>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "engine/common/quic/connection.h"
#include "engine/common/quic/session.h"
#include "engine/common/net/udp_batch.h"
#include "engine/common/runtime/runtime.h"
#include "engine/constant/conn.h"

namespace veyra::quic {

namespace asio = boost::asio;
using constant::Task;

class Endpoint;

// Makes the TLS side of a new connection; `localParams` is our extension payload.
using HandshakerFactory =
    std::function<std::unique_ptr<Handshaker>(bool isClient, const Bytes& localParams)>;

struct EndpointConfig {
  // Servers answer a client's first Initial with a Retry and accept only its token.
  bool retry = false;
  // Single-use: once its last connection ended the endpoint closes, with its packet connection.
  bool closeWithLastConnection = false;
};

// All of an endpoint's work runs serialized, whatever executor the callers run on: on the
// packet connection's single-threaded connection context itself when it has one (its socket's
// readiness, the endpoint and callers on that thread then never hand over to another thread),
// else on a strand over the packet connection's executor.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static std::shared_ptr<Endpoint> New(constant::PacketConnPtr conn, EndpointConfig cfg = {});
  ~Endpoint();
  // Starts a client connection to `to`; the handshake runs once the session is awaited.
  // Dial, Listen, Forget, Close and Poke may be called from any thread.
  Result<std::shared_ptr<Session>> Dial(constant::Addr to, ConnectionConfig cfg,
                                        const HandshakerFactory& tls);
  // Accepts client connections from now on.
  void Listen(ConnectionConfig cfg, HandshakerFactory tls);
  // The next connection a client made (its handshake may still run).
  Task<Result<std::shared_ptr<Session>>> Accept();
  // Closes every connection at once and the packet connection.
  void Close();
  constant::Addr LocalAddr() const { return conn_->LocalAddr(); }
  // The endpoint's executor (the connection context or the strand).
  constant::Executor GetExecutor() { return ex_; }
  // Something changed: send what can be sent and re-arm the timer.
  void Poke();
  // Drops a connection without a word to its peer (as a restarted server would).
  void Forget(const std::shared_ptr<Session>& s);
  std::uint64_t RetriesSent() const { return retries_; }

 private:
  friend class Session;
  friend class StreamConn;
  Endpoint(constant::PacketConnPtr conn, EndpointConfig cfg);
  // Whether the caller runs serially with the endpoint's work: inside the strand, or on the
  // thread of the endpoint's connection context.
  bool Here() const { return runtime::RunsSerially(ex_); }
  // Runs `f` on the endpoint's executor: at once when already there.
  template <class F>
  void OnStrand(F&& f) {
    if (Here())
      f();
    else
      asio::post(ex_, std::forward<F>(f));
  }
  // Awaits `t` run on the endpoint's executor. What counts is the awaiting coroutine's
  // executor, not the thread: a coroutine of another executor may be resumed inside the
  // strand's turn, and its waits would then complete off the strand. A caller on the thread of
  // the endpoint's connection context (that context or a strand over it) runs `t` in place: its
  // waits complete on that thread too.
  template <class T>
  Task<T> Run(Task<T> t) {
    const constant::Executor caller = co_await asio::this_coro::executor;
    if (caller == ex_ || (single_ && Here() && runtime::RunsSerially(caller))) {
      T r = co_await std::move(t);
      co_return r;
    }
    T r = co_await asio::co_spawn(ex_, std::move(t), asio::use_awaitable);
    co_return r;
  }
  void DoPoke();
  void DoClose();
  void BeginClose();
  void CloseStep();
  bool hadSession_ = false;
  Task<Result<std::shared_ptr<Session>>> DoAccept();
  std::array<std::uint8_t, 16> ResetToken(ByteView cid) const;
  // Adds the connection IDs a connection issued to the table and drops those it retired.
  void SyncIds(const std::shared_ptr<Session>& s);
  std::function<std::array<std::uint8_t, 16>(ByteView)> TokenMaker() const;
  Bytes RetryToken(const constant::Addr& from, ByteView odcid) const;
  std::optional<ConnectionId> CheckRetryToken(const constant::Addr& from, ByteView token) const;
  // A NEW_TOKEN token for the client at `to`, and whether one is ours, unexpired and for `from`.
  Bytes NewToken(const constant::Addr& to) const;
  bool CheckNewToken(const constant::Addr& from, ByteView token) const;
  static Bytes TokenMacInput(ByteView body, const constant::Addr& peer, bool withPort);
  bool TokenMacValid(ByteView token, std::size_t bodyLen, const constant::Addr& from,
                     bool withPort) const;
  void SendRaw(Bytes d, constant::Addr to);
  Task<void> ReadLoop();
  Task<void> Pump();
  Task<void> SendBatched(Session& s, std::vector<std::uint8_t>& buf);
  // The largest UDP datagram: the room the send buffers leave for one.
  static constexpr std::size_t kMaxDatagram = 65535;
  // The path MTU search's ceiling toward `peer`.
  void CapPathMtu(ConnectionConfig& cfg, const constant::Addr& peer) const;
  void OnDatagram(std::span<std::uint8_t> d, const constant::Addr& from);
  // Wakes the waiters of the sessions that received datagrams since the last call.
  void NotifyTouched();

  constant::PacketConnPtr conn_;
  std::unique_ptr<net::UdpBatch> batch_;  // an OS socket's batched I/O
  bool single_ = false;  // ex_ is a connection context (no strand); set before ex_ is made
  constant::Executor ex_;
  // The send pump sleeps on timer_ (never expiring: Poke and received datagrams cancel it);
  // deadline_ wakes it for the connections' timers. deadline_ is re-armed only for an earlier
  // time than `armed_` (a time-out moved later makes it fire early once instead), which
  // spares a timer update per send pass.
  asio::steady_timer timer_;
  asio::steady_timer deadline_;
  Instant armed_{};
  void ArmDeadline(Instant at);
  asio::steady_timer acceptSignal_;
  // Looked up by a received packet's ID in place (no key made per datagram).
  struct CidLess {
    using is_transparent = void;
    bool operator()(ByteView a, ByteView b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  std::map<Bytes, std::shared_ptr<Session>, CidLess> byCid_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::deque<std::shared_ptr<Session>> accepted_;
  std::vector<std::shared_ptr<Session>> touched_;  // datagrams arrived, Notify not yet run
  std::optional<ConnectionConfig> serverCfg_;
  HandshakerFactory serverTls_;
  bool dirty_ = false, closed_ = false, started_ = false;
  int closing_ = 0;  // Close asked: 1 a send pass first, 2 the connections' CONNECTION_CLOSE
  EndpointConfig cfg_;
  std::array<std::uint8_t, 32> key_{};                // for reset tokens and Retry tokens
  std::deque<std::pair<Bytes, constant::Addr>> raw_;  // Version Negotiation, Retry, resets
  std::uint64_t retries_ = 0;
  std::chrono::steady_clock::time_point resetWindow_{};
  int resetsInWindow_ = 0;
};

// A client connection over `conn` alone to `to`, once its handshake completed. The endpoint
// under it is single-use: `conn` is closed when the connection ends, or at once when the
// handshake fails.
Task<Result<std::shared_ptr<Session>>> Dial(constant::PacketConnPtr conn, constant::Addr to,
                                            ConnectionConfig cfg, HandshakerFactory tls);
// The same at once, before the handshake completed: with a ticket that allows it (the TLS
// settings' session cache and early data), streams and datagrams go in 0-RTT packets.
Task<Result<std::shared_ptr<Session>>> DialEarly(constant::PacketConnPtr conn, constant::Addr to,
                                                 ConnectionConfig cfg, HandshakerFactory tls);
// A server endpoint over `conn`; its connections come from Accept.
std::shared_ptr<Endpoint> Listen(constant::PacketConnPtr conn, ConnectionConfig cfg,
                                 HandshakerFactory tls, EndpointConfig ecfg = {});

}  // namespace veyra::quic
