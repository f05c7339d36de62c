// An smux version 1 session over one reliable stream. On a server session the peer opens streams
// with SYN; each becomes a Stream handed out by Accept. A client session opens them with Open, on
// odd ids (1, 3, ...), and answers the peer's SYN with FIN. Flow control is session-wide: once MaxReceiveBuffer
// bytes wait unread in the session's streams, the session stops reading the connection until a
// stream's reader or Close frees room. Every frame goes out whole under one write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/constant/conn.h"

namespace veyra::transport::smux {

struct Config {
  // The most payload one frame this side sends carries.
  std::size_t MaxFrameSize = 32768;
  // The most bytes held unread across the session's streams before reading pauses.
  std::size_t MaxReceiveBuffer = 4194304;
  // The most streams open at once; a SYN beyond it is answered with FIN.
  std::size_t MaxStreams = 1024;
};

class Session {
 public:
  struct State;

  // Starts the session's reader on `conn`; the session owns and closes `conn`.
  static std::shared_ptr<Session> Server(constant::StreamPtr conn, Config cfg = {});
  static std::shared_ptr<Session> Client(constant::StreamPtr conn, Config cfg = {});

  // A new stream (client sessions); fails with ErrClosedPipe() once the session has ended.
  constant::Task<Result<constant::StreamPtr>> Open();

  // The next stream the peer opened. Fails with ErrClosedPipe() once the session has ended.
  constant::Task<Result<constant::StreamPtr>> Accept();
  // Ends the session: closes the connection; streams fail their next reads and writes once
  // their buffered data is read.
  void Close();
  bool IsClosed() const;
  // Streams currently open (accepted or not).
  std::size_t NumStreams() const;
  // The error that ended the reader (empty while running, or after a clean end of stream).
  std::optional<Error> LastError() const;

  explicit Session(std::shared_ptr<State> s);

 private:
  std::shared_ptr<State> s_;
};

}  // namespace veyra::transport::smux
