// The external controller: an HTTP and WebSocket API on a TCP, a TLS and a unix address.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/constant/conn.h"

namespace veyra::hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;  // carried; no server on this platform
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors Cors;
};

// Closes the running servers and starts each one whose address is set; returns at once.
void ReCreateServer(Config cfg);
// Stops every running server.
void Stop();
void SetUIPath(std::string path);

// The bound addresses of the running servers ("" when none); for tests.
std::string TCPAddr();
std::string TLSAddr();
std::string UnixPath();

// True when the two texts are equal; the time taken depends only on their lengths.
bool safeEqual(std::string_view a, std::string_view b);

// Serves one accepted connection with the route table. `local` marks a caller that may skip
// the loopback check (the unix socket).
constant::Task<void> ServeConn(constant::StreamPtr conn, bool local);

}  // namespace veyra::hub::route
