// The VMess body codec per security: sealing and opening full 8 KiB chunks, and the AEAD
// request header a dial seals (the nested key derivation dominates it).
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/transport/vmess/body.h"
#include "engine/transport/vmess/header.h"

namespace vm = veyra::transport::vmess;

namespace {

// Consecutive byte values from the given start: Seq(1) is 1 through 16 and Seq(2) is 2 through 17,
// so the key and IV differ yet stay the same from run to run.
vm::Bytes16 Seq(int from) {
  vm::Bytes16 b;
  for (int i = 0; i < 16; ++i) b[i] = std::byte(from + i);
  return b;
}

struct Setting {
  vm::Security sec;
  std::uint8_t opt;
};
// The benchmark argument is an index into this table, so DenseRange(0, 4) has to grow along with
// it.
const Setting kSettings[] = {{vm::Security::AES128GCM, 0x05},
                             {vm::Security::AES128GCM, 0x0d},
                             {vm::Security::Chacha20Poly1305, 0x05},
                             {vm::Security::None, 0x05},
                             {vm::Security::Legacy, 0x01}};

void BM_SealOpen(benchmark::State& state) {
  const auto& s = kSettings[state.range(0)];
  const auto key = Seq(1), iv = Seq(2);
  // Legacy alone gets CFB streams, one for the sealing side and one for the opening side, both
  // started from the same key and IV.
  auto cfbW =
      s.sec == vm::Security::Legacy ? std::move(*veyra::crypto::NewAESCFB(key, iv, true)) : nullptr;
  auto cfbR = s.sec == vm::Security::Legacy ? std::move(*veyra::crypto::NewAESCFB(key, iv, false))
                                            : nullptr;
  auto w = vm::BodyCodec::New(s.sec, s.opt, key, iv, std::move(cfbW));
  auto r = vm::BodyCodec::New(s.sec, s.opt, key, iv, std::move(cfbR));
  std::vector<std::byte> payload(w->MaxPayload(), std::byte{7});
  std::vector<std::byte> wire;
  // Each iteration opens the very chunk it has just sealed, so both codecs step through the same
  // sequence of chunks.
  for (auto _ : state) {
    wire.clear();
    w->Seal(payload, wire);
    // The size field has to be opened first: its result says how many of the bytes behind it make
    // up the chunk.
    auto field = std::span(wire).first(r->SizeBytes());
    auto total = r->OpenSize(field);
    auto p = r->OpenChunk(std::span(wire).subspan(r->SizeBytes(), *total));
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(payload.size()));
}
BENCHMARK(BM_SealOpen)->DenseRange(0, 4)->ArgNames({"setting"});

void BM_AEADRequestHeader(benchmark::State& state) {
  const auto cmdKey = Seq(3);
  vm::RequestHeader h;
  h.Destination = veyra::transport::socks5::ParseAddr("example.com:443");
  // The command is encoded once, outside the loop, so the timing covers SealAEADHeader alone.
  const auto section = vm::EncodeCommand(h, {});
  const std::array<std::byte, 4> r4{};
  const std::array<std::byte, 8> n8{};
  for (auto _ : state)
    benchmark::DoNotOptimize(vm::SealAEADHeader(cmdKey, section, 1700000000, r4, n8));
}
BENCHMARK(BM_AEADRequestHeader);

}  // namespace
