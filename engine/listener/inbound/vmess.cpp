// Listen, Close and Address of the named VMess kind: one server for the whole record.
#include "engine/listener/vmess/vmess.h"

#include "engine/listener/inbound/inbound.h"
#include "engine/log/log.h"

namespace veyra::listener::inbound {

std::string Vmess::Address() const { return ServerAddress(l_.get()); }

Result<void> Vmess::Close() { return CloseServer(l_.get()); }

Result<void> Vmess::Listen(constant::Tunnel& tunnel) {
  auto l = vmess::New(vs_, &tunnel, Additions());
  if (!l) return Unexpected(l.error());
  l_ = std::move(*l);
  log::Infoln("Vmess[%s] proxy listening at: %s", Name(), Address());
  return {};
}

}  // namespace veyra::listener::inbound
