// Listen, Close and Address of the kinds whose listener or server this build does not have
// yet: starting one fails with a plain error; nothing is ever open, so Close succeeds.
#include "engine/common/errors/gofmt.h"
#include "engine/listener/inbound/inbound.h"

namespace veyra::listener::inbound {

#define VEYRA_PENDING_KIND(Kind, Text)                                                     \
  std::string Kind::Address() const { return {}; }                                         \
  Result<void> Kind::Close() { return {}; }                                                \
  Result<void> Kind::Listen(constant::Tunnel&) {                                           \
    return Unexpected(Errorf("%s inbound %s: not available in this build", Text, Name())); \
  }

VEYRA_PENDING_KIND(Vless, "Vless")
VEYRA_PENDING_KIND(Trojan, "Trojan")
VEYRA_PENDING_KIND(Tuic, "Tuic")
VEYRA_PENDING_KIND(Hysteria2, "Hysteria2")
VEYRA_PENDING_KIND(AnyTLS, "AnyTLS")
VEYRA_PENDING_KIND(Tun, "Tun")

}  // namespace veyra::listener::inbound
