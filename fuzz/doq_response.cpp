// The DNS-over-QUIC answer reader over hostile stream contents: the input is chunks of
// [length u16 BE][bytes], each handed out by one stream read.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/dns/doq.h"
#include "fuzz/chunk_stream_fuzz.h"

using namespace veyra;

namespace {

constant::Task<void> Run(std::deque<std::vector<std::byte>> chunks) {
  fuzzing::ChunkStream s(std::move(chunks));
  static std::vector<std::byte> buf(dns::kDoQBufferSize);
  auto m = co_await dns::readMsg(s, buf, "127.0.0.1:853");
  if (m) (void)m->Pack();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& io = fuzzing::FuzzIo();
  boost::asio::co_spawn(io, Run(fuzzing::SplitChunks(data, size)), boost::asio::detached);
  io.restart();
  io.run();
  return 0;
}
