// Listen, Close and Address of the named Trojan kind: one server for the whole record.
#include "engine/listener/trojan/trojan.h"

#include "engine/listener/inbound/inbound.h"
#include "engine/log/log.h"

namespace veyra::listener::inbound {

std::string Trojan::Address() const { return ServerAddress(l_.get()); }

Result<void> Trojan::Close() { return CloseServer(l_.get()); }

Result<void> Trojan::Listen(constant::Tunnel& tunnel) {
  auto l = trojan::New(vs_, &tunnel, Additions());
  if (!l) return Unexpected(l.error());
  l_ = std::move(*l);
  log::Infoln("Trojan[%s] proxy listening at: %s", Name(), Address());
  return {};
}

}  // namespace veyra::listener::inbound
