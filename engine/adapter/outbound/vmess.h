// The "vmess" outbound: TCP and UDP through a VMess server over any stream transport (TLS,
// WebSocket, HTTP/1.1 disguise, HTTP/2, gRPC); UDP as plain VMess UDP to one destination, in the
// packet-address encoding, or as XUDP.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/stream_options.h"
#include "engine/transport/vmess/client.h"

namespace veyra::adapter::outbound {

// Plain settings of one vmess proxy. NewVmess copies and settles them, so values read from
// Option() can differ from the configured ones. A new field also needs an entry in the
// VEYRA_RECORD table to be read from a config.
struct VmessOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  // Matched without regard to case, as NewVmess lowers a copy before giving it to the client.
  std::string Cipher;
  bool UDP = false;
  // Picks the stream transport when the plan is made; "h2", for one, fills the plan's H2 part.
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string ServerName;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  // Cleared by NewVmess when XUDP ends up set, whichever setting turned that on.
  bool PacketAddr = false;
  bool XUDP = false;
  // "packetaddr" and "packet" turn PacketAddr on, "xudp" turns XUDP on, and other words change
  // nothing. It is read in NewVmess alone; the calls look at the two flags.
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
};
// The quoted names are the keys written in configs, and some do not follow from the field name,
// such as "servername", "h2-opts" and "alterId". Changing one stops existing configs from setting
// that field.
VEYRA_RECORD(VmessOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(UUID, R"(proxy:"uuid")"), VEYRA_FIELD(AlterID, R"(proxy:"alterId")"),
             VEYRA_FIELD(Cipher, R"(proxy:"cipher")"), VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(Network, R"(proxy:"network,omitempty")"),
             VEYRA_FIELD(TLS, R"(proxy:"tls,omitempty")"),
             VEYRA_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
             VEYRA_FIELD(ServerName, R"(proxy:"servername,omitempty")"),
             VEYRA_FIELD(RealityOpts, R"(proxy:"reality-opts,omitempty")"),
             VEYRA_FIELD(HTTPOpts, R"(proxy:"http-opts,omitempty")"),
             VEYRA_FIELD(HTTP2Opts, R"(proxy:"h2-opts,omitempty")"),
             VEYRA_FIELD(GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
             VEYRA_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"),
             VEYRA_FIELD(PacketAddr, R"(proxy:"packet-addr,omitempty")"),
             VEYRA_FIELD(XUDP, R"(proxy:"xudp,omitempty")"),
             VEYRA_FIELD(PacketEncoding, R"(proxy:"packet-encoding,omitempty")"),
             VEYRA_FIELD(GlobalPadding, R"(proxy:"global-padding,omitempty")"),
             VEYRA_FIELD(AuthenticatedLength, R"(proxy:"authenticated-length,omitempty")"),
             VEYRA_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))

class Vmess final : public Base {
 public:
  // Takes parts that NewVmess has already checked, since a constructor here has no way to return
  // an error.
  Vmess(BaseParams p, std::shared_ptr<const transport::vmess::Client> client, VmessOption option,
        StreamPlan plan);

  // ProxyAdapter
  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override;
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  // d is held by reference, so the caller keeps it alive until the task has finished.
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const MetadataPtr& m) override;
  // Writes the resolved IP into m, which the caller shares.
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                     constant::Dialer& d,
                                                     const MetadataPtr& m) override;
  // Both WithDialer methods are implemented, hence TCP and UDP alike.
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo GetProxyInfo() const override;

  // A stream that StreamConnContext made for UDP, as this adapter's packet connection.
  Task<Result<PacketConnPtr>> ListenPacketOnStreamConn(const context::Context& ctx, ConnPtr c,
                                                       const MetadataPtr& m);
  // The settled options, with at most one of PacketAddr and XUDP set.
  const VmessOption& Option() const { return option_; }
  const StreamPlan& Plan() const { return plan_; }

 private:
  // The VMess step on a stream with its transport layers on.
  Task<Result<constant::StreamPtr>> VmessStep(constant::StreamPtr s, const MetadataPtr& m);

  // Const because the calls share it, and they may overlap.
  std::shared_ptr<const transport::vmess::Client> client_;
  VmessOption option_;
  StreamPlan plan_;
  // Null unless the plan has a Gun part. Calls without dial options share it instead of dialling
  // the server themselves.
  std::shared_ptr<transport::gun::TransportWrap> gun_;
};

// Gives an error instead of an adapter when the client refuses the UUID or cipher, or when the
// stream settings cannot be planned.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);
// The record the proxy parser decodes over: HTTP options GET "/" and `clientFingerprint`.
VmessOption VmessOptionPreset(std::string clientFingerprint);

}  // namespace veyra::adapter::outbound
