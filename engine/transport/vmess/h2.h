// HTTP/2 transport: the proxy stream is the request and response bodies of one long-lived
// "PUT" request on an HTTP/2 client connection over the given connection.
#pragma once

#include <string>
#include <vector>

#include "engine/constant/conn.h"

namespace veyra::transport::vmess {

struct H2Config {
  std::vector<std::string> Hosts;  // one is drawn for the request; at least one
  std::string Path;
};

// Sends the connection preface and settings; the request goes out with the first write (or a
// read), which returns once the response head has arrived.
Result<constant::StreamPtr> StreamH2Conn(constant::StreamPtr conn, H2Config cfg);

}  // namespace veyra::transport::vmess
