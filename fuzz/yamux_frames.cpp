// yamux frames from a hostile peer into a server session: streams are accepted and read until
// their end. Input: chunks of [length u16 BE][bytes].
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/transport/yamux/yamux.h"
#include "fuzz/chunk_stream_fuzz.h"

using namespace veyra;
using constant::Task;

namespace {

Task<void> Drain(constant::StreamPtr s) {
  std::array<std::byte, 512> buf;
  for (int i = 0; i < 1000; ++i)
    if (!co_await s->Read(buf)) break;
  s->Close();
}

Task<void> AcceptAll(std::shared_ptr<transport::yamux::Session> sess) {
  for (int i = 0; i < 1000; ++i) {
    auto s = co_await sess->Accept();
    if (!s) break;
    boost::asio::co_spawn(fuzzing::FuzzIo(), Drain(std::move(*s)), boost::asio::detached);
  }
  sess->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stream = std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data, size));
  auto sess =
      transport::yamux::Session::New(std::move(stream), transport::yamux::Session::Role::Server);
  boost::asio::co_spawn(fuzzing::FuzzIo(), AcceptAll(sess), boost::asio::detached);
  sess.reset();
  fuzzing::FuzzIo().restart();
  fuzzing::FuzzIo().run();
  return 0;
}
