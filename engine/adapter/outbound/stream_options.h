// The stream transport options the Trojan, VLESS and VMess outbounds share, and the plan they
// turn into: which layers go on the dialed TCP connection, innermost first, and what each TLS
// step and the WebSocket layer are given. Built once per outbound; dials only read it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"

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
};

struct StreamPlan {
  std::vector<StreamLayer> Layers;  // innermost first
  // One entry per TLS layer in `Layers`, in the same order (the WebSocket layer's own TLS
  // under it is listed too, as the TLS layer before it).
  std::vector<TLSStep> TLS;
  std::optional<WSSettings> WS;
  std::optional<RealityConfig> Reality;
};

// The early-data rule of a WebSocket path: a decimal "ed" query value becomes the early-data
// size carried in "Sec-WebSocket-Protocol" and leaves the path (other keys re-encoded in
// ascending order). Anything else leaves the settings unchanged.
void ApplyEarlyDataRule(std::string& path, int& maxEarlyData, std::string& headerName);

// The client hello of a TLS step with the client fingerprint in effect: success means the
// standard client ("none", empty or an unknown name without REALITY). Browser hellos and
// REALITY handshakes are not in this build, so a profile name fails with "client fingerprint
// %s is not available yet" instead of silently falling back; REALITY's own errors stay.
Result<void> CheckClientHello(const std::string& clientFingerprint, bool reality);

// `address` is the outbound's "server:port" (brackets for IPv6). A pin text that does not parse
// fails here on every network, also where the pin is not applied; CR, LF or NUL in the
// WebSocket path or headers fail too.
Result<StreamPlan> PlanStream(StreamKind kind, const std::string& address,
                              const StreamOptions& options);

}  // namespace veyra::adapter::outbound
