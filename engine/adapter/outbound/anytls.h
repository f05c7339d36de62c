// The "anytls" outbound: TCP and UDP (over UDP-over-TCP version 2) as streams of a few reused
// TLS sessions to an AnyTLS server.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/anytls/client/client.h"

namespace veyra::adapter::outbound {

struct AnyTLSOption : BasicOption {
  std::string Name;
  std::string Server;
  // Joined with Server to form the address that Addr() returns. An IPv6 server gets brackets
  // there, so "::1" with 443 gives "[::1]:443".
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  // When empty, the TLS host name is Server itself, without brackets for an IPv6 address.
  std::string SNI;
  // Takes precedence over the engine-wide client fingerprint, which is used only when this is
  // empty. An engine-wide "none" leaves the session setting empty.
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  bool UDP = false;
  // In seconds: 7 reaches the session client as a seven second interval.
  int IdleSessionCheckInterval = 0;
  // In seconds, but small values are raised: the outbound's test sets 3 and expects 30 seconds.
  int IdleSessionTimeout = 0;
  int MinIdleSession = 0;
};
VEYRA_RECORD(AnyTLSOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(Password, R"(proxy:"password")"),
             VEYRA_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
             VEYRA_FIELD(SNI, R"(proxy:"sni,omitempty")"),
             VEYRA_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
             VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(IdleSessionCheckInterval,
                         R"(proxy:"idle-session-check-interval,omitempty")"),
             VEYRA_FIELD(IdleSessionTimeout, R"(proxy:"idle-session-timeout,omitempty")"),
             VEYRA_FIELD(MinIdleSession, R"(proxy:"min-idle-session,omitempty")"))

// The dialer the sessions reach the server with: the latest dial's, swapped whole, under the
// optional "dialer-proxy".
class AnyTLSDialer {
 public:
  explicit AnyTLSDialer(std::string dialerProxy) : dialerProxy_(std::move(dialerProxy)) {}
  void Set(std::shared_ptr<constant::Dialer> d);
  Task<Result<constant::StreamPtr>> Dial(const context::Context& ctx, const std::string& addr);

 private:
  std::mutex mu_;  // over current_; never held across a suspension
  // Shared ownership, so that replacing the pointer in Set need not destroy a dialer that someone
  // else still holds.
  std::shared_ptr<constant::Dialer> current_;
  std::string dialerProxy_;
};

// Instances must be owned by a shared_ptr, as NewAnyTLS returns them, because shared_from_this
// throws on an object without such an owner.
class AnyTLS final : public Base, public std::enable_shared_from_this<AnyTLS> {
 public:
  AnyTLS(BaseParams p, AnyTLSOption option, transport::anytls::ClientConfig cfg,
         std::shared_ptr<AnyTLSDialer> dialer);
  ~AnyTLS() override;  // closes the sessions

  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  bool SupportUOT() const override { return true; }
  // Overridden because the Base version does not fill in DialerProxy, which this outbound reports
  // from its options.
  constant::ProxyInfo GetProxyInfo() const override;

  const AnyTLSOption& Option() const { return option_; }
  // The TLS settings every session uses.
  const transport::vmess::TLSConfig& TLS() const { return tls_; }
  // The reference is valid only while the outbound lives, since client_ is its sole owner.
  transport::anytls::Client& Client() { return *client_; }

 private:
  AnyTLSOption option_;
  transport::vmess::TLSConfig tls_;
  std::shared_ptr<AnyTLSDialer> dialer_;
  // Declared last, so it is destroyed first: the dialer and TLS settings still exist while the
  // client is torn down.
  std::unique_ptr<transport::anytls::Client> client_;
};

// Never fails.
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

}  // namespace veyra::adapter::outbound
