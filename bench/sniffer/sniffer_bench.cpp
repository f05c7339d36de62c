// Time per packet of the protocol sniffers over real first packets.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

#include "engine/component/sniffer/http_sniffer.h"
#include "engine/component/sniffer/quic_sniffer.h"
#include "engine/component/sniffer/testdata/captures.h"
#include "engine/component/sniffer/tls_sniffer.h"

namespace {

using namespace veyra::component::sniffer;

// One shared template drives each case: it views the packet as raw bytes, calls the sniffer once
// untimed to check the name it returns, then times repeated calls on those same bytes. The case
// functions supply just a sniffer, a packet and the expected name, and the macros at the end
// register them.
template <class F, class Packet>
void Run(benchmark::State& state, F sniff, const Packet& packet, std::string_view want) {
  auto in = std::as_bytes(std::span(packet));
  // A failed or wrong result aborts the whole binary, so no timing of an error path is ever
  // reported.
  if (auto r = sniff(in); !r || *r != want) std::abort();
  for (auto _ : state) {
    auto r = sniff(in);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

void BM_TLSClientHello(benchmark::State& state) {
  Run(state, SniffTLS, testdata::kClientHelloTlsExample, "tls.example");
}
void BM_QUICInitialRfc9001(benchmark::State& state) {
  Run(state, SniffQUIC, testdata::kRfc9001ClientInitial, "example.com");
}
void BM_QUICInitialCapturedV1(benchmark::State& state) {
  Run(state, SniffQUIC, testdata::kQuicV1Localhost, "localhost");
}
void BM_QUICInitialCapturedDraft29(benchmark::State& state) {
  Run(state, SniffQUIC, testdata::kQuicDraft29Localhost, "localhost");
}
void BM_HTTPHost(benchmark::State& state) {
  // The expected name has no port and is lower case, so Example.COM:8080 must come back as
  // example.com.
  static constexpr std::string_view kReq =
      "GET /index.html HTTP/1.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
      "Host: Example.COM:8080\r\n\r\n";
  Run(state, SniffHTTP, kReq, "example.com");
}

BENCHMARK(BM_TLSClientHello);
BENCHMARK(BM_QUICInitialRfc9001);
BENCHMARK(BM_QUICInitialCapturedV1);
BENCHMARK(BM_QUICInitialCapturedDraft29);
BENCHMARK(BM_HTTPHost);

}  // namespace
