// A Trojan request from a hostile client: key, line end, command and target, then UDP frames
// for the associate command. Input: chunks of [length u16 BE][bytes].
#include <cstdlib>

#include "engine/transport/trojan/server.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
using constant::Task;
namespace tj = transport::trojan;

namespace {

Task<bool> Serve(constant::StreamPtr c) {
  static const tj::KeyTable keys({{"a", "password"}, {"", "other"}});
  std::array<std::byte, tj::kKeySize + 2> key;
  if (!co_await transport::socks5::ReadFull(*c, key)) co_return false;
  if (!keys.Find(std::span(key).first<tj::kKeySize>())) co_return false;
  auto req = co_await tj::ReadRequest(*c, true);
  if (!req) co_return false;
  if (req->Target.empty()) std::abort();
  if (req->Command != tj::kCommandUDP) co_return true;
  tj::ServerPacketConn pc(std::move(c));
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await pc.WaitReadFrom();
    if (!r) break;
    if (!r->from || r->data.size() > tj::kMaxPayloadSize) std::abort();
    std::vector<std::byte> copy(r->data.begin(), r->data.end());
    if (r->release) r->release();
    (void)co_await pc.WriteTo(copy, r->from);
  }
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)RunFuzzTask(
      Serve(std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data, size))));
  return 0;
}
