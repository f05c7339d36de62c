// HTTP/3 over the engine's QUIC sessions, on nghttp3: header fields, the body stream both
// sides share, and the settings of a connection. All nghttp3 work runs on the QUIC endpoint's
// strand; callers on any executor hop there per call.
//
// Flow control is explicit: received body bytes stay in the QUIC stream until the reader has
// room for them, so a slow reader stops the peer, and a writer waits until its bytes were
// handed to the QUIC stream.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/common/net/http3/errors.h"
#include "engine/constant/conn.h"

namespace veyra::net::http3 {

struct HeaderField {
  std::string Name;  // lower case
  std::string Value;
};

// The value of the first field named `name` ("" if none).
std::string GetField(const std::vector<HeaderField>& fields, std::string_view name);

struct Settings {
  // Client: the connection closes with H3_NO_ERROR after this long without an open request
  // (zero: never).
  std::chrono::steady_clock::duration IdleTimeout{};
  // The largest header section accepted from the peer.
  std::uint64_t MaxFieldSectionSize = 64 * 1024;
};

struct ConnState;
struct StreamState;

// One request stream, either side: the body it sends and the body it receives.
class Stream {
 public:
  Stream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s);
  virtual ~Stream();
  std::uint64_t Id() const;
  // At least one byte of the peer's body; ErrEOF() after its end, the stream's error after a
  // reset or the connection's end.
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf);
  // Returns when the bytes were handed to the QUIC stream.
  constant::Task<Result<void>> Write(std::span<const std::byte> data);
  // Ends the body (the QUIC stream's FIN after the last DATA frame).
  constant::Task<Result<void>> CloseWrite();
  // Resets both directions with `code` unless the stream has ended; pending calls end.
  void Cancel(Code code = Code::kRequestCancelled);
  // Destruction then leaves the stream to end by itself.
  void Detach() { cancelOnDestroy_ = false; }

 protected:
  std::shared_ptr<ConnState> c_;
  std::shared_ptr<StreamState> s_;
  bool cancelOnDestroy_ = true;
};

}  // namespace veyra::net::http3
