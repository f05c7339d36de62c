// The server side of a TLS 1.3 handshake with the client's event shape: handshake bytes in per
// level, handshake bytes out per level and traffic secrets to install. It serves a configured
// chain (ECDSA, Ed25519 or RSA keys), X25519 and P-256 with HelloRetryRequest, the three
// TLS 1.3 suites, ALPN, tickets with PSK resumption (psk_dhe_ke) and 0-RTT. In QUIC mode it
// carries quic_transport_parameters, requires ALPN and leaves out the record-only parts; over
// records the driver adds the compatibility ChangeCipherSpec and the record layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/component/tls/handshake.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace veyra::component::tls {

// A certificate chain (leaf first) and the leaf's private key.
class Credential {
 public:
  static Result<std::shared_ptr<Credential>> FromPEM(std::string_view certs, std::string_view key);
  static Result<std::shared_ptr<Credential>> FromFiles(const std::string& certFile,
                                                       const std::string& keyFile);
  Credential(std::vector<X509*> chain, EVP_PKEY* key);  // takes ownership
  ~Credential();
  Credential(const Credential&) = delete;
  Credential& operator=(const Credential&) = delete;
  const std::vector<X509*>& Chain() const { return chain_; }
  EVP_PKEY* Key() const { return key_; }

 private:
  std::vector<X509*> chain_;
  EVP_PKEY* key_;
};

struct ServerConfig {
  // The first whose key can sign with a scheme the client lists is served.
  std::vector<std::shared_ptr<const Credential>> credentials;
  std::vector<std::string> alpn;  // in our preference; empty: no ALPN (not in QUIC mode)
  std::vector<std::uint16_t> suites{tls13::kAes128GcmSha256, tls13::kAes256GcmSha384,
                                    tls13::kChacha20Poly1305Sha256};
  std::vector<std::uint16_t> groups{kX25519, kP256};
  bool quic = false;
  Bytes transportParameters;  // QUIC: ours, sent as they are
  // Tickets: issued after the handshake (ticketCount of them) and accepted for resumption.
  std::shared_ptr<TicketKeys> tickets;
  int ticketCount = 1;
  std::uint32_t ticketLifetime = kMaxTicketLifetime;
  // 0-RTT: tickets allow it and a ticket's first offer is accepted when it was issued under
  // the same earlyDataContext (QUIC puts the transport limits 0-RTT relies on here).
  bool allowEarlyData = false;
  std::uint32_t maxEarlyData = 0xffffffff;
  Bytes earlyDataContext;
  Clock now = SystemClock();
};

class ServerHandshake {
 public:
  using Event = HandshakeEvent;

  explicit ServerHandshake(ServerConfig cfg, RandomSource rnd = SystemRandom());
  ~ServerHandshake();

  // Client handshake bytes at `level`, in any fragmentation.
  Result<void> Provide(Level level, ByteView data);
  std::vector<Event> TakeEvents() { return std::exchange(events_, {}); }
  bool Done() const { return state_ == State::kDone; }
  std::uint8_t AlertCode() const { return alert_; }
  const tls13::Suite& Suite() const { return suite_; }
  const std::string& ALPN() const { return alpn_; }
  const std::string& ServerName() const { return serverName_; }
  const Bytes& PeerTransportParameters() const { return peerParams_; }
  bool SawRetry() const { return retried_; }
  bool Resumed() const { return resumed_; }
  EarlyData EarlyDataState() const { return early_; }
  bool Used0RTT() const { return early_ == EarlyData::kAccepted; }
  // The client offered a non-empty legacy session id (it expects ChangeCipherSpec over records).
  bool CompatibilityMode() const { return !sessionID_.empty(); }
  Result<Bytes> ExportKeyingMaterial(ByteView label, ByteView context, std::size_t len) const;

 private:
  enum class State { kHello, kRetryHello, kEndOfEarlyData, kFinished, kDone };
  Result<void> Fail(std::uint8_t alert, const char* what);
  Result<void> Handle(std::uint8_t type, ByteView body, ByteView whole);
  Result<void> OnClientHello(ByteView whole);
  Result<void> OnFinished(ByteView body, ByteView whole);
  void Append(ByteView msg) { transcript_.insert(transcript_.end(), msg.begin(), msg.end()); }
  Bytes TranscriptHash() const { return tls13::Hash(suite_, transcript_); }
  void IssueTickets();

  ServerConfig cfg_;
  RandomSource rnd_;
  State state_ = State::kHello;
  Level level_ = Level::kInitial;
  std::uint8_t alert_ = 0;
  Bytes pending_;
  Bytes transcript_;
  tls13::Suite suite_;
  tls13::KeySchedule ks_;
  std::uint16_t group_ = 0;
  Bytes sessionID_;
  std::string alpn_, serverName_;
  Bytes peerParams_;
  bool retried_ = false;
  bool resumed_ = false;
  EarlyData early_ = EarlyData::kNone;
  std::vector<Event> events_;
};

}  // namespace veyra::component::tls
