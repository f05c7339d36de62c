// Listen, Close and Address of the named Shadowsocks kind: one server for the whole record.
#include "engine/listener/inbound/inbound.h"
#include "engine/listener/shadowsocks/shadowsocks.h"
#include "engine/log/log.h"

namespace veyra::listener::inbound {

std::string ShadowSocks::Address() const { return ServerAddress(l_.get()); }

Result<void> ShadowSocks::Close() { return CloseServer(l_.get()); }

Result<void> ShadowSocks::Listen(constant::Tunnel& tunnel) {
  auto l = shadowsocks::New(ss_, &tunnel, Additions());
  if (!l) return Unexpected(l.error());
  l_ = std::move(*l);
  log::Infoln("ShadowSocks[%s] proxy listening at: %s", Name(), Address());
  return {};
}

}  // namespace veyra::listener::inbound
