// The client end of an smux version 1 session: Open sends SYN on the next odd stream id (1, 3,
// ...) and the stream's data follows as PSH frames; FIN half-closes. Flow control is the same
// session-wide receive buffer as the server's; a SYN from the peer is answered with FIN.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/constant/conn.h"
#include "engine/transport/smux/session.h"

namespace veyra::transport::smux {

class ClientSession {
 public:
  struct State;

  // Starts the session's reader on `conn`; the session owns and closes `conn`.
  static std::shared_ptr<ClientSession> New(constant::StreamPtr conn, Config cfg = {});
  explicit ClientSession(std::shared_ptr<State> s);
  ~ClientSession();

  // A new stream; fails with ErrClosedPipe() once the session has ended.
  constant::Task<Result<constant::StreamPtr>> Open();
  void Close();
  bool IsClosed() const;
  std::size_t NumStreams() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace veyra::transport::smux
