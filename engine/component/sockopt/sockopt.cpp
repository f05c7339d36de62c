/*
 * Turns on address and port reuse, either on a bare descriptor or on a packet connection that can
 * be cast to RawConn.
 */
#include "engine/component/sockopt/sockopt.h"

#include <sys/socket.h>

#include <cerrno>

namespace veyra::component::sockopt {

Result<void> RawConnReuseaddr(int fd) {
  int one = 1;
  Error first;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    first = Error::FromCode(std::error_code(errno, std::system_category()));
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 && first.IsNil())
    first = Error::FromCode(std::error_code(errno, std::system_category()));
  if (!first.IsNil()) return Unexpected(first);
  return {};
}

Result<void> UDPReuseaddr(constant::PacketConn& pc) {
  auto* raw = dynamic_cast<RawConn*>(&pc);
  // Another type of connection counts as success, so the result does not tell the caller whether
  // anything was set.
  if (!raw) return {};
  auto fd = raw->RawFd();
  if (!fd) return Unexpected(fd.error());
  return RawConnReuseaddr(*fd);
}

}  // namespace veyra::component::sockopt
