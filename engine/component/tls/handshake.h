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

typedef struct x509_st X509;

namespace veyra::component::tls {

enum class Level : std::uint8_t { kInitial, kHandshake, kApplication };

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

class ClientHandshake {
 public:
  struct Event {
    enum Kind { kSend, kReadSecret, kWriteSecret } kind;
    Level level;
    Bytes data;  // the handshake bytes, or the secret
  };

  ClientHandshake(HelloTemplate tmpl, ClientConfig cfg, RandomSource rnd = SystemRandom());
  ~ClientHandshake();

  // Makes the first hello; nothing is queued until Start, so the caller may change its bytes.
  Result<void> Build();
  BuiltHello& Hello() { return hello_; }
  const HelloTemplate& Spec() const { return tmpl_; }
  // Queues the hello as it stands.
  void Start();
  // Handshake bytes that arrived at `level`, in any fragmentation.
  Result<void> Provide(Level level, ByteView data);
  // TLS 1.2: the server's ChangeCipherSpec; its read keys follow as an event.
  Result<void> ChangeCipherSpec();
  std::vector<Event> TakeEvents() { return std::exchange(events_, {}); }
  bool Done() const { return state_ == State::kDone; }
  bool SawRetry() const { return retried_; }
  const tls13::Suite& Suite() const { return suite_; }
  const std::string& ALPN() const { return alpn_; }
  std::uint16_t Version() const { return version_; }
  // The presented certificates (leaf first), owned here.
  const std::vector<X509*>& PeerCertificates() const { return certs_; }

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
};

}  // namespace veyra::component::tls
