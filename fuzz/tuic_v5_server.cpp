// The TUIC v5 server handler on a fake connection (tuic_server_fuzz.h); the user is the zero
// UUID with an empty password, whose token the fake exporter makes all zero.
#include "engine/transport/tuic/v5/server.h"
#include "fuzz/tuic_server_fuzz.h"

namespace v5 = veyra::transport::tuic::v5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto opt = std::make_shared<v5::ServerOption>();
  opt->Users[{}] = "";
  std::vector<std::byte> auth(50);
  auth[0] = std::byte{5};
  return veyra::fuzz::FuzzTuicServer<v5::ServerHandler>(data, size, opt, std::move(auth));
}
