// Salamander on QUIC-sized packets (1200 bytes: one BLAKE2b-256 over password and salt, then the
// XOR) against the AES-128-GCM seal every QUIC packet pays anyway, so the extra CPU per packet
// that obfuscation costs reads off the two rates. Run from the release build.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/common/crypto/aead.h"
#include "engine/transport/hysteria2/salamander.h"

namespace veyra::transport::hysteria2 {
namespace {

constexpr std::size_t kPacket = 1200;

void BM_SalamanderObfuscate(benchmark::State& state) {
  Salamander s("cry_me_a_r1ver");
  std::vector<std::byte> in(kPacket), out(kPacket + kSalamanderSaltLen);
  for (auto _ : state) {
    s.Obfuscate(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPacket));
}
BENCHMARK(BM_SalamanderObfuscate);

void BM_SalamanderDeobfuscate(benchmark::State& state) {
  Salamander s("cry_me_a_r1ver");
  std::vector<std::byte> in(kPacket + kSalamanderSaltLen), out(kPacket);
  for (auto _ : state) {
    s.Deobfuscate(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPacket));
}
BENCHMARK(BM_SalamanderDeobfuscate);

// The packet protection QUIC applies to the same packet, for scale.
void BM_Aes128GcmSealReference(benchmark::State& state) {
  std::vector<std::byte> key(16), nonce(12);
  auto a = *crypto::NewAESGCM(key);
  std::vector<std::byte> buf(kPacket + a->Overhead());
  for (auto _ : state) {
    a->Seal(nonce, buf, kPacket);
    benchmark::DoNotOptimize(buf.data());
    nonce[0] = std::byte(unsigned(nonce[0]) + 1);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPacket));
}
BENCHMARK(BM_Aes128GcmSealReference);

}  // namespace
}  // namespace veyra::transport::hysteria2
