// http_simple and http_post: the first write becomes an HTTP request whose path carries the
// leading bytes, the first reply's HTTP head is skipped; both directions pass through after.
#pragma once

#include <array>
#include <string_view>

#include "engine/transport/ssr/obfs/obfs.h"

namespace veyra::transport::ssr::obfs {

extern const std::array<std::string_view, 250> kUserAgents;

class HttpObfs final : public Obfs, public std::enable_shared_from_this<HttpObfs> {
 public:
  HttpObfs(Base b, bool post) : base_(std::move(b)), post_(post) {}
  constant::StreamPtr StreamConn(constant::StreamPtr c) const override;

  // The request the first write `b` becomes (head, then the rest of `b` as body).
  std::string Request(std::span<const std::byte> b) const;

 private:
  Base base_;
  bool post_;
};

}  // namespace veyra::transport::ssr::obfs
