// Listen, Close and Address of the named AnyTLS kind: one server for the whole record.
#include "engine/listener/anytls/anytls.h"

#include "engine/listener/inbound/inbound.h"
#include "engine/log/log.h"

namespace veyra::listener::inbound {

std::string AnyTLS::Address() const { return ServerAddress(l_.get()); }

Result<void> AnyTLS::Close() { return CloseServer(l_.get()); }

Result<void> AnyTLS::Listen(constant::Tunnel& tunnel) {
  auto l = anytls::New(vs_, &tunnel, Additions());
  if (!l) return Unexpected(l.error());
  l_ = std::move(*l);
  log::Infoln("AnyTLS[%s] proxy listening at: %s", Name(), Address());
  return {};
}

}  // namespace veyra::listener::inbound
