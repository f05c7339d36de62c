// The client side of a TLS 1.3 handshake as a state machine apart from any record layer: it
// takes handshake bytes per encryption level and yields, in order, handshake bytes to send
// per level and the traffic secrets to install. A server that picks TLS 1.2 (ECDHE with an
// AEAD suite, extended master secret) gets the TLS 1.2 handshake; its "secrets" are then the
// write key followed by the IV of one direction. TLS records (UConn) and QUIC CRYPTO frames can
// both carry it: QUIC maps the levels to its packet number spaces and ignores the
// middlebox-compatibility ChangeCipherSpec.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/component/ca/ca.h"
#include "engine/component/tls/hello.h"
#include "engine/component/tls/session.h"

typedef struct x509_st X509;
typedef struct evp_md_st EVP_MD;

namespace veyra::component::tls {

// kEarly: 0-RTT (QUIC's 0-RTT packets; over records the client's early data and its
// EndOfEarlyData).
enum class Level : std::uint8_t { kInitial, kHandshake, kApplication, kEarly };

// What a handshake yields: bytes to send at a level, or a traffic secret to install there.
struct HandshakeEvent {
  enum Kind { kSend, kReadSecret, kWriteSecret } kind;
  Level level;
  Bytes data;  // the handshake bytes, or the secret
};

// TLS alerts a handshake fails with (QUIC carries them as CRYPTO_ERROR 0x100 + alert).
enum Alert : std::uint8_t {
  kAlertUnexpectedMessage = 10,
  kAlertHandshakeFailure = 40,
  kAlertBadCertificate = 42,
  kAlertIllegalParameter = 47,
  kAlertDecodeError = 50,
  kAlertDecryptError = 51,
  kAlertProtocolVersion = 70,
  kAlertInternalError = 80,
  kAlertMissingExtension = 109,
  kAlertUnsupportedExtension = 110,
  kAlertNoApplicationProtocol = 120,
};

inline constexpr std::uint16_t kExtEarlyData = 42;
inline constexpr std::uint16_t kExtCookie = 44;
inline constexpr std::uint16_t kExtQuicTransportParameters = 0x39;

enum class EarlyData : std::uint8_t { kNone, kOffered, kAccepted, kRejected };

// A signature scheme's hash (null for Ed25519), key type and padding.
struct SchemeInfo {
  const EVP_MD* md;
  int keyType;  // EVP_PKEY_EC, EVP_PKEY_RSA, EVP_PKEY_RSA_PSS, EVP_PKEY_ED25519
  bool pss;
};
std::optional<SchemeInfo> Scheme(std::uint16_t s);
// What a server's CertificateVerify signs.
Bytes ServerVerifyContent(ByteView transcriptHash);

// Leaf first. Returns true when the server proved itself by other means than the chain (a
// REALITY leaf), which lets its Ed25519 CertificateVerify through whatever the hello listed.
using CertificateCheck = std::function<Result<bool>(const std::vector<X509*>& certs)>;

// The four settings a fingerprinted client takes from a client configuration.
struct ClientConfig {
  component::ca::TLSConfig roots;     // its store is the root pool; null: the engine's store
  std::string serverName;             // SNI and the name (or IP) checked
  bool insecureSkipVerify = false;    // no chain or name check (a pin is still checked)
  std::string pin;                    // SHA-256 of a presented certificate, hex
  CertificateCheck verifyConnection;  // replaces the chain, name and pin checks
};

// The ordinary check: the chain on the store, the name as host or IP, or the pin alone.
Result<void> VerifyCertificates(const ClientConfig& cfg, const std::vector<X509*>& certs);

// Settings of a client beyond the fingerprinted one's: QUIC, tickets, early data.
struct ClientExtras {
  // QUIC: no records, an empty legacy session id (no compatibility mode), ALPN required,
  // quic_transport_parameters both ways, no KeyUpdate and no EndOfEarlyData.
  bool quic = false;
  Bytes transportParameters;  // ours, sent as they are
  // Tickets received are put here; one for the server name and an offered ALPN (in order,
  // then none) is offered.
  std::shared_ptr<SessionCache> sessions;
  bool earlyData = false;  // offer 0-RTT when the offered ticket allows it
  Clock now = SystemClock();
};

// A plain TLS 1.3 hello for QUIC: the three suites, X25519 (shared) and P-256, the usual
// signature schemes, the ALPN list, and room for transport parameters, PSK and early data.
HelloTemplate QuicTemplate(std::vector<std::string> alpn);

class ClientHandshake {
 public:
  using Event = HandshakeEvent;

  ClientHandshake(HelloTemplate tmpl, ClientConfig cfg, RandomSource rnd = SystemRandom());
  ClientHandshake(HelloTemplate tmpl, ClientConfig cfg, ClientExtras extras,
                  RandomSource rnd = SystemRandom());
  ~ClientHandshake();

