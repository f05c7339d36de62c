// Listen, Close and Address of the named TUN kind: one TUN listener for the record.
#include "engine/listener/inbound/inbound.h"
#include "engine/log/log.h"

namespace veyra::listener::inbound {

std::string Tun::Address() const { return l_ ? l_->Address() : std::string(); }

Result<void> Tun::Close() {
  if (!l_) return {};
  auto r = l_->Close();
  l_.reset();
  return r;
}

Result<void> Tun::Listen(constant::Tunnel& tunnel) {
  auto l = tun::Listener::New(tun_, &tunnel, Additions());
  if (!l) return Unexpected(l.error());
  l_ = std::move(*l);
  log::Infoln("Tun[%s] proxy listening at: %s", Name(), Address());
  return {};
}

}  // namespace veyra::listener::inbound
