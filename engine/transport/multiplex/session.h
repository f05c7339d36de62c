// The three multiplexers behind one face: a client session opens streams, a server session
// hands each stream the peer opened to a handler.
#pragma once

#include <functional>
#include <memory>

#include "engine/constant/conn.h"
#include "engine/transport/multiplex/protocol.h"

namespace veyra::transport::multiplex {

class ClientSession {
 public:
  virtual ~ClientSession() = default;
  virtual Task<Result<constant::StreamPtr>> Open() = 0;
  // Takes no new stream any more (ended, or the peer went away).
  virtual bool IsClosed() const = 0;
  virtual void Close() = 0;
};

std::unique_ptr<ClientSession> NewClientSession(Protocol p, constant::StreamPtr conn);

using StreamHandler = std::function<Task<void>(constant::StreamPtr)>;
// Runs until `conn` ends; each inbound stream goes to `h` on a task of its own.
Task<Result<void>> ServeSession(Protocol p, constant::StreamPtr conn, StreamHandler h);

}  // namespace veyra::transport::multiplex
