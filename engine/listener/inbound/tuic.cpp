// Listen, Close and Address of the named TUIC kind: one server per listen address.
#include "engine/listener/tuic/tuic.h"

#include "engine/listener/inbound/inbound.h"
#include "engine/log/log.h"

namespace veyra::listener::inbound {

std::string Tuic::Address() const { return ServerAddress(l_.get()); }

Result<void> Tuic::Close() { return CloseServer(l_.get()); }

Result<void> Tuic::Listen(constant::Tunnel& tunnel) {
  auto l = tuic::New(ts_, &tunnel, Additions());
  if (!l) return Unexpected(l.error());
  l_ = std::move(*l);
  log::Infoln("Tuic[%s] proxy listening at: %s", Name(), Address());
  return {};
}

}  // namespace veyra::listener::inbound
