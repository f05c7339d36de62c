// Mux.Cool frames from a hostile client into the server (sub-connections opened, fed and ended;
// their handlers read until the end), and XUDP frames from a hostile server into the client's
// packet reader. Input: the side byte, then chunks of [length u16 BE][bytes].
#include <cstdlib>

#include "engine/transport/mux/server.h"
#include "engine/transport/vmess/xudp.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
using constant::Task;

namespace {

Task<void> DrainTCP(constant::StreamPtr c, transport::socks5::Addr) {
  std::array<std::byte, 512> buf;
  for (int i = 0; i < 1000; ++i) {
    auto n = co_await c->Read(buf);
    if (!n) break;
  }
  c->Close();
}

Task<void> DrainUDP(std::shared_ptr<constant::PacketConn> pc, transport::socks5::Addr) {
  std::array<std::byte, 512> buf;
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) break;
    (void)co_await pc->WriteTo(std::span(buf).first(r->first), r->second);
  }
  pc->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto stream = std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data + 1, size - 1));
  if (data[0] & 1) {
    transport::mux::ServerHandler h;
    h.TCP = [](constant::StreamPtr c, transport::socks5::Addr a) {
      return DrainTCP(std::move(c), a);
    };
    h.UDP = [](std::shared_ptr<constant::PacketConn> pc, transport::socks5::Addr a) {
      return DrainUDP(std::move(pc), a);
    };
    (void)RunFuzzTask(transport::mux::Serve(std::move(stream), std::move(h)));
    return 0;
  }
  transport::xudp::PacketConn pc(std::move(stream), transport::socks5::ParseAddr("8.8.8.8:53"), {});
  std::vector<std::byte> buf(1 + (data[0] >> 1) * 8);
  for (int i = 0; i < 10000; ++i) {
    auto r = RunFuzzTask(pc.ReadFrom(buf));
    if (!r) break;
    if (r->first > buf.size() || !r->second) std::abort();
  }
  return 0;
}
