// The engine's TLS 1.3 handshakes behind the connection's handshake interface, and a test
// certificate, for the package's tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/common/quic/handshaker.h"
#include "engine/component/tls/handshake.h"
#include "engine/component/tls/server_handshake.h"

namespace veyra::quic::testing {

namespace tls = component::tls;
namespace fs = std::filesystem;

inline CryptoLevel ToQuic(tls::Level l) {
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

inline tls::Level ToTls(CryptoLevel l) {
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

// Either side of the TLS handshake behind the connection's interface.
template <class H>
class TlsAdapter final : public Handshaker {
 public:
  explicit TlsAdapter(std::unique_ptr<H> h, bool client) : h_(std::move(h)), client_(client) {}
  Result<void> Start() override {
    if constexpr (std::is_same_v<H, tls::ClientHandshake>) {
      if (auto r = h_->Build(); !r) return r;
      h_->Start();
    }
    return {};
  }
  Result<void> Provide(CryptoLevel l, ByteView d) override { return h_->Provide(ToTls(l), d); }
  std::vector<HandshakerEvent> TakeEvents() override {
    std::vector<HandshakerEvent> out;
    for (auto& e : h_->TakeEvents()) {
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
  Result<Bytes> ExportKeyingMaterial(ByteView label, ByteView ctx, std::size_t n) const override {
    return h_->ExportKeyingMaterial(label, ctx, n);
  }

 private:
  std::unique_ptr<H> h_;
  bool client_;
};

struct Cert {
  fs::path dir = fs::temp_directory_path() / ("veyra-quic-" + std::to_string(getpid()));
  std::shared_ptr<const tls::Credential> cred;
  Cert() {
    fs::create_directories(dir);
    const std::string d = dir.string();
    if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                     "-days 2 -subj /CN=localhost -keyout " +
                     d + "/k.pem -out " + d + "/c.pem >/dev/null 2>&1")
                        .c_str()) == 0) {
      auto c = tls::Credential::FromFiles(d + "/c.pem", d + "/k.pem");
      if (c) cred = *c;
    }
  }
  ~Cert() { fs::remove_all(dir); }
};

inline const Cert& TestCert() {
  static Cert c;
  return c;
}

// A client and a server handshake factory for localhost with ALPN "h3".
inline std::unique_ptr<Handshaker> MakeTls(bool isClient, const Bytes& params) {
  if (isClient) {
    tls::ClientConfig cc;
    cc.serverName = "localhost";
    cc.insecureSkipVerify = true;
    tls::ClientExtras x;
    x.quic = true;
    x.transportParameters = params;
    return std::make_unique<TlsAdapter<tls::ClientHandshake>>(
        std::make_unique<tls::ClientHandshake>(tls::QuicTemplate({"h3"}), cc, x), true);
  }
  tls::ServerConfig sc;
  sc.credentials = {TestCert().cred};
  sc.alpn = {"h3"};
  sc.quic = true;
  sc.transportParameters = params;
  return std::make_unique<TlsAdapter<tls::ServerHandshake>>(
      std::make_unique<tls::ServerHandshake>(sc), false);
}

}  // namespace veyra::quic::testing
