// Address and port reuse on sockets.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/constant/conn.h"

namespace veyra::component::sockopt {

// A connection that offers its socket descriptor.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // The descriptor, or an error when the socket is gone.
  virtual Result<int> RawFd() = 0;
};

// Sets SO_REUSEADDR and then SO_REUSEPORT; both are tried and the first error wins.
Result<void> RawConnReuseaddr(int fd);
// Applies RawConnReuseaddr when `pc` offers its descriptor; any other connection is left alone.
Result<void> UDPReuseaddr(constant::PacketConn& pc);

}  // namespace veyra::component::sockopt
