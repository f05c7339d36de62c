// The HTTP/2 server with the gRPC tunnel handler, fed raw bytes from a hostile client after
// the connection preface: every task ends once the input does. Input: chunks of
// [length u16 BE][bytes].
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "engine/transport/gun/gun.h"
#include "fuzz/chunk_stream_fuzz.h"

using namespace veyra;

namespace {

constant::Task<void> Echo(constant::StreamPtr c) {
  std::byte buf[512];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    if (!co_await c->Write(std::span(buf).first(*n))) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto chunks = fuzzing::SplitChunks(data, size);
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  chunks.emplace_front(reinterpret_cast<const std::byte*>(kPreface),
                       reinterpret_cast<const std::byte*>(kPreface) + 24);
  auto h = transport::gun::NewServerHandler(
      "svc", [](constant::StreamPtr c) { return Echo(std::move(c)); });
  auto& io = fuzzing::FuzzIo();
  boost::asio::co_spawn(
      io, net::http2::ServeConn(std::make_unique<fuzzing::ChunkStream>(chunks), h, {}),
      boost::asio::detached);
  io.restart();
  io.run();
  return 0;
}
