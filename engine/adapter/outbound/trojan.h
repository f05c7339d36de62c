// The "trojan" outbound: TCP and UDP through a Trojan server over TLS, WebSocket over TLS or
// gRPC, optionally inside a Shadowsocks layer ("ss-opts").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/stream_options.h"
#include "engine/transport/shadowsocks/core/core.h"

namespace veyra::adapter::outbound {

// Method and Password matter only while Enabled is true: a disabled block with an unknown method
// still constructs. Once enabled, an empty Method selects a default cipher, but an empty Password
// fails construction with "empty password".
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
VEYRA_RECORD(TrojanSSOption, VEYRA_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
             VEYRA_FIELD(Method, R"(proxy:"method,omitempty")"),
             VEYRA_FIELD(Password, R"(proxy:"password,omitempty")"))

struct TrojanOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  // When set, this becomes the ServerName of the plan's TLS layer, so it can differ from the
  // Server that is dialed.
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  bool UDP = false;
  // "h2", "http" and the empty string all produce a plan with a single TLS layer.
  std::string Network;
  // REALITY also needs a non-empty ClientFingerprint. That is checked while dialing, not in
  // NewTrojan, so a config without one constructs and then fails on each dial before a byte is
  // sent.
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
};
VEYRA_RECORD(TrojanOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(Password, R"(proxy:"password")"),
             VEYRA_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
             VEYRA_FIELD(SNI, R"(proxy:"sni,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
             VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(Network, R"(proxy:"network,omitempty")"),
             VEYRA_FIELD(RealityOpts, R"(proxy:"reality-opts,omitempty")"),
             VEYRA_FIELD(GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
             VEYRA_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"),
             VEYRA_FIELD(SSOpts, R"(proxy:"ss-opts,omitempty")"),
             VEYRA_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))

class Trojan final : public Base {
 public:
  // Takes the plan and cipher already built. A constructor cannot return a Result, so option
  // errors have to surface in NewTrojan before this runs.
  Trojan(BaseParams p, TrojanOption option, StreamPlan plan,
         transport::shadowsocks::core::CipherPtr ssCipher);

  // ProxyAdapter
  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override;
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const MetadataPtr& m) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                     constant::Dialer& d,
                                                     const MetadataPtr& m) override;
  // Both WithDialer methods are overridden, so a caller's dialer can carry TCP as well as UDP.
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo GetProxyInfo() const override;

  // This and the two accessors below return references into the object, valid only while the
  // Trojan lives.
  const TrojanOption& Option() const { return option_; }
  const StreamPlan& Plan() const { return plan_; }
  // The form of the password that the Trojan protocol sends: its SHA-224 digest as 56 lower-case
  // hex digits, not the configured text.
  const std::string& HexPassword() const { return hexPassword_; }

 private:
  // The transport layers on a dialed connection, each handshake bounded by 5 seconds.
  Task<Result<constant::StreamPtr>> TransportStep(const context::Context& ctx,
                                                  constant::StreamPtr c);
  // The Shadowsocks layer when set, then the request; closes `s` when the write fails.
  Task<Result<constant::StreamPtr>> RequestStep(constant::StreamPtr s, const MetadataPtr& m);

  TrojanOption option_;
  StreamPlan plan_;
  // May be unset, in which case RequestStep adds no Shadowsocks layer and the request goes
  // straight onto the transport.
  transport::shadowsocks::core::CipherPtr ssCipher_;
  std::string hexPassword_;
  std::shared_ptr<transport::gun::TransportWrap> gun_;
};

// Reports bad ss-opts as "empty password" or "cipher not supported". Success says nothing about
// the server being reachable.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);
// The record the proxy parser decodes over.
TrojanOption TrojanOptionPreset(std::string clientFingerprint);

}  // namespace veyra::adapter::outbound
