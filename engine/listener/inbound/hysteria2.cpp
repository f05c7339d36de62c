// Listen, Close and Address of the named Hysteria2 kind: one server for the whole record, its
// address the local addresses of its UDP sockets.
#include "engine/listener/hysteria2/hysteria2.h"

#include "engine/listener/inbound/inbound.h"
#include "engine/log/log.h"

namespace veyra::listener::inbound {

std::string Hysteria2::Address() const { return ServerAddress(l_.get()); }

Result<void> Hysteria2::Close() { return CloseServer(l_.get()); }

Result<void> Hysteria2::Listen(constant::Tunnel& tunnel) {
  auto l = hysteria2::New(ts_, &tunnel, Additions());
  if (!l) return Unexpected(l.error());
  l_ = std::move(*l);
  log::Infoln("Hysteria2[%s] proxy listening at: %s", Name(), Address());
  return {};
}

}  // namespace veyra::listener::inbound
