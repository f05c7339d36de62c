// The client side of the v2ray-plugin transport: the stream inside a WebSocket connection
// (optionally over TLS or in the HTTP-upgrade variant), optionally as one Mux sub-connection.
#pragma once

#include <map>
#include <string>

#include "engine/context/context.h"
#include "engine/constant/conn.h"

namespace veyra::transport::v2rayplugin {

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

constant::Task<Result<constant::StreamPtr>> NewV2rayObfs(const context::Context& ctx,
                                                         constant::StreamPtr conn,
                                                         const Option& option);

}  // namespace veyra::transport::v2rayplugin
