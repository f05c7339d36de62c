// HTTP CONNECT through an ordinary proxy server, optionally over TLS. TCP only.
#pragma once

#include <map>

#include "engine/adapter/outbound/base.h"
#include "engine/component/ca/ca.h"

namespace veyra::adapter::outbound {

struct HttpOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::map<std::string, std::string> Headers;
};
VEYRA_RECORD(HttpOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(UserName, R"(proxy:"username,omitempty")"),
             VEYRA_FIELD(Password, R"(proxy:"password,omitempty")"),
             VEYRA_FIELD(TLS, R"(proxy:"tls,omitempty")"),
             VEYRA_FIELD(SNI, R"(proxy:"sni,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
             VEYRA_FIELD(Headers, R"(proxy:"headers,omitempty")"))

class Http final : public Base {
 public:
  Http(BaseParams p, HttpOption option, component::ca::TLSConfig tls, std::string serverName);

  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override;
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const MetadataPtr& m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::TCP; }
  constant::ProxyInfo GetProxyInfo() const override;

 private:
  // The CONNECT exchange; the stream returned yields bytes that came after the reply first.
  Task<Result<constant::StreamPtr>> shakeHand(const constant::Metadata& m, constant::StreamPtr c);

  std::string user_, pass_;
  component::ca::TLSConfig tlsConfig_;
  std::string serverName_;
  HttpOption option_;
};

// Fails on CR, LF or NUL in a header name or value ("%s: invalid header %q").
Result<void> CheckHeaderText(const std::string& what, const std::string& text);

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

// Shared by the proxy outbounds: TLS client settings for a proxy server.
Result<component::ca::TLSConfig> ProxyTLSConfig(bool skipCertVerify,
                                                const std::string& fingerprint);
// Runs the TLS client handshake over `c` within `ctx`; "%s connect error: %w" with `addr`.
Task<Result<constant::StreamPtr>> ProxyTLSHandshake(const context::Context& ctx,
                                                    constant::StreamPtr c,
                                                    const component::ca::TLSConfig& tls,
                                                    const std::string& serverName,
                                                    const std::string& addr);
// The base's dialer with `opts`, replaced by the named one when "dialer-proxy" is set.
Result<std::shared_ptr<constant::Dialer>> ProxyDialer(const Base& b, const DialOptions& opts,
                                                      const std::string& dialerProxy);

}  // namespace veyra::adapter::outbound
