#include "engine/transport/vmess/tls.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"

namespace veyra::transport::vmess {

Result<void> CheckClientHello(const std::string& name, bool reality) {
  static constexpr std::string_view kProfiles[] = {"chrome",
                                                   "chrome_psk",
                                                   "chrome_psk_shuffle",
                                                   "chrome_padding_psk_shuffle",
                                                   "chrome_pq",
                                                   "chrome_pq_psk",
                                                   "firefox",
                                                   "safari",
                                                   "ios",
                                                   "android",
                                                   "edge",
                                                   "360",
                                                   "qq",
                                                   "randomized",
                                                   "random"};
  const bool known =
      std::find(std::begin(kProfiles), std::end(kProfiles), name) != std::end(kProfiles);
  if (known) return Unexpected(Errorf("client fingerprint %s is not available yet", name));
  if (reality) {
    if (!name.empty()) return Unexpected(Error::New("unknown client fingerprint"));
    return Unexpected(
        Error::New("REALITY needs a client fingerprint, please set a client-fingerprint"));
  }
  return {};
}

Result<component::ca::TLSConfig> ClientTLSSettings(bool skipCertVerify,
                                                   const std::string& fingerprint, bool minTLS12) {
  auto cfg = component::ca::GetTLSConfig(nullptr, fingerprint);
  if (!cfg) return Unexpected(cfg.error());
  if (skipCertVerify && fingerprint.empty())
    SSL_CTX_set_verify((*cfg)->native_handle(), SSL_VERIFY_NONE, nullptr);
  if (minTLS12) SSL_CTX_set_min_proto_version((*cfg)->native_handle(), TLS1_2_VERSION);
  return *cfg;
}

constant::Task<Result<std::unique_ptr<net::TlsConn>>> TLSClientHandshake(
    const context::Context& ctx, constant::StreamPtr conn, const component::ca::TLSConfig& settings,
    const std::string& serverName, const std::vector<std::string>& alpn) {
  auto t = std::make_unique<net::TlsConn>(std::move(conn), settings, net::TlsRole::Client);
  // Skip-cert-verify drops the name check too; a pin replaces both.
  t->SetServerName(serverName,
                   SSL_CTX_get_verify_mode(settings->native_handle()) != SSL_VERIFY_NONE);
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& p : alpn) {
      if (p.empty() || p.size() > 255) continue;
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(t->NativeSSL(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  auto done = net::SetupContextForConn(ctx, *t);
  auto r = co_await t->Handshake();
  Error ctxErr;
  done(&ctxErr);
  if (!ctxErr.IsNil()) co_return Unexpected(ctxErr);
  if (!r) co_return Unexpected(r.error());
  co_return t;
}

constant::Task<Result<std::unique_ptr<net::TlsConn>>> StreamTLSConn(const context::Context& ctx,
                                                                    constant::StreamPtr conn,
                                                                    const TLSConfig& cfg) {
  auto settings = ClientTLSSettings(cfg.SkipCertVerify, cfg.FingerPrint, cfg.MinVersionTLS12);
  if (!settings) co_return Unexpected(settings.error());
  if (auto hello = CheckClientHello(cfg.ClientFingerprint, cfg.Reality.has_value()); !hello)
    co_return Unexpected(hello.error());
  co_return co_await TLSClientHandshake(ctx, std::move(conn), *settings, cfg.Host, cfg.NextProtos);
}

}  // namespace veyra::transport::vmess
