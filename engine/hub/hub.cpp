/*
 * Carries a parsed configuration into the running process, copying the controller and TLS fields
 * into a route configuration before handing the whole configuration to the executor. A
 * configuration without those sections still recreates the controller server, with the route
 * defaults.
 */
#include "engine/hub/hub.h"

#include "engine/constant/path.h"
#include "engine/hub/executor.h"
#include "engine/hub/route/route.h"

namespace veyra::hub {

constant::Task<void> applyRoute(const config::Config& cfg) {
  route::Config rc;
  if (cfg.Controller) {
    const config::Controller& c = *cfg.Controller;
    rc.Addr = c.ExternalController;
    rc.TLSAddr = c.ExternalControllerTLS;
    rc.UnixAddr = c.ExternalControllerUnix;
    rc.PipeAddr = c.ExternalControllerPipe;
    rc.Secret = c.Secret;
    rc.DohServer = c.ExternalDohServer;
    rc.Cors.AllowOrigins = c.Cors.AllowOrigins;
    rc.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
    route::SetUIPath(c.ExternalUI.empty() ? std::string() : constant::Resolve(c.ExternalUI));
  }
  if (cfg.TLS) {
    rc.Certificate = cfg.TLS->Certificate;
    rc.PrivateKey = cfg.TLS->PrivateKey;
  }
  rc.IsDebug = cfg.General && cfg.General->LogLevel == log::LogLevel::Debug;
  route::ReCreateServer(std::move(rc));
  co_return;
}

constant::Task<void> ApplyConfig(config::ConfigPtr cfg) {
  // Takes cfg by reference, so it has to finish before the next line moves the pointer away.
  co_await applyRoute(*cfg);
  co_await executor::ApplyConfig(std::move(cfg));
}

}  // namespace veyra::hub
