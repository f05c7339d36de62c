// HTTP/1.1 disguise: one request head goes in front of the first bytes written and one response
// head is stripped from the front of the bytes read; after that the stream passes unchanged.
#pragma once

#include <string>
#include <vector>

#include "engine/transport/vmess/websocket.h"

namespace veyra::transport::vmess {

struct HTTPConfig {
  std::string Method;             // empty: "GET"
  std::string Host;               // used when `Headers` has no "Host" entry
  std::vector<std::string> Path;  // one is drawn per connection; empty fails the first write
  Header Headers;                 // names as configured; a "Host" entry supplies the hosts
};

// No I/O; the head goes out with the first write.
constant::StreamPtr StreamHTTPConn(constant::StreamPtr conn, HTTPConfig cfg);

// The request head the first write of `cfg` sends in front of a body of `bodyLen` bytes, with
// the random choices made by `pick` (called with the number of choices, returns an index).
Result<std::string> BuildHTTPRequestHead(const HTTPConfig& cfg, std::size_t bodyLen,
                                         std::size_t (*pick)(std::size_t));

}  // namespace veyra::transport::vmess
