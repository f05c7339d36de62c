// The "vless" outbound: TCP and UDP through a VLESS server over any stream transport (TLS,
// WebSocket, HTTP/1.1 disguise, HTTP/2, gRPC); UDP as XUDP (the default), in the packet-address
// encoding, or as length-prefixed packets to one destination.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/stream_options.h"
#include "engine/transport/vless/vless.h"

namespace veyra::adapter::outbound {

// The options as decoded, before any rule is applied. NewVless works on a copy, so the record
// returned by Option() can differ from the one passed in.
struct VlessOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  // Takes effect from 16 characters up and not on the "ws" network; just the first 16 are compared
  // and kept.
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  // Has effect when XUDP is off or when PacketEncoding asks for it; if both flags are set without
  // a known encoding name, XUDP wins.
  bool PacketAddr = false;
  bool XUDP = false;
  // "packetaddr" and "packet" mean the same and override the two flags above. Other text leaves
  // the choice to the flags.
  std::string PacketEncoding;
  std::string Network;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  std::string WSPath;
  std::map<std::string, std::string> WSHeaders;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string ServerName;
  std::string ClientFingerprint;
};
// The config keys are spelled out here and do not all follow the field names: HTTP2Opts is
// "h2-opts", and ServerName is "servername" without a dash.
VEYRA_RECORD(VlessOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(UUID, R"(proxy:"uuid")"), VEYRA_FIELD(Flow, R"(proxy:"flow,omitempty")"),
             VEYRA_FIELD(TLS, R"(proxy:"tls,omitempty")"),
             VEYRA_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
             VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(PacketAddr, R"(proxy:"packet-addr,omitempty")"),
             VEYRA_FIELD(XUDP, R"(proxy:"xudp,omitempty")"),
             VEYRA_FIELD(PacketEncoding, R"(proxy:"packet-encoding,omitempty")"),
             VEYRA_FIELD(Network, R"(proxy:"network,omitempty")"),
             VEYRA_FIELD(RealityOpts, R"(proxy:"reality-opts,omitempty")"),
             VEYRA_FIELD(HTTPOpts, R"(proxy:"http-opts,omitempty")"),
             VEYRA_FIELD(HTTP2Opts, R"(proxy:"h2-opts,omitempty")"),
             VEYRA_FIELD(GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
             VEYRA_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"),
             VEYRA_FIELD(WSPath, R"(proxy:"ws-path,omitempty")"),
             VEYRA_FIELD(WSHeaders, R"(proxy:"ws-headers,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
             VEYRA_FIELD(ServerName, R"(proxy:"servername,omitempty")"),
             VEYRA_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))

class Vless final : public Base {
 public:
  // When the plan asks for gun, this also creates the shared transport, with a dial function that
  // copies what it needs from the adapter.
  Vless(BaseParams p, std::shared_ptr<const transport::vless::Client> client, VlessOption option,
        StreamPlan plan);

  // ProxyAdapter
  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override;
  // A call without extra options uses the shared gun transport if there is one; otherwise a new
  // connection is dialled to the server.
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  // Does not use the shared gun transport: it always dials through d, or through the configured
  // dialer proxy reached from d.
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const MetadataPtr& m) override;
  // Resolves the host when needed and writes the IP into m, so the caller's record changes.
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                     constant::Dialer& d,
                                                     const MetadataPtr& m) override;
  // Both TCP and UDP have a method above that accepts a foreign dialer, so all networks are
  // reported.
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo GetProxyInfo() const override;

  // The packet layers on a stream that StreamConnContext made for UDP.
  Task<Result<PacketConnPtr>> ListenPacketOnStreamConn(const context::Context& ctx, ConnPtr c,
                                                       const MetadataPtr& m);
  // The settled options, in which exactly one UDP encoding flag is on if NewVless built the
  // adapter.
  const VlessOption& Option() const { return option_; }
  const StreamPlan& Plan() const { return plan_; }

 private:
  // Consumes the stream. For UDP outside the packet-address encoding, m must already hold an IP.
  Result<constant::StreamPtr> VlessStep(constant::StreamPtr s, const MetadataPtr& m);

  // Shared and const, so building a connection cannot change it.
  std::shared_ptr<const transport::vless::Client> client_;
  VlessOption option_;
  StreamPlan plan_;
  // Null unless the plan uses gun. Calls that bring their own dial options go around it.
  std::shared_ptr<transport::gun::TransportWrap> gun_;
};

// Fails on an unsupported flow, on a UUID the client does not accept, or on stream options that
// give no plan. The caller's record is left unchanged.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);
// The record the proxy parser decodes over.
VlessOption VlessOptionPreset(std::string clientFingerprint);
// The VLESS destination of a connection record.
transport::vless::DstAddr ParseVlessAddr(const constant::Metadata& m, bool xudp);

}  // namespace veyra::adapter::outbound
