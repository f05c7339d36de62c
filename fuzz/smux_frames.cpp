// smux frames from a hostile client into the server session: every stream it opens is read to
// its end and echoed, so nothing waits for ever. Input: chunks of [length u16 BE][bytes].
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/transport/smux/session.h"
#include "fuzz/chunk_stream_fuzz.h"

using namespace veyra;
using constant::Task;

namespace {

Task<void> Echo(constant::StreamPtr s) {
  std::array<std::byte, 512> buf;
  for (int i = 0; i < 1000; ++i) {
    auto n = co_await s->Read(buf);
    if (!n || !co_await s->Write(std::span(buf).first(*n))) break;
  }
  s->Close();
}

Task<void> Serve(std::shared_ptr<transport::smux::Session> sess) {
  for (;;) {
    auto s = co_await sess->Accept();
    if (!s) break;
    boost::asio::co_spawn(fuzzing::FuzzIo(), Echo(std::move(*s)), boost::asio::detached);
  }
  sess->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  transport::smux::Config cfg;
  cfg.MaxReceiveBuffer = 4096;  // small enough that the pause is reached
  cfg.MaxStreams = 8;
  auto sess = transport::smux::Session::Server(
      std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data, size)), cfg);
  boost::asio::co_spawn(fuzzing::FuzzIo(), Serve(sess), boost::asio::detached);
  fuzzing::FuzzIo().restart();
  fuzzing::FuzzIo().run();
  return 0;
}
