// Listen, Close and Address of the kinds whose listener or server this build does not have
// yet: starting one fails with a plain error; nothing is ever open, so Close succeeds.
#include "engine/common/errors/gofmt.h"
#include "engine/listener/inbound/inbound.h"

namespace veyra::listener::inbound {

#define VEYRA_NOT_YET_KIND(Kind, What)                                        \
  std::string Kind::Address() const { return {}; }                            \
  Result<void> Kind::Close() { return {}; }                                   \
  Result<void> Kind::Listen(constant::Tunnel&) {                              \
    return Unexpected(Errorf("%s is not available yet", std::string(What))); \
  }

VEYRA_NOT_YET_KIND(Hysteria2, "Hysteria2 server")

}  // namespace veyra::listener::inbound
