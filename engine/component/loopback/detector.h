// Breaks loops where the engine's own direct connection comes back into one of its inbounds:
// the direct outbound registers both ends of each connection it opens and refuses to serve a
// connection that comes from one's local end to an inbound listening on its remote end.
#pragma once

#include <memory>
#include <string_view>

#include "engine/common/errors/error.h"
#include "engine/constant/conn.h"
#include "engine/constant/metadata.h"

namespace veyra::component::loopback {

const Error& ErrReject();  // "reject loopback connection"

// DISABLE_LOOPBACK_DETECTOR's boolean forms; anything else is false.
bool ParseBool(std::string_view s);

// A handle that may be absent (the variable set to true): then registration hands back the
// connection unchanged and every check succeeds.
class Detector {
 public:
  Detector() = default;
  bool Active() const { return state_ != nullptr; }

  // Registers the connection's local and remote addresses for as long as it stays open.
  constant::ConnPtr NewConn(constant::ConnPtr c) const;
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr c) const;
  // "reject loopback connection to: <remote address>" when the source is a registered local
  // address whose connection goes to the record's inbound address (InIP:InPort). A record
  // without an inbound address is checked on the source alone.
  Result<void> CheckConn(const constant::Metadata& m) const;
  Result<void> CheckPacketConn(const constant::Metadata& m) const;

  struct State;

 private:
  friend Detector NewDetectorFor(bool disabled);
  std::shared_ptr<State> state_;
};

// Active unless DISABLE_LOOPBACK_DETECTOR (read once) is true.
Detector NewDetector();
Detector NewDetectorFor(bool disabled);

}  // namespace veyra::component::loopback
