// A fingerprinted TLS client connection: the browser hello of a profile, then the TLS 1.3
// (or, when the server picks it, TLS 1.2) handshake and the shared record layer over any
// engine stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "engine/common/tls13/record_conn.h"
#include "engine/component/tls/fingerprint.h"
#include "engine/component/tls/handshake.h"
#include "engine/context/context.h"

namespace veyra::component::tls {

class UConn final : public tls13::RecordConn {
 public:
  UConn(constant::StreamPtr conn, ClientConfig cfg, const Profile& profile,
        RandomSource rnd = SystemRandom());
  UConn(constant::StreamPtr conn, ClientConfig cfg, HelloTemplate tmpl,
        RandomSource rnd = SystemRandom());
  // With tickets kept and offered (`extras.sessions`); early data and QUIC are not used here.
  UConn(constant::StreamPtr conn, ClientConfig cfg, HelloTemplate tmpl, ClientExtras extras,
        RandomSource rnd = SystemRandom());

  // Makes the hello (nothing is sent); Handshake builds it when this was not called.
  Result<void> BuildHandshakeState();
  // Makes the hello announce exactly "http/1.1", adding ALPN where the profile has none.
  Result<void> BuildWebsocketHandshakeState();
  ClientHandshake& State() { return hs_; }

  // Sends the hello and completes the handshake; the context's end closes the connection and
  // is the error.
  constant::Task<Result<void>> Handshake(const context::Context& ctx);
  constant::Task<Result<void>> Handshake();
  const std::string& NegotiatedProtocol() const { return hs_.ALPN(); }
  std::uint16_t Version() const { return hs_.Version(); }
  // The stream below TLS.
  constant::Stream& NetConn() { return *up_; }
  // Once the server's hello is in, `mask(server random)` is tried on the first protected
  // record it sends (see RecordConn); TrialMatched tells whether the masked form opened.
  void SetTrialMask(std::function<Bytes(ByteView serverRandom)> mask) {
    trialMaskOf_ = std::move(mask);
  }
  std::optional<bool> TrialMatched() const { return trialMatched_; }

  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;

 private:
  Result<void> OnSessionTicket(ByteView msg) override;
  constant::Task<Result<void>> RunHandshake();
  constant::Task<Result<void>> Apply(std::vector<ClientHandshake::Event> events);
  // A traffic secret (TLS 1.3) or a key and IV (TLS 1.2).
  void SetKeys(tls13::RecordCipher& c, ByteView keys);

  ClientHandshake hs_;
  bool built_ = false;
  bool done_ = false;
  bool sentHello_ = false;
  bool sentCCS_ = false;
  std::optional<Error> hsErr_;
  std::function<Bytes(ByteView)> trialMaskOf_;
};

// A fresh fingerprinted client over `conn` with the four settings of `cfg` and the profile's
// hello; no handshake yet.
std::unique_ptr<UConn> UClient(constant::StreamPtr conn, const ClientConfig& cfg,
                               const Profile& profile);

}  // namespace veyra::component::tls
