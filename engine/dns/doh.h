// The DNS-over-HTTPS upstream (RFC 8484 GET requests) over HTTP/1.1, HTTP/2 and HTTP/3; when
// HTTP/3 is allowed beside the others a QUIC handshake races a TLS one at each client build.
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
#include "engine/dns/doq.h"
#include "engine/dns/resolver.h"

namespace veyra::dns {

// The HTTP/3 library's request sender.
class h3BaseTransport {
 public:
  virtual ~h3BaseTransport() = default;
  // With `onlyCached`, fails with ErrNoCachedConn() when no open connection can take it.
  // `req` must outlive the returned task.
  virtual Task<Result<dohResponse>> RoundTripOpt(context::Context ctx, const dohRequest& req,
                                                 bool onlyCached) = 0;
  virtual void CloseIdleConnections() = 0;
  virtual void Close() = 0;
};
const Error& ErrNoCachedConn();

using QuicDialFunc =
    std::function<Task<Result<std::shared_ptr<quic::Session>>>(context::Context ctx)>;

// HTTP/3 on the engine's binding: one connection (from `dial`) carrying parallel requests,
// closed after `idle` without one; a request the connection's clean end or GOAWAY refused
// before its response head goes once more on a new connection.
std::shared_ptr<h3BaseTransport> NewH3RoundTripper(
    QuicDialFunc dial, std::chrono::steady_clock::duration idle = std::chrono::minutes(5));

// The HTTP/3 transport of a client: no request starts once it is closed; each request first
// tries a cached connection.
class http3Transport final : public httpTransport {
 public:
  explicit http3Transport(std::shared_ptr<h3BaseTransport> base)
      : baseTransport_(std::move(base)) {}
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
  quic::TokenStorePtr CurrentTokenStore();
  void resetQUICConfig();
  // Shortens the QUIC handshake time-out of later dials.
  void SetHandshakeTimeout(std::chrono::steady_clock::duration d);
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
  Task<Result<std::shared_ptr<quic::Session>>> dialQuic(context::Context ctx, std::string address,
                                                        std::shared_ptr<dohTLSSettings> tls,
                                                        QuicConfig cfg);
  static Task<Result<std::shared_ptr<quic::Session>>> dialVia(std::weak_ptr<dnsOverHTTPS> w,
                                                              std::string address,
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
  std::mutex clientMu_;                             // guards client_ and building_
  std::shared_ptr<singleflight::Signal> building_;  // set while a build or reset runs
  QuicConfig quicConfig_;
  std::mutex quicConfigGuard_;
  std::string url_;  // scheme, host with port, path
  std::string scheme_, host_, port_;
  // Each GET's URL is getPrefix_ (ending in "?dns="), the message, then getSuffix_ (the
  // fragment); urlError_ tells why url_ does not parse.
  std::string getPrefix_, getSuffix_;
  Error urlError_;
  std::vector<std::string> httpVersions_;
  DialerPtr dialer_;
  std::string addr_;
  bool skipCertVerify_ = false;
  std::optional<netip::Prefix> ecsPrefix_;
  bool ecsOverride_ = false;
  std::chrono::steady_clock::duration requestTimeout_ = std::chrono::seconds(5);
  // Tickets of the HTTP/3 connections, kept across client builds for 0-RTT.
  std::shared_ptr<component::tls::SessionCache> quicSessions_;
};

ClientPtr newDoHClient(const std::string& url, ResolverPtr r, bool preferH3,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                       const std::string& proxyName);

// `bytes` with every byte outside printable ASCII escaped (\n, \t, \r, \\, \xNN).
std::string EscapeBody(std::string_view bytes);

}  // namespace veyra::dns
