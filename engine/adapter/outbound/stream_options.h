// The stream transport options the Trojan, VLESS and VMess outbounds share, and the plan they
// turn into: which layers go on the dialed TCP connection, innermost first, and what each TLS
// step and the WebSocket layer are given. Built once per outbound; dials only read it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/gun/gun.h"
#include "engine/transport/vmess/h2.h"
#include "engine/transport/vmess/http.h"
#include "engine/transport/vmess/websocket.h"

namespace veyra::adapter::outbound {

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};
VEYRA_RECORD(WSOptions, VEYRA_FIELD(Path, R"(proxy:"path,omitempty")"),
             VEYRA_FIELD(Headers, R"(proxy:"headers,omitempty")"),
             VEYRA_FIELD(MaxEarlyData, R"(proxy:"max-early-data,omitempty")"),
             VEYRA_FIELD(EarlyDataHeaderName, R"(proxy:"early-data-header-name,omitempty")"),
             VEYRA_FIELD(V2rayHttpUpgrade, R"(proxy:"v2ray-http-upgrade,omitempty")"),
             VEYRA_FIELD(V2rayHttpUpgradeFastOpen,
                         R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")"))

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
};
VEYRA_RECORD(HTTPOptions, VEYRA_FIELD(Method, R"(proxy:"method,omitempty")"),
             VEYRA_FIELD(Path, R"(proxy:"path,omitempty")"),
             VEYRA_FIELD(Headers, R"(proxy:"headers,omitempty")"))

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
};
VEYRA_RECORD(HTTP2Options, VEYRA_FIELD(Host, R"(proxy:"host,omitempty")"),
             VEYRA_FIELD(Path, R"(proxy:"path,omitempty")"))

struct GrpcOptions {
  std::string GrpcServiceName;
};
VEYRA_RECORD(GrpcOptions, VEYRA_FIELD(GrpcServiceName, R"(proxy:"grpc-service-name,omitempty")"))

enum class StreamKind { Trojan, Vless, Vmess };

// The shared keys as the three option records decode them. For Trojan `ServerName` holds "sni"
// and `TLS` is ignored (always on).
struct StreamOptions {
  std::string Network;
  bool TLS = false;
  std::string ServerName;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string ClientFingerprint;
  RealityOptions RealityOpts;
  WSOptions WSOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
};

enum class StreamLayer { TLS, WebSocket, HTTPDisguise, H2, Gun };

struct TLSStep {
  std::string ServerName;
  std::vector<std::string> ALPN;
  std::string Fingerprint;  // the pin, empty where this step takes none
  bool MinTLS12 = false;
  bool Reality = false;  // REALITY settings apply to this step
  bool SkipCertVerify = false;
};

struct WSSettings {
  std::string Host;
  std::uint16_t Port = 0;
  std::string Path;                            // without the "ed" query key
  std::map<std::string, std::string> Headers;  // canonical names
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool TLS = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  // VLESS without TLS: a random "Host" unless one is set and a random browser "User-Agent"
  // unless one is set, drawn per connection.
  bool RandomHostAndUserAgent = false;
};

struct StreamPlan {
  std::vector<StreamLayer> Layers;  // innermost first
  // One entry per TLS layer in `Layers`, in the same order (the WebSocket layer's own TLS
  // under it is listed too, as the TLS layer before it).
  std::vector<TLSStep> TLS;
  std::optional<WSSettings> WS;
  std::optional<transport::vmess::HTTPConfig> HTTP;  // the disguise; its Host is the server's
  std::optional<transport::vmess::H2Config> H2;
  std::optional<transport::gun::Config> Gun;  // Host: the TLS server name, or the server host
  std::optional<RealityConfig> Reality;
  std::string ClientFingerprint;  // the outbound's "client-fingerprint"
};

// The early-data rule and the client-hello check live with the transports.
using transport::vmess::ApplyEarlyDataRule;
using transport::vmess::CheckClientHello;

// The stream settings of an option record that names every transport field the way
// StreamOptions does (the vmess and vless records).
template <class Option>
StreamOptions StreamOptionsOf(const Option& o) {
  StreamOptions so;
  so.Network = o.Network;
  so.TLS = o.TLS;
  so.ServerName = o.ServerName;
  so.ALPN = o.ALPN;
  so.SkipCertVerify = o.SkipCertVerify;
  so.Fingerprint = o.Fingerprint;
  so.ClientFingerprint = o.ClientFingerprint;
  so.RealityOpts = o.RealityOpts;
  so.WSOpts = o.WSOpts;
  so.HTTPOpts = o.HTTPOpts;
  so.HTTP2Opts = o.HTTP2Opts;
  so.GrpcOpts = o.GrpcOpts;
  return so;
}

// `address` is the outbound's "server:port" (brackets for IPv6). A pin text that does not parse
// fails here on every network, also where the pin is not applied; CR, LF or NUL in the
// WebSocket path or headers, in "http-opts", "h2-opts" or the gRPC service name fail too.
Result<StreamPlan> PlanStream(StreamKind kind, const std::string& address,
                              const StreamOptions& options);

// Puts the plan's layers on `c` (the dialed connection), innermost first, under `ctx`. The
// gRPC layer makes a transport over `c` alone and runs the TLS step before it in its dial.
Task<Result<constant::StreamPtr>> StreamPlanConn(const context::Context& ctx, constant::StreamPtr c,
                                                 const StreamPlan& plan);

// The gRPC transport an outbound keeps for all its calls: `dial` gives the raw connection, the
// plan's TLS step (with its REALITY settings) runs in the transport's dial. Null when the plan
// has no gRPC layer.
std::shared_ptr<transport::gun::TransportWrap> NewGunTransport(const StreamPlan& plan,
                                                               transport::gun::DialFunc dial);
// One call on that transport.
constant::StreamPtr StreamGunConn(const StreamPlan& plan,
                                  std::shared_ptr<transport::gun::TransportWrap> t);

}  // namespace veyra::adapter::outbound
