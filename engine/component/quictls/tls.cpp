/*
 * Adapts the engine's client and server TLS handshakes to the one interface the QUIC connection
 * drives. ClientTls and ServerTls move their configuration into a shared constant object and
 * return a factory; each call builds a new handshake from it with that connection's transport
 * parameters. Adapter then passes incoming handshake bytes down with the level translated, and
 * carries bytes to send and new secrets back up as events.
 */
#include "engine/component/quictls/tls.h"

namespace veyra::component::quictls {

namespace {

using quic::Bytes;
using quic::ByteView;
using quic::CryptoLevel;
using quic::Handshaker;
using quic::HandshakerEvent;

CryptoLevel ToQuic(tls::Level l) {
  switch (l) {
    case tls::Level::kInitial:
      return CryptoLevel::kInitial;
    case tls::Level::kHandshake:
      return CryptoLevel::kHandshake;
    case tls::Level::kEarly:
      return CryptoLevel::kEarly;
    default:
      return CryptoLevel::kApplication;
  }
}

tls::Level ToTls(CryptoLevel l) {
  switch (l) {
    case CryptoLevel::kInitial:
      return tls::Level::kInitial;
    case CryptoLevel::kHandshake:
      return tls::Level::kHandshake;
    case CryptoLevel::kEarly:
      return tls::Level::kEarly;
    default:
      return tls::Level::kApplication;
  }
}

// One template serves both sides; if constexpr drops the client-only calls when H is the server
// handshake, so that type need not have them.
template <class H>
class Adapter final : public Handshaker {
 public:
  explicit Adapter(std::unique_ptr<H> h) : h_(std::move(h)) {}
  Result<void> Start() override {
    if constexpr (std::is_same_v<H, tls::ClientHandshake>) {
      // The hello has to be built before Start; a build error is returned and nothing is started.
      // The server side has no such step and waits for the client's bytes in Provide.
      if (auto r = h_->Build(); !r) return r;
      h_->Start();
    }
    return {};
  }
  Result<void> Provide(CryptoLevel l, ByteView d) override { return h_->Provide(ToTls(l), d); }
  std::vector<HandshakerEvent> TakeEvents() override {
    std::vector<HandshakerEvent> out;
    for (auto& e : h_->TakeEvents()) {
      // What is neither kSend nor kReadSecret is passed on as kWriteSecret, so a new kind of TLS
      // event would need its own case here.
      const auto kind = e.kind == tls::HandshakeEvent::kSend ? HandshakerEvent::kSend
                        : e.kind == tls::HandshakeEvent::kReadSecret
                            ? HandshakerEvent::kReadSecret
                            : HandshakerEvent::kWriteSecret;
      out.push_back({kind, ToQuic(e.level), std::move(e.data)});
    }
    return out;
  }
  bool Done() const override { return h_->Done(); }
  std::uint8_t Alert() const override { return h_->AlertCode(); }
  const tls13::Suite& Suite() const override { return h_->Suite(); }
  Bytes PeerTransportParameters() const override { return h_->PeerTransportParameters(); }
  std::string ALPN() const override { return h_->ALPN(); }
  bool Used0RTT() const override { return h_->Used0RTT(); }
  const tls13::Suite& EarlySuite() const override {
    // For the server, the handshake's own suite stands for the early one.
    if constexpr (std::is_same_v<H, tls::ClientHandshake>) return h_->EarlySuite();
    return h_->Suite();
  }
  Bytes RememberedTransportParameters() const override {
    if constexpr (std::is_same_v<H, tls::ClientHandshake>)
      return h_->RememberedTransportParameters();
    return {};
  }
  bool EarlyDataRejected() const override {
    return h_->EarlyDataState() == tls::EarlyData::kRejected;
  }
  Result<Bytes> ExportKeyingMaterial(ByteView label, ByteView ctx, std::size_t n) const override {
    return h_->ExportKeyingMaterial(label, ctx, n);
  }

 private:
  std::unique_ptr<H> h_;
};

}  // namespace

HandshakerFactory ClientTls(ClientTlsConfig cfg) {
  auto c = std::make_shared<const ClientTlsConfig>(std::move(cfg));
  return [c](bool, const Bytes& params) -> std::unique_ptr<Handshaker> {
    tls::ClientExtras x;
    x.quic = true;
    x.transportParameters = params;
    x.sessions = c->sessions;
    x.earlyData = c->earlyData;
    return std::make_unique<Adapter<tls::ClientHandshake>>(std::make_unique<tls::ClientHandshake>(
        c->hello ? *c->hello : tls::QuicTemplate(c->alpn), c->verify, std::move(x)));
  };
}

HandshakerFactory ServerTls(tls::ServerConfig cfg) {
  auto c = std::make_shared<const tls::ServerConfig>(std::move(cfg));
  return [c](bool, const Bytes& params) -> std::unique_ptr<Handshaker> {
    // A copy per connection: the shared configuration is const, and the fields set below differ
    // from one connection to the next.
    tls::ServerConfig sc = *c;
    sc.quic = true;
    sc.transportParameters = params;
    // 0-RTT is accepted only under the limits the ticket was issued with: the parameters
    // without what differs per connection.
    if (auto p = quic::DecodeTransportParameters(params, true)) {
      // Left in, a new connection ID or reset token would change the context every time, and a
      // ticket from an earlier connection would not match it. Parameters that fail to decode leave
      // the configured context unchanged.
      p->originalDcid.reset();
      p->statelessResetToken.reset();
      p->initialScid.reset();
      p->retryScid.reset();
      p->preferredAddress.reset();
      quic::AppendBytes(sc.earlyDataContext, quic::EncodeTransportParameters(*p));
    }
    return std::make_unique<Adapter<tls::ServerHandshake>>(
        std::make_unique<tls::ServerHandshake>(std::move(sc)));
  };
}

}  // namespace veyra::component::quictls
