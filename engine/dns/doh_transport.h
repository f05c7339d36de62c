// The HTTP side of the DNS-over-HTTPS upstream: a request sender interface, the HTTP/1.1 and
// HTTP/2 sender over pooled connections, and the client that bounds each request in time and
// follows redirects.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/component/ca/ca.h"
#include "engine/dns/dialer.h"

namespace veyra::component::tls {
class SessionCache;
}

namespace veyra::dns {

using constant::Task;

// A DNS message's largest size: a longer body is not one.
inline constexpr std::size_t kMaxDoHBody = 65535;

struct dohRequest {
  std::string URL;  // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> Header;
};

struct dohResponse {
  int StatusCode = 0;
  std::string Location;  // for redirects
  // The body read to its end, or why reading it failed.
  Result<std::string> Body = std::string();
};

// Sends one request. Implementations are safe to call from any task.
class httpTransport {
 public:
  virtual ~httpTransport() = default;
  // An error here means no response head came (sending failed).
  virtual Task<Result<dohResponse>> RoundTrip(context::Context ctx, dohRequest req) = 0;
  virtual void CloseIdleConnections() = 0;
  // Closes every connection; later requests fail.
  virtual void Close() = 0;
};
using TransportPtr = std::shared_ptr<httpTransport>;

// The TLS side of a transport; `Config` holds verification, versions, tickets and ALPN.
struct dohTLSSettings {
  component::ca::TLSConfig Config;
  bool SkipVerify = false;
  std::vector<std::string> NextProtos;
  // Tickets of QUIC connections (null: none kept, no 0-RTT).
  std::shared_ptr<component::tls::SessionCache> QuicSessions;
};

struct h12Options {
  DialerPtr Dialer;
  std::shared_ptr<dohTLSSettings> TLS;  // null: cleartext only
  bool ForceHTTP2 = false;              // use h2 when ALPN selects it
  // Cleartext HTTP/2 with prior knowledge; the upstream never sets it (tests and fuzzing do).
  bool H2PriorKnowledge = false;
  std::chrono::steady_clock::duration IdleConnTimeout = std::chrono::minutes(5);
  std::size_t MaxConnsPerHost = 2;
  std::size_t MaxIdleConns = 2;
  // HTTP/2 health check: a PING after this long without frames.
  std::chrono::steady_clock::duration ReadIdleTimeout = std::chrono::seconds(30);
};

// HTTP/1.1 (and HTTP/2 when ForceHTTP2 and the server's ALPN choice is "h2") over connections
// dialled with the DNS dialer, kept per host: at most MaxConnsPerHost at once (callers wait
// for one), at most MaxIdleConns idle ones, each dropped after IdleConnTimeout unused.
TransportPtr NewH12Transport(h12Options opts);

// Connections a transport made since it was built, and how many of them speak HTTP/2 (for
// tests and the benchmark).
std::size_t DialedConns(const httpTransport& t);
std::size_t H2Conns(const httpTransport& t);

// A transport under an overall time limit per request, following redirects (at most 10).
class httpClient {
 public:
  httpClient(TransportPtr t, std::chrono::steady_clock::duration timeout)
      : transport_(std::move(t)), timeout_(timeout) {}
  // Failures: the caller's context error when it ended the request; past the time limit a
  // timeout error (it wraps ErrTimeout()); otherwise the transport's.
  Task<Result<dohResponse>> Do(context::Context ctx, dohRequest req);
  const TransportPtr& Transport() const { return transport_; }

 private:
  TransportPtr transport_;
  std::chrono::steady_clock::duration timeout_;
};
using HttpClientPtr = std::shared_ptr<httpClient>;

}  // namespace veyra::dns
