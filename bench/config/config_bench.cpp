// Reading a generated 20,000-rule, 2,000-proxy profile: the YAML tree alone, the whole read
// over the defaults, the app's JSON form of the same profile, and writing that form. Heap use
// is counted by replacing the global allocator; peak_heap_MiB is the most held at once above
// what was live before the loop.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/support/heap_counter.h"
#include "engine/common/yaml/yaml.h"
#include "engine/config/config.h"
#include "engine/config/raw_config.h"
#include "engine/log/log.h"

namespace bench {

// The count includes the closing MATCH rule, so the loops write 19,999 rules and then add that
// one. The benchmarks compare the read result with these two constants.
constexpr int kRules = 20000;
constexpr int kProxies = 2000;

std::string Profile() {
  std::string s = R"(mixed-port: 7890
allow-lan: true
mode: rule
log-level: info
external-controller: 127.0.0.1:9090
dns:
  enable: true
  enhanced-mode: fake-ip
  nameserver: [https://doh.example/dns-query, tls://9.9.9.9:853]
  nameserver-policy: {"geosite:cn": [223.5.5.5], "+.corp.example": 10.0.0.1}
tun: {enable: true, stack: mixed, auto-route: true}
sniffer: {enable: true, sniff: {HTTP: {ports: [80, 8080-8880]}, TLS: {ports: [443]}}}
hosts: {router.lan: 192.168.1.1}
proxies:
)";
  for (int i = 0; i < kProxies; ++i) {
    std::string host = "node" + std::to_string(i) + ".example.net";
    std::string name = "\"HK " + std::to_string(i) + " | 1.5x\"";
    // Even entries are one-line flow mappings and odd ones are nested blocks, so the reader meets
    // both YAML styles, 1,000 times each.
    if (i % 2 == 0) {
      s += "  - {name: " + name + ", type: ss, server: " + host +
           ", port: " + std::to_string(10000 + i) +
           ", cipher: chacha20-ietf-poly1305, password: \"pw-" + std::to_string(i) +
           "\", udp: true}\n";
    } else {
      // Adding i to a 12-digit number keeps the last UUID group at exactly 12 digits: entry 1999
      // ends in 100000001999.
      s += "  - name: " + name + "\n    type: vmess\n    server: " + host +
           "\n    port: 443\n    uuid: 3f6b9c1e-4d2a-4c8e-9b7f-" +
           std::to_string(100000000000 + i) +
           "\n    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n"
           "    ws-opts:\n      path: /ray\n      headers:\n        Host: " +
           host + "\n";
    }
  }
  s += "proxy-groups:\n";
  for (int g = 0; g < 20; ++g) {
    s += "  - name: group" + std::to_string(g) + "\n    type: url-test\n    proxies:\n";
    // Steps of 20 spread the proxies over the groups: group 3 gets 3, 23, 43 and so on up to 1983,
    // which makes 100 names. The quoted name has to be spelled just as in the proxy list.
    for (int i = g; i < kProxies; i += 20) s += "      - \"HK " + std::to_string(i) + " | 1.5x\"\n";
  }
  s += "rules:\n";
  static const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR"};
  for (int i = 0; i < kRules - 1; ++i) {
    int k = i % 4;
    std::string payload = k == 3 ? "10." + std::to_string(i / 256 % 256) + "." +
                                       std::to_string(i % 256) + ".0/24,no-resolve"
                                 : "site" + std::to_string(i) + ".example.com";
    s += std::string("  - ") + kinds[k] + "," + payload + ",group" + std::to_string(i % 20) + "\n";
  }
  s += "  - MATCH,DIRECT\n";
  return s;
}

// Built on the first call and kept for the whole process. Run's callers ask for its size as an
// argument, so the text exists before the heap baseline is taken.
const std::string& Text() {
  static const std::string t = Profile();
  return t;
}

// Derived from the YAML text by reading it and writing it back as JSON, so both forms describe the
// same profile. It is also built only once.
const std::string& JsonText() {
  static const std::string t = [] {
    auto c = veyra::config::UnmarshalRawConfig(Text());
    auto j = veyra::config::MarshalRawConfigJSON(*c);
    return j->dump();
  }();
  return t;
}

void Report(benchmark::State& state, std::int64_t before) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_heap_MiB"] = veyra::bench::HeapPeakMiB(before);
  // Linux gives ru_maxrss in KiB. It is the high mark of the whole process and never falls, so it
  // also reflects benchmarks that ran earlier; the heap peak counts only from `before`.
  state.counters["maxrss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}

template <class F>
void Run(benchmark::State& state, std::size_t bytes, F&& once) {
  // The baseline is taken right before the loop, so whatever the caller has already built is left
  // out of the peak.
  std::int64_t before = veyra::bench::StartHeapPeak();
  for (auto _ : state) once();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  Report(state, before);
}

void BM_YamlTreeOnly(benchmark::State& state) {
  Run(state, Text().size(), [&] {
    auto doc = veyra::yaml::Parse(Text());
    // SkipWithError only marks the run as failed and doesn't leave the function, so the rest of
    // this pass still runs before the loop ends.
    if (!doc) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  });
}
BENCHMARK(BM_YamlTreeOnly)->Unit(benchmark::kMillisecond);

void BM_UnmarshalRawConfig(benchmark::State& state) {
  Run(state, Text().size(), [&] {
    auto c = veyra::config::UnmarshalRawConfig(Text());
    // The null check has to come first because the counts go through the result. Comparing them
    // keeps a partial read from being reported as a good time.
    if (!c || c->Rule.size() != kRules || c->Proxy.size() != kProxies)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(c);
  });
}
BENCHMARK(BM_UnmarshalRawConfig)->Unit(benchmark::kMillisecond);

// The same read with the tree kept (texts and option maps copied), for comparison.
void BM_ReadCopyingTree(benchmark::State& state) {
  static const veyra::structure::Decoder d(
      {.TagKey = "yaml", .WeakTyping = true, .KeepAbsent = true});
  Run(state, Text().size(), [&] {
    auto doc = veyra::yaml::Parse(Text());
    // The decoder writes over a config that already holds the defaults, so building those defaults
    // is part of the measured time.
    veyra::config::RawConfig c = veyra::config::DefaultRawConfig();
    if (!doc || !d.Decode(*doc, c)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(c);
  });
}
BENCHMARK(BM_ReadCopyingTree)->Unit(benchmark::kMillisecond);

void BM_UnmarshalRawConfigJSON(benchmark::State& state) {
  // Taken before Run, so generating the JSON text, which needs a full read and write of the
  // profile, is neither timed nor counted in the heap peak.
  const std::string& text = JsonText();
  Run(state, text.size(), [&] {
    auto c = veyra::config::UnmarshalRawConfigJSON(text);
    if (!c || c->Rule.size() != kRules) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(c);
  });
}
BENCHMARK(BM_UnmarshalRawConfigJSON)->Unit(benchmark::kMillisecond);

void BM_MarshalRawConfigJSON(benchmark::State& state) {
  // The config is read once outside Run, so its memory belongs to the baseline and the peak shows
  // what writing the JSON adds.
  auto c = veyra::config::UnmarshalRawConfig(Text());
  if (!c) return state.SkipWithError("read failed");
  // Throughput is counted in bytes of JSON written, not in bytes of the YAML it came from.
  Run(state, JsonText().size(), [&] {
    auto j = veyra::config::MarshalRawConfigJSON(*c);
    benchmark::DoNotOptimize(j);
  });
}
BENCHMARK(BM_MarshalRawConfigJSON)->Unit(benchmark::kMillisecond);

// The profile Parse is measured on: the same sizes with proxies of kinds every build has
// (socks5 and http) and no geo items, so nothing is loaded or downloaded.
std::string ParseProfile() {
  std::string s = R"(mixed-port: 7890
allow-lan: true
mode: rule
log-level: info
external-controller: 127.0.0.1:9090
dns:
  enable: true
  enhanced-mode: fake-ip
  nameserver: [https://doh.example/dns-query, tls://9.9.9.9:853]
  nameserver-policy: {"+.corp.example": 10.0.0.1}
tun: {enable: true, stack: mixed, auto-route: true}
sniffer: {enable: true, sniff: {HTTP: {ports: [80, 8080-8880]}, TLS: {ports: [443]}}}
hosts: {router.lan: 192.168.1.1}
proxies:
)";
  for (int i = 0; i < kProxies; ++i) {
    // Names are made just as in Profile, because the group section copied below refers to the
    // proxies by them.
    std::string host = "node" + std::to_string(i) + ".example.net";
    std::string name = "\"HK " + std::to_string(i) + " | 1.5x\"";
    if (i % 2 == 0) {
      s += "  - {name: " + name + ", type: socks5, server: " + host +
           ", port: " + std::to_string(10000 + i) + ", username: u" + std::to_string(i) +
           ", password: \"pw-" + std::to_string(i) + "\", udp: true}\n";
    } else {
      s += "  - name: " + name + "\n    type: http\n    server: " + host +
           "\n    port: 443\n    tls: true\n    username: u\n    password: p\n"
           "    headers:\n      X-Node: \"" +
           std::to_string(i) + "\"\n";
    }
  }
  // The groups are cut from the other profile: the piece runs from the "proxy-groups:" line up to,
  // but not including, the "rules:" line, which is written again afterwards.
  std::size_t groups = Text().find("proxy-groups:\n");
  std::size_t rules = Text().find("rules:\n");
  s += Text().substr(groups, rules - groups);
  s += "rules:\n";
  static const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR"};
  for (int i = 0; i < kRules - 1; ++i) {
    int k = i % 4;
    std::string target = "group" + std::to_string(i % 20);
    std::string rest = k == 3 ? "10." + std::to_string(i / 256 % 256) + "." +
                                    std::to_string(i % 256) + ".0/24," + target + ",no-resolve"
                              : "site" + std::to_string(i) + ".example.com," + target;
    s += std::string("  - ") + kinds[k] + "," + rest + "\n";
  }
  s += "  - MATCH,DIRECT\n";
  return s;
}

const std::string& ParseText() {
  static const std::string t = ParseProfile();
  return t;
}

// VEYRA_CONFIG_PROFILE_OUT=<file>: the Parse profile is written there, for the anchor script.
const bool kWritten = [] {
  // This runs while the namespace-scope constants are initialized, before main, so the file is
  // written whichever benchmarks are selected. The texts are function-local statics and are built
  // on demand at that point.
  if (const char* out = std::getenv("VEYRA_CONFIG_PROFILE_OUT")) std::ofstream(out) << ParseText();
  return true;
}();

void BM_Parse(benchmark::State& state) {
  // Log output is dropped and the level raised, so that writing messages doesn't count as parsing
  // time. Both settings stay in force for the rest of the process.
  veyra::log::SetOutput([](std::string_view) {});
  veyra::log::SetLevel(veyra::log::LogLevel::Error);
  Run(state, ParseText().size(), [&] {
    auto c = veyra::config::Parse(ParseText());
    // A good result has 20,000 rules and 2,026 proxies. `c` is tested first, and the message below
    // tells a failed parse, with its own error, from one that gave other counts.
    if (!c || (*c)->Rules.size() != kRules || (*c)->Proxies.size() != kProxies + 26u)
      state.SkipWithError(c ? "wrong counts" : c.error().Message().c_str());
    benchmark::DoNotOptimize(c);
  });
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

}  // namespace bench
