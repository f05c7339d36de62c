// The DNS-over-HTTPS upstream (RFC 8484 GET requests) over HTTP/1.1 and HTTP/2, with the
// HTTP/3 path ready for a QUIC layer: its transport wrapper, the handshake race that picks it,
// and the QUIC settings it keeps. The tree has no QUIC layer yet, so until one registers the
// race's QUIC side and every QUIC dial fail at once with "QUIC is not available yet".
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/common/singleflight/signal.h"
#include "engine/dns/doh_transport.h"
#include "engine/dns/resolver.h"

namespace veyra::dns {

// Address-validation tokens of QUIC servers, kept per origin.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::optional<std::string> Pop(const std::string& origin) = 0;
  virtual void Put(const std::string& origin, std::string token) = 0;
};
// The most recent `origins` origins with up to `tokensPerOrigin` tokens each.
std::shared_ptr<TokenStore> NewLRUTokenStore(std::size_t origins, std::size_t tokensPerOrigin);

struct QuicConfig {
  std::chrono::seconds KeepAlivePeriod{20};
  std::shared_ptr<TokenStore> Tokens;
};

// The failures of a QUIC connection that a retry on a new one may cure; carried as the payload
// of an Error.
struct QuicError {
  enum class Kind { Application, IdleTimeout, Transport, ZeroRTTRejected };
  Kind kind = Kind::Application;
  std::uint64_t code = 0;
};
Error NewQuicError(QuicError q, std::string message);
// A QUIC application or transport error with code 0, an idle time-out or a rejected 0-RTT.
bool isRetryableQuicError(const Error& err);
bool isZeroRTTRejected(const Error& err);

class QuicConn {
 public:
  virtual ~QuicConn() = default;
  virtual void CloseWithError(std::uint64_t code, std::string reason) = 0;
};
using QuicConnPtr = std::shared_ptr<QuicConn>;

// The HTTP/3 library's request sender.
class h3BaseTransport {
 public:
  virtual ~h3BaseTransport() = default;
  // With `onlyCached`, fails with ErrNoCachedConn() when no open connection can take it.
  virtual Task<Result<dohResponse>> RoundTripOpt(context::Context ctx, dohRequest req,
                                                 bool onlyCached) = 0;
  virtual void CloseIdleConnections() = 0;
  virtual void Close() = 0;
};
const Error& ErrNoCachedConn();

using QuicDialFunc = std::function<Task<Result<QuicConnPtr>>(context::Context ctx)>;

// What a QUIC layer provides: one connection (0-RTT allowed) to an address over a packet
// connection it owns, and an HTTP/3 request sender whose connections all come from `dial`.
class QuicLayer {
 public:
  virtual ~QuicLayer() = default;
  virtual Task<Result<QuicConnPtr>> DialEarly(context::Context ctx, std::string address,
                                              std::string serverName,
                                              std::shared_ptr<dohTLSSettings> tls,
                                              QuicConfig cfg) = 0;
  virtual std::shared_ptr<h3BaseTransport> NewHTTP3Transport(QuicDialFunc dial,
                                                             std::shared_ptr<dohTLSSettings> tls,
                                                             QuicConfig cfg) = 0;
};
void SetQuicLayer(std::shared_ptr<QuicLayer> layer);

// The HTTP/3 transport of a client: no request starts once it is closed; each request first
// tries a cached connection.
class http3Transport final : public httpTransport {
 public:
  explicit http3Transport(std::shared_ptr<h3BaseTransport> base) : baseTransport_(std::move(base)) {}
  Task<Result<dohResponse>> RoundTrip(context::Context ctx, dohRequest req) override;
  void CloseIdleConnections() override;
  void Close() override;

 private:
  std::shared_ptr<h3BaseTransport> baseTransport_;
  bool closed_ = false;
  std::shared_mutex mu_;
};

class dnsOverHTTPS final : public dnsClient, public std::enable_shared_from_this<dnsOverHTTPS> {
 public:
  dnsOverHTTPS(std::string url, DialerPtr dialer, bool preferH3,
               const std::map<std::string, std::string>& params);
  ~dnsOverHTTPS() override { (void)Close(); }

