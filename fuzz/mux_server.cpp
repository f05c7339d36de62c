// A hostile client of the multiplexing server: preface, padding frames, the chosen
// multiplexer's frames and each stream's header, then data. Also the stream header and answer
// parsers on the raw input. Input: chunks of [length u16 BE][bytes].
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/transport/multiplex/protocol.h"
#include "engine/transport/multiplex/server.h"
#include "fuzz/chunk_stream_fuzz.h"

using namespace veyra;
using constant::Task;

namespace {

// Echoes whatever it reads, at most 512 bytes a turn, until a read fails or 1000 reads are done.
// The cap bounds the work of one stream, and a failed write is ignored, so only a read ends the
// loop early.
Task<void> DrainTCP(constant::StreamPtr c, transport::socks5::Addr) {
  std::array<std::byte, 512> buf;
  for (int i = 0; i < 1000; ++i) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    (void)co_await c->Write(std::span(buf).first(*n));
  }
  c->Close();
}

// The packet counterpart of DrainTCP: each packet goes back to the address ReadFrom gave for it.
Task<void> DrainUDP(std::shared_ptr<constant::PacketConn> pc, transport::socks5::Addr) {
  std::array<std::byte, 512> buf;
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) break;
    (void)co_await pc->WriteTo(std::span(buf).first(r->first), r->second);
  }
  pc->Close();
}

Task<void> Run(constant::StreamPtr s, bool padding) {
  transport::multiplex::ServerOptions o;
  o.Padding = padding;
  transport::multiplex::ServerHandler h;
  h.TCP = [](constant::StreamPtr c, transport::socks5::Addr a) {
    return DrainTCP(std::move(c), a);
  };
  h.UDP = [](std::shared_ptr<constant::PacketConn> pc, transport::socks5::Addr a) {
    return DrainUDP(std::move(pc), a);
  };
  (void)co_await transport::multiplex::Serve(std::move(s), o, std::move(h));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto raw = std::span(reinterpret_cast<const std::byte*>(data), size);
  (void)transport::multiplex::ParseRequestBytes(raw);
  (void)transport::multiplex::ParseAnswerBytes(raw);
  // The two parsers above also take an empty input, but from here on data[0] is read as the
  // padding choice, so one byte is needed.
  if (size < 1) return 0;
  auto stream = std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data + 1, size - 1));
  // Run takes the stream by value, so its coroutine owns it after this function's unique_ptr has
  // been moved from.
  boost::asio::co_spawn(fuzzing::FuzzIo(), Run(std::move(stream), (data[0] & 1) != 0),
                        boost::asio::detached);
  // The io_context is shared between inputs and stays stopped once it has run out of work; without
  // restart() the next run() would return at once.
  fuzzing::FuzzIo().restart();
  fuzzing::FuzzIo().run();
  return 0;
}
