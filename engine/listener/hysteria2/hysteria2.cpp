#include "engine/listener/hysteria2/hysteria2.h"

#include "engine/adapter/outbound/base.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/net/cert.h"
#include "engine/component/tls/server_handshake.h"

namespace veyra::listener::hysteria2 {

namespace hy2 = transport::hysteria2;

Result<hy2::ServiceConfig> NewServiceConfig(const config::Hysteria2Server& cfg,
                                            std::shared_ptr<hy2::ServiceHandler> h) {
  hy2::ServiceConfig s;
  auto cert = net::ParseCert(cfg.Certificate, cfg.PrivateKey);
  if (!cert) return Unexpected(cert.error());
  auto cred = component::tls::Credential::FromPEM(cert->CertificatePEM, cert->PrivateKeyPEM);
  if (!cred) return Unexpected(cred.error());
  s.Certificate = std::move(*cred);
  s.ALPN = cfg.ALPN.empty() ? std::vector<std::string>{"h3"} : cfg.ALPN;

  if (!cfg.Obfs.empty()) {
    if (cfg.ObfsPassword.empty()) return Unexpected(Error::New("missing obfs password"));
    if (cfg.Obfs != "salamander") return Unexpected(Errorf("unknown obfs type: %s", cfg.Obfs));
    s.SalamanderPassword = cfg.ObfsPassword;
  }

  if (!cfg.Masquerade.empty()) {
    auto m = hy2::ParseMasquerade(cfg.Masquerade);
    if (!m) return Unexpected(m.error());
    s.Masquerade = std::move(*m);
  }

  s.UdpMTU = cfg.UdpMTU == 0 ? hy2::kDefaultUdpMTU : cfg.UdpMTU;
  s.QUIC.InitialStreamReceiveWindow = cfg.InitialStreamReceiveWindow;
  s.QUIC.MaxStreamReceiveWindow = cfg.MaxStreamReceiveWindow;
  s.QUIC.InitialConnectionReceiveWindow = cfg.InitialConnectionReceiveWindow;
  s.QUIC.MaxConnectionReceiveWindow = cfg.MaxConnectionReceiveWindow;

  s.SendBPS = adapter::outbound::StringToBps(cfg.Up);
  s.ReceiveBPS = adapter::outbound::StringToBps(cfg.Down);
  s.IgnoreClientBandwidth = cfg.IgnoreClientBandwidth;
  s.CWND = cfg.CWND;
  s.Handler = std::move(h);
  for (const auto& [name, password] : cfg.Users) s.Users[password] = name;
  return s;
}

}  // namespace veyra::listener::hysteria2
