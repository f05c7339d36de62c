// Listen, Close and Address of the named Vless kind: one server for the whole record.
#include "engine/listener/vless/vless.h"

#include "engine/listener/inbound/inbound.h"
#include "engine/log/log.h"

namespace veyra::listener::inbound {

std::string Vless::Address() const { return ServerAddress(l_.get()); }

Result<void> Vless::Close() { return CloseServer(l_.get()); }

Result<void> Vless::Listen(constant::Tunnel& tunnel) {
  auto l = vless::New(vs_, &tunnel, Additions());
  if (!l) return Unexpected(l.error());
  l_ = std::move(*l);
  log::Infoln("Vless[%s] proxy listening at: %s", Name(), Address());
  return {};
}

}  // namespace veyra::listener::inbound
