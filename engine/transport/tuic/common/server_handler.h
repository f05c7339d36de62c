// One version's handler of an accepted connection, as the server front drives it.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/constant/conn.h"

namespace veyra::transport::tuic::common {

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual bool AuthOk() const = 0;
  // The authentication time ran out: settles as failed unless already settled.
  virtual void HandleTimeout() = 0;
  // A bidirectional stream at its version byte.
  virtual constant::Task<Result<void>> HandleStream(constant::StreamPtr s) = 0;
  // The whole unidirectional stream, from its version byte.
  virtual constant::Task<Result<void>> HandleUniStream(std::vector<std::byte> data) = 0;
  virtual constant::Task<Result<void>> HandleMessage(std::vector<std::byte> datagram) = 0;
};

}  // namespace veyra::transport::tuic::common