  // Makes the first hello; nothing is queued until Start, so the caller may change its bytes.
  Result<void> Build();
  BuiltHello& Hello() { return hello_; }
  const HelloTemplate& Spec() const { return tmpl_; }
  // Puts `id` (32 bytes) in the built hello's session id, renewing an offered PSK's binder.
  Result<void> SetSessionID(ByteView id);
  // The public key a TLS 1.2 ClientKeyExchange on `group` will carry: the hello's share of that
  // group, else a pair drawn now and kept for it.
  Result<Bytes> Tls12PublicKey(std::uint16_t group);
  // The public key a second hello will carry if a HelloRetryRequest asks for `group`: a pair
  // drawn now and kept for it.
  Result<Bytes> RetryPublicKey(std::uint16_t group);
  // Queues the hello as it stands.
  void Start();
  // Handshake bytes that arrived at `level`, in any fragmentation. After the handshake,
  // NewSessionTicket messages at the application level.
  Result<void> Provide(Level level, ByteView data);
  // TLS 1.2: the server's ChangeCipherSpec; its read keys follow as an event.
  Result<void> ChangeCipherSpec();
  std::vector<Event> TakeEvents() { return std::exchange(events_, {}); }
  bool Done() const { return state_ == State::kDone; }
  bool SawRetry() const { return retried_; }
  const tls13::Suite& Suite() const { return suite_; }
  const std::string& ALPN() const { return alpn_; }
  std::uint16_t Version() const { return version_; }
  // The server's random once its hello was read (not a HelloRetryRequest's).
  const Bytes& ServerRandom() const { return serverRandom_; }
  // The presented certificates (leaf first), owned here.
  const std::vector<X509*>& PeerCertificates() const { return certs_; }
  // The alert a failed Provide stands for.
  std::uint8_t AlertCode() const { return alert_; }
  // The failure breaks a QUIC rule rather than a TLS one (a bounded max_early_data_size in a
  // ticket): QUIC closes with PROTOCOL_VIOLATION instead of the alert.
  bool QuicProtocolViolation() const { return quicViolation_; }
  // The server's quic_transport_parameters (QUIC).
  const Bytes& PeerTransportParameters() const { return peerParams_; }
  // The resumed session: a ticket was offered and accepted.
  bool Resumed() const { return resumed_; }
  EarlyData EarlyDataState() const { return early_; }
  bool Used0RTT() const { return early_ == EarlyData::kAccepted; }
  // The transport parameters remembered with the ticket offered for 0-RTT.
  const Bytes& RememberedTransportParameters() const { return offered_.transportParameters; }
  // The suite of the 0-RTT secret (the ticket's), known before the server answers.
  const tls13::Suite& EarlySuite() const { return earlySuite_; }
  // The ALPN the ticket offered for 0-RTT was issued under.
  const std::string& EarlyALPN() const { return offered_.alpn; }
  // Keying material (RFC 8446 section 7.5) once the handshake is done.
  Result<Bytes> ExportKeyingMaterial(ByteView label, ByteView context, std::size_t len) const;

 private:
  enum class State {
    kIdle,
    kServerHello,
    kEncryptedExtensions,
    kCertificate,
    kVerify,
    kFinished,
    // TLS 1.2
    kCertificate12,
    kKeyExchange12,
    kHelloDone12,
    kChangeCipherSpec12,
    kFinished12,
    kDone
  };
  Result<void> Handle(std::uint8_t type, ByteView body, ByteView whole);
  Result<void> Fail(std::uint8_t alert, const char* what);
  Result<void> OfferSession();
  Result<void> WriteBinder();
  Result<void> OnNewSessionTicket(ByteView body);
  Result<void> OnServerHello(ByteView body, ByteView whole);
  Result<void> OnEncryptedExtensions(ByteView body);
  Result<void> OnCertificate(ByteView body);
  Result<void> OnCompressedCertificate(ByteView body);
  Result<void> OnCertificateVerify(ByteView body);
  Result<void> OnFinished(ByteView body, ByteView whole);
  Result<void> TakeCertificates(ByteView list, bool withExtensions);
  Result<void> OnServerHello12(std::uint16_t suite, ByteView random, ByteView exts, ByteView whole);
  Result<void> OnServerKeyExchange12(ByteView body);
  Result<void> OnServerHelloDone12();
  Result<void> OnFinished12(ByteView body, ByteView whole);
  void Append(ByteView msg) { transcript_.insert(transcript_.end(), msg.begin(), msg.end()); }
  Bytes TranscriptHash() const { return tls13::Hash(suite_, transcript_); }

  HelloTemplate tmpl_;
  ClientConfig cfg_;
  RandomSource rnd_;
  BuiltHello hello_;
  State state_ = State::kIdle;
  Level level_ = Level::kInitial;
  Bytes pending_;  // partial handshake message
  Bytes transcript_;
  tls13::Suite suite_;
  tls13::KeySchedule ks_;
  std::string alpn_;
  bool retried_ = false;
  std::vector<KeyShare> retryShares_;  // drawn before the first hello (RetryPublicKey)
  bool certRequested_ = false;
  bool keyProof_ = false;
  std::vector<X509*> certs_;
  std::vector<Event> events_;
  std::uint16_t version_ = 0x0304;
  // TLS 1.2
  Bytes serverRandom_;
  Bytes premaster_, master_;
  Bytes serverKeys_;  // server write key and IV, installed at its ChangeCipherSpec
  Bytes clientPublic_;
  KeyShare share12_;  // a fresh share when the server's curve had none in the hello
  bool sawStatus_ = false;
  bool sawTicket_ = false;
  // QUIC, tickets, early data
  ClientExtras extras_;
  std::uint8_t alert_ = 0;
  bool quicViolation_ = false;
  Bytes peerParams_;
  ClientSession offered_;
  tls13::Suite earlySuite_;
  bool offering_ = false;
  bool resumed_ = false;
  EarlyData early_ = EarlyData::kNone;
};

}  // namespace veyra::component::tls
