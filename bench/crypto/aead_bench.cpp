// Seal and open of 16 KiB chunks (the Shadowsocks chunk cap) per AEAD, in place, as the stream
// layer does: one benchmark per method, bytes/s counting the chunk once per seal+open pair.
// aes-128-gcm (OpenSSL) is the reference; the closing table prints each method's ratio to it.
// Run from the release build; the portable AES round is reported beside AES-NI.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/aead_extra.h"
#include "engine/common/crypto/aes_modes.h"

namespace veyra::crypto {
namespace {

constexpr std::size_t kChunk = 16 * 1024;

std::map<std::string, double>& Rates() {
  static std::map<std::string, double> r;
  return r;
}

void Run(benchmark::State& state, AeadPtr a) {
  std::vector<std::byte> buf(kChunk + a->Overhead());
  for (std::size_t i = 0; i < kChunk; ++i) buf[i] = std::byte(i);
  std::vector<std::byte> nonce(a->NonceSize());
  for (auto _ : state) {
    a->Seal(nonce, buf, kChunk);
    auto n = a->Open(nonce, buf);
    if (!n) {
      state.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize(buf.data());
    nonce[0] = std::byte(unsigned(nonce[0]) + 1);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kChunk));
}

struct Entry {
  const char* name;
  std::size_t keyLen;
  Result<AeadPtr> (*make)(std::span<const std::byte>);
};
const Entry kEntries[] = {
    {"aes-128-gcm", 16, &NewAESGCM},
    {"aes-128-gcm-siv", 16, &NewAESGCMSIV},
    {"aes-256-gcm-siv", 32, &NewAESGCMSIV},
    {"aegis-128l", 16, &NewAEGIS128L},
    {"aegis-256", 32, &NewAEGIS256},
    {"aez-384", 48, &NewAEZ},
    {"deoxys-ii-256-128", 32, &NewDeoxysII256},
    {"rabbit128-poly1305", 16, &NewRabbitPoly1305},
    {"lea-128-gcm", 16, &NewLEAGCM},
    {"lea-192-gcm", 24, &NewLEAGCM},
    {"lea-256-gcm", 32, &NewLEAGCM},
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) Rates()[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double base = Rates()["seal+open/aes-128-gcm"];
    if (base <= 0) return;
    std::printf("\n%-36s %10s %8s\n", "method", "MB/s", "x gcm");
    for (const auto& [k, v] : Rates())
      std::printf("%-36s %10.1f %8.2f\n", k.c_str(), v / 1e6, v / base);
  }
};

void Register() {
  std::vector<std::byte> key(48, std::byte{0x42});
  for (const auto& e : kEntries) {
    std::string n = std::string("seal+open/") + e.name;
    benchmark::RegisterBenchmark(n.c_str(), [e, key](benchmark::State& s) {
      auto a = e.make(std::span(key).first(e.keyLen));
      Run(s, std::move(*a));
    });
  }
  // The portable round, for the processors without AES-NI.
  const auto& soft = aes_modes::SoftTable();
  benchmark::RegisterBenchmark(
      "seal+open/aegis-128l (portable round)",
      [&soft, key](benchmark::State& s) { Run(s, soft.aegis128l(std::span(key).first<16>())); });
}

}  // namespace
}  // namespace veyra::crypto

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  veyra::crypto::Register();
  veyra::crypto::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
}
