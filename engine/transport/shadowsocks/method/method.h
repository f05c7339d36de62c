// The client methods of the Shadowsocks outbound: a method name and password make an immutable
// method that wraps a stream for a destination (the request header written at once, or in front
// of the first data) and a packet connection bound to the server.
#pragma once

#include <memory>
#include <string_view>

#include "engine/constant/conn.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::shadowsocks::method {

using constant::Task;

class Method {
 public:
  virtual ~Method() = default;
  // Writes the request header (salt or IV and the sealed destination) now.
  virtual Task<Result<constant::StreamPtr>> DialConn(constant::StreamPtr c,
                                                     socks5::Addr destination) const = 0;
  // The header goes out with the first data written.
  virtual constant::StreamPtr DialEarlyConn(constant::StreamPtr c,
                                            socks5::Addr destination) const = 0;
  // Every datagram is sent to `server` with its destination sealed inside; reads report the
  // source address the server put in the reply.
  virtual constant::PacketConnPtr DialPacketConn(constant::PacketConnPtr c,
                                                 constant::Addr server) const = 0;
};
using MethodPtr = std::shared_ptr<const Method>;

// Errors: "unknown method: NAME", "missing password", "bad key length, required N, got M".
Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password);

}  // namespace veyra::transport::shadowsocks::method
