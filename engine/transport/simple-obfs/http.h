// The HTTP disguise of simple-obfs: the first data rides as the body of a WebSocket-style
// upgrade request, the server's first data follows its response head.
#pragma once

#include <string>

#include "engine/common/net/wrapper.h"
#include "engine/common/pool/allocator.h"

namespace veyra::transport::simpleobfs {

// The most bytes of response head (and data behind it) looked at before giving up.
inline constexpr std::size_t kHTTPHeadLimit = 20480;

class HTTPObfs final : public net::StreamWrapper {
 public:
  // `port`: the server's port as text ("80" leaves it out of the Host header).
  HTTPObfs(constant::StreamPtr conn, std::string host, std::string port);

  constant::Task<Result<std::size_t>> Read(std::span<std::byte> b) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  int NativeHandle() override { return -1; }

  // The request head a first write of `n` bytes sends (key and agent drawn afresh).
  std::string RequestHead(std::size_t n) const;

 private:
  std::string host_, port_;
  // Read side: the data that came with the response head.
  pool::Bytes buf_;
  std::size_t offset_ = 0;
  bool firstResponse_ = true;
  // Write side.
  bool firstRequest_ = true;
};

constant::StreamPtr NewHTTPObfs(constant::StreamPtr conn, std::string host, std::string port);

}  // namespace veyra::transport::simpleobfs
