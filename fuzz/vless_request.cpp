// A VLESS request from a hostile client into the server's reader; an accepted request's body is
// read to its end, as datagrams for the UDP command. Input: chunks of [length u16 BE][bytes].
#include <cstdlib>

#include "engine/transport/vless/server.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
using constant::Task;
namespace vl = transport::vless;

namespace {

const vl::Server& Users() {
  static const vl::Server s =
      *vl::Server::New({{"a", "b831381d-6324-4d53-ad4f-8cda48b30811", ""},
                        {"v", "11223344-5566-4788-99aa-bbccddeeff00", std::string(vl::kXRV)}});
  return s;
}

Task<bool> Serve(constant::StreamPtr c) {
  auto req = co_await Users().Handshake(std::move(c));
  if (!req) co_return false;
  if (req->Command != vl::kCommandMux && req->Destination.empty()) std::abort();
  constant::StreamPtr body = std::move(req->Conn);
  if (req->Command == vl::kCommandUDP) body = std::make_unique<vl::PacketStream>(std::move(body));
  std::array<std::byte, 512> buf;
  for (int i = 0; i < 1000; ++i) {
    auto n = co_await body->Read(buf);
    if (!n) break;
    if (*n > buf.size()) std::abort();
    (void)co_await body->Write(std::span(buf).first(*n));
  }
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)RunFuzzTask(
      Serve(std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data, size))));
  return 0;
}
