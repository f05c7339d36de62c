// random_head: the first write sends a random head closed by its complemented CRC-32; caller
// data waits until the server's reply has been read, then flows unchanged.
#pragma once

#include "engine/transport/ssr/obfs/obfs.h"

namespace veyra::transport::ssr::obfs {

class RandomHead final : public Obfs, public std::enable_shared_from_this<RandomHead> {
 public:
  explicit RandomHead(Base b) : base_(std::move(b)) {}
  constant::StreamPtr StreamConn(constant::StreamPtr c) const override;

 private:
  Base base_;
};

}  // namespace veyra::transport::ssr::obfs
