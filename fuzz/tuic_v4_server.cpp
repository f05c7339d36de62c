// The TUIC v4 server handler on a fake connection (tuic_server_fuzz.h), with two tokens.
#include "engine/transport/tuic/v4/server.h"
#include "fuzz/tuic_server_fuzz.h"

namespace v4 = veyra::transport::tuic::v4;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto opt = std::make_shared<v4::ServerOption>();
  opt->Tokens = {v4::GenTKN("a"), v4::GenTKN("")};
  veyra::pool::Buffer auth;
  v4::NewAuthenticate(v4::GenTKN("")).WriteTo(auth);
  return veyra::fuzz::FuzzTuicServer<v4::ServerHandler>(
      data, size, opt, {auth.Bytes().begin(), auth.Bytes().end()});
}