  std::string Address() override { return addr_; }
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override;
  Result<void> Close();

  // For tests.
  const std::vector<std::string>& HTTPVersions() const { return httpVersions_; }
  std::optional<netip::Prefix> ECSPrefix() const { return ecsPrefix_; }
  HttpClientPtr CurrentClient();
  std::shared_ptr<TokenStore> CurrentTokenStore();
  void resetQUICConfig();
  // The per-request time limit of clients built from now on (5 s).
  void SetRequestTimeout(std::chrono::steady_clock::duration d) { requestTimeout_ = d; }

 private:
  struct clientResult {
    HttpClientPtr client;
    bool cached = false;
  };
  Task<Result<dnsmsg::Msg>> exchangeHTTPS(context::Context ctx, HttpClientPtr client,
                                          const dnsmsg::Msg& m);
  Task<Result<clientResult>> getClient(context::Context ctx);
  Task<Result<HttpClientPtr>> resetClient(context::Context ctx, Error err);
  Task<Result<HttpClientPtr>> createClient(context::Context ctx);
  Task<Result<TransportPtr>> createTransport(context::Context ctx);
  Task<Result<TransportPtr>> createTransportH3(context::Context ctx,
                                               std::shared_ptr<dohTLSSettings> tls);
  Task<Result<std::string>> probeH3(context::Context ctx, std::shared_ptr<dohTLSSettings> tls);
  Task<Result<QuicConnPtr>> dialQuic(context::Context ctx, std::string address,
                                     std::shared_ptr<dohTLSSettings> tls, QuicConfig cfg);
  static Task<Result<QuicConnPtr>> dialVia(std::weak_ptr<dnsOverHTTPS> w, std::string address,
                                           std::shared_ptr<dohTLSSettings> tls,
                                           context::Context ctx);
  struct probeReports;
  static Task<void> probeQUIC(std::shared_ptr<dnsOverHTTPS> self, context::Context ctx,
                              std::string address, std::shared_ptr<dohTLSSettings> tls,
                              std::shared_ptr<probeReports> q);
  static Task<void> probeTLS(std::shared_ptr<dnsOverHTTPS> self, context::Context ctx,
                             std::shared_ptr<dohTLSSettings> tls, std::shared_ptr<probeReports> q);
  Task<Result<constant::StreamPtr>> tlsDial(context::Context ctx, std::string network,
                                            std::shared_ptr<dohTLSSettings> tls);
  Result<std::shared_ptr<dohTLSSettings>> tlsSettings(bool forProbe) const;
  // Waits until no build runs, then claims the build; with `forGet` it fails with a nil error
  // instead when a client is there. A context that ends first fails it with its error.
  Task<Result<void>> lockBuild(const context::Context& ctx, bool forGet);
  void unlockBuild();
  bool supportsH3() const;
  bool supportsHTTP() const;
  QuicConfig currentQuicConfig();

  HttpClientPtr client_;
  std::mutex clientMu_;  // guards client_ and building_
  std::shared_ptr<singleflight::Signal> building_;  // set while a build or reset runs
  QuicConfig quicConfig_;
  std::mutex quicConfigGuard_;
  std::string url_;  // scheme, host with port, path
  std::string scheme_, host_, port_;
  std::vector<std::string> httpVersions_;
  DialerPtr dialer_;
  std::string addr_;
  bool skipCertVerify_ = false;
  std::optional<netip::Prefix> ecsPrefix_;
  bool ecsOverride_ = false;
  std::chrono::steady_clock::duration requestTimeout_ = std::chrono::seconds(5);
};

ClientPtr newDoHClient(const std::string& url, ResolverPtr r, bool preferH3,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                       const std::string& proxyName);

// `bytes` with every byte outside printable ASCII escaped (\n, \t, \r, \\, \xNN).
std::string EscapeBody(std::string_view bytes);

}  // namespace veyra::dns
