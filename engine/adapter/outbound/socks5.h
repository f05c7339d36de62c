// SOCKS5 through an ordinary proxy server (RFC 1928, login per RFC 1929), optionally over TLS:
// TCP by CONNECT, UDP by UDP ASSOCIATE.
#pragma once

#include "engine/adapter/outbound/base.h"
#include "engine/component/ca/ca.h"

namespace veyra::adapter::outbound {

// Declares the SOCKS5 outbound and the options it is built from. NewSocks5 turns a Socks5Option
// into the shared Socks5 object, preparing the TLS settings once for all later handshakes. The
// dialing methods then read only that stored state, and the TCP ones meet in StreamConnContext,
// which turns a connected stream into one that reaches the target.
struct Socks5Option : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
};
VEYRA_RECORD(Socks5Option, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(UserName, R"(proxy:"username,omitempty")"),
             VEYRA_FIELD(Password, R"(proxy:"password,omitempty")"),
             VEYRA_FIELD(TLS, R"(proxy:"tls,omitempty")"),
             VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"))

class Socks5 final : public Base {
 public:
  Socks5(BaseParams p, Socks5Option option, component::ca::TLSConfig tls);

  // Expects `c` to be connected to the SOCKS server already, and takes ownership of it.
  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override;
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const MetadataPtr& m) override;
  // The association lives as long as its control connection.
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  // TCP only, as the class overrides no packet method that accepts a foreign dialer; UDP builds
  // its own in ListenPacketContext.
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::TCP; }
  constant::ProxyInfo GetProxyInfo() const override;

 private:
  // Must stay the first member, because the constructor initialises the four below from it.
  Socks5Option option_;
  std::string user_, pass_;
  bool tls_;
  bool skipCertVerify_;
  // Left default-constructed by NewSocks5 when TLS is off, and read only when tls_ is set.
  component::ca::TLSConfig tlsConfig_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

}  // namespace veyra::adapter::outbound
