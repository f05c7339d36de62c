// The DNS-over-QUIC upstream (RFC 9250): one QUIC connection per server, one stream per
// query, and the QUIC pieces the HTTP/3 side of DNS over HTTPS shares with it: the settings
// kept per upstream, the retryable errors and the dial over the DNS dialer's packet socket.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/quic/endpoint.h"
#include "engine/common/quic/token_store.h"
#include "engine/common/singleflight/signal.h"
#include "engine/component/tls/session.h"
#include "engine/dns/dialer.h"
#include "engine/dns/resolver.h"

namespace veyra::dns {

// The QUIC settings an upstream keeps; everything not here is the transport's default.
struct QuicConfig {
  std::chrono::seconds KeepAlivePeriod{20};
  // Address-validation tokens servers gave (NEW_TOKEN), offered on later dials.
  quic::TokenStorePtr Tokens;
  // The transport's default; tests shorten it.
  std::chrono::steady_clock::duration HandshakeTimeout = std::chrono::seconds(10);
};
// Keep-alive 20 s and an empty store for 1 origin with 10 tokens.
QuicConfig NewQuicConfig();

// A failure a new connection may cure: a QUIC application error with code 0, an idle time-out,
// a stateless reset, a transport error with code 0 or a refused 0-RTT attempt (also wrapped).
bool isQUICRetryError(const Error& err);
bool isZeroRTTRejected(const Error& err);

// The TLS side of one QUIC client connection.
struct QuicTLS {
  std::string serverName;
  std::vector<std::string> alpn;
  bool skipVerify = false;
  bool earlyData = false;  // 0-RTT when a kept ticket allows it
  std::shared_ptr<component::tls::SessionCache> sessions;  // null: no tickets
};

// One QUIC connection to `address` (an IP and port) over a packet socket of the DNS dialer,
// which the connection owns. With `early` it returns before the handshake completed (0-RTT);
// otherwise once it completed. A context that ends first closes the attempt with its error.
Task<Result<std::shared_ptr<quic::Session>>> dialQUIC(const context::Context& ctx,
                                                      const Dialer& dialer, std::string address,
                                                      const QuicTLS& tls, const QuicConfig& cfg,
                                                      bool early);

// Callers waiting for an upstream's stream credit, served in arrival order: only the first in
// line waits at the connection, and a newcomer queues behind those waiting instead of taking
// credit first (which could starve a waiter until its deadline).
class CreditQueue {
 public:
  // A caller's place in line; its end lets the next caller go.
  class Place {
   public:
    ~Place();

   private:
    friend class CreditQueue;
    CreditQueue* q_ = nullptr;
    std::shared_ptr<singleflight::Signal> turn_;
  };
  bool Empty();
  std::unique_ptr<Place> Join();
  // Until `p` is first in line (true) or the context ended (false).
  Task<bool> WaitTurn(const context::Context& ctx, const Place& p);

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<singleflight::Signal>> line_;
};

// A new bidirectional stream of `conn`; at the peer's stream limit it waits in `queue` for
// credit until the context's deadline or end (then the context's error).
Task<Result<quic::StreamConnPtr>> openStreamWithin(const context::Context& ctx,
                                                  std::shared_ptr<quic::Session> conn,
                                                  CreditQueue& queue);

// Reads one DNS message answered on a DoQ stream into `buf` (at least 2 + 65,535 bytes): until
// the two length bytes are met or the stream ends; the message is decoded from what came after
// the length bytes, so a wrong length still decodes an answer ended by FIN. `addr` names the
// server in errors.
Task<Result<dnsmsg::Msg>> readMsg(constant::Stream& s, std::span<std::byte> buf,
                                  const std::string& addr);
inline constexpr std::size_t kDoQBufferSize = 2 + 65535;

class dnsOverQUIC final : public dnsClient, public std::enable_shared_from_this<dnsOverQUIC> {
 public:
  dnsOverQUIC(std::string addr, DialerPtr dialer);
  ~dnsOverQUIC() override;

  std::string Address() override { return addr_; }
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override { closeConnWithError(Error()); }
  Result<void> Close();

  // For tests.
  std::shared_ptr<quic::Session> CurrentConn();
  quic::TokenStorePtr CurrentTokenStore();
  void SetHandshakeTimeout(std::chrono::steady_clock::duration d);
  // Forgets the connection, closing it with code 0 (no error) or 1; a refused 0-RTT attempt
  // also replaces the token store.
  void closeConnWithError(Error err);

 private:
  Task<Result<dnsmsg::Msg>> exchangeQUIC(const context::Context& ctx, const dnsmsg::Msg& m);
  static Task<Result<dnsmsg::Msg>> exchangeOnStream(std::shared_ptr<dnsOverQUIC> self,
                                                    context::Context ctx,
                                                    std::shared_ptr<quic::Session> conn,
                                                    std::vector<std::byte> out);
  Task<Result<std::shared_ptr<quic::Session>>> getConnection(const context::Context& ctx,
                                                             bool useCached);
  Task<Result<quic::StreamConnPtr>> openStream(const context::Context& ctx,
                                               std::shared_ptr<quic::Session> conn);
  Task<Result<std::shared_ptr<quic::Session>>> openConnection(const context::Context& ctx);
  void resetQUICConfig();
  QuicConfig getQUICConfig();
  std::unique_ptr<std::byte[]> takeBuffer();
  void putBuffer(std::unique_ptr<std::byte[]> b);

  QuicConfig quicConfig_;
  std::mutex quicConfigGuard_;
  std::shared_ptr<quic::Session> conn_;
  // Guards conn_ and opening_; an opener holds opening_ (a signal others wait on) while it
  // dials, so the lock itself is never held across a wait.
  std::mutex connMu_;
  std::shared_ptr<singleflight::Signal> opening_;
  std::vector<std::unique_ptr<std::byte[]>> bytesPool_;
  std::mutex bytesPoolGuard_;
  std::string addr_;
  std::string host_;
  DialerPtr dialer_;
  std::shared_ptr<component::tls::SessionCache> sessions_;
  CreditQueue credit_;
};

ClientPtr newDoQ(ResolverPtr r, const std::string& addr,
                 std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                 const std::string& proxyName);

}  // namespace veyra::dns
