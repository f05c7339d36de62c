// The client end of an smux version 1 session: a Session opened with Session::Client that
// closes when its last holder lets go.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/constant/conn.h"
#include "engine/transport/smux/session.h"

namespace veyra::transport::smux {

class ClientSession {
 public:
  // Starts the session's reader on `conn`; the session owns and closes `conn`.
  static std::shared_ptr<ClientSession> New(constant::StreamPtr conn, Config cfg = {});
  explicit ClientSession(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~ClientSession() { Close(); }

  // A new stream; fails with ErrClosedPipe() once the session has ended.
  constant::Task<Result<constant::StreamPtr>> Open() { return s_->Open(); }
  void Close() { s_->Close(); }
  bool IsClosed() const { return s_->IsClosed(); }
  std::size_t NumStreams() const { return s_->NumStreams(); }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace veyra::transport::smux
