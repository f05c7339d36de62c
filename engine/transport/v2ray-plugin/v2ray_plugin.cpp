/*
 * Turns the options into a WebSocket configuration, opens the WebSocket over the given stream and
 * returns the result, inside a Mux when that is asked for. Header names are made canonical first,
 * which the later lookup of "Host" depends on.
 */
#include "engine/transport/v2ray-plugin/v2ray_plugin.h"

#include "engine/component/http/http.h"
#include "engine/transport/v2ray-plugin/mux.h"
#include "engine/transport/vmess/websocket.h"

namespace veyra::transport::v2rayplugin {

constant::Task<Result<constant::StreamPtr>> NewV2rayObfs(const context::Context& ctx,
                                                         constant::StreamPtr conn,
                                                         const Option& option) {
  vmess::Header headers;
  for (const auto& [k, v] : option.Headers)
    headers[component::http::CanonicalHeaderKey(k)] = {v};
  vmess::WebsocketConfig cfg;
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  cfg.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  if (option.TLS) {
    cfg.TLS = true;
    vmess::TLSConfig t;
    t.Host = option.Host;
    t.SkipCertVerify = option.SkipCertVerify;
    t.FingerPrint = option.Fingerprint;
    t.NextProtos = {"http/1.1"};
    // A non-empty Host header wins over option.Host for TLS alone; cfg.Host keeps option.Host.
    if (auto it = headers.find("Host"); it != headers.end() && !it->second.front().empty())
      t.Host = it->second.front();
    cfg.TLSConfig = std::move(t);
  }
  // Moved only now, because the lookup above still reads the map.
  cfg.Headers = std::move(headers);
  auto ws = co_await vmess::StreamWebsocketConn(ctx, std::move(conn), cfg);
  if (!ws) co_return Unexpected(ws.error());
  // The empty network selects TCP, and the address is a literal IP because NewFrame parses it.
  if (option.Mux) co_return std::make_unique<Mux>(std::move(*ws), 0, "127.0.0.1", 0, "");
  co_return std::move(*ws);
}

}  // namespace veyra::transport::v2rayplugin
