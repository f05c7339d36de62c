// Subscription contents: 5,000 share links as one base64 text through the converter, and a
// 5,000-proxy YAML list (socks5, http, else direct) through the providers' proxy-list parser,
// beside the same YAML read by python3-yaml's C loader in its own process (Debian's
// /usr/bin/python3). Heap use is counted by replacing the global allocator: peak_heap_MiB is the
// most held at once above what was live before the loop. The anchor's figures come from the
// child: its CPU seconds per load (as the manual time), tracemalloc's peak of Python objects and
// the child's peak resident set. The http entries have no "tls": a TLS outbound builds its TLS
// context when it is made, which is the outbound's cost, not the list's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "engine/adapter/provider/parser.h"
#include "engine/common/convert/convert.h"
#include "engine/common/utils/base64.h"
#include "engine/common/yaml/yaml.h"
#include "bench/support/heap_counter.h"


namespace bench {

using veyra::utils::Base64;
using veyra::utils::EncodeBase64;

constexpr int kCount = 5000;

// Five kinds in turn, with names that need percent-encoding as real subscriptions have.
std::string Links() {
  std::string out;
  for (int i = 0; i < kCount; ++i) {
    std::string host = "node" + std::to_string(i) + ".example.net";
    std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        out += "ss://" + EncodeBase64("chacha20-ietf-poly1305:pw-" + n, Base64::RawURL) + "@" +
               host + ":8388#HK%20" + n;
        break;
      case 1: {
        nlohmann::ordered_json v = {{"v", "2"},
                                    {"ps", "US " + n},
                                    {"add", host},
                                    {"port", "443"},
                                    {"id", "3f6b9c1e-4d2a-4c8e-9b7f-000000000000"},
                                    {"aid", "0"},
                                    {"net", "ws"},
                                    {"type", "none"},
                                    {"host", host},
                                    {"path", "/ray?ed=2048"},
                                    {"tls", "tls"}};
        out += "vmess://" + EncodeBase64(v.dump(), Base64::Std);
        break;
      }
      case 2:
        out += "vless://3f6b9c1e-4d2a-4c8e-9b7f-000000000000@" + host +
               ":443?security=tls&type=ws&path=%2Fws&host=" + host + "&sni=" + host + "#JP " + n;
        break;
      case 3:
        out += "trojan://pw-" + n + "@" + host + ":443?sni=" + host +
               "&type=grpc&serviceName=g#SG-" + n;
        break;
      default:
        out += "hysteria2://pw-" + n + "@" + host + ":8443?sni=" + host + "&obfs=salamander" +
               "&obfs-password=o#DE " + n;
        break;
    }
    out += '\n';
  }
  return EncodeBase64(out, Base64::Std);
}

std::string ProxyYaml() {
  std::string s = "proxies:\n";
  for (int i = 0; i < kCount; ++i) {
    std::string n = std::to_string(i);
    std::string host = "node" + n + ".example.net";
    switch (i % 3) {
      case 0:
        s += "  - {name: \"S " + n + "\", type: socks5, server: " + host +
             ", port: " + std::to_string(1080 + i % 100) + ", username: u" + n + ", password: p" +
             n + ", udp: true}\n";
        break;
      case 1:
        s += "  - name: \"H " + n + "\"\n    type: http\n    server: " + host +
             "\n    port: 8080\n    username: u" + n + "\n    password: p" + n +
             "\n    headers:\n      X-Tag: t" + n + "\n";
        break;
      default:
        s += "  - {name: \"D " + n + "\", type: direct, udp: true}\n";
        break;
    }
  }
  return s;
}

const std::string& LinkText() {
  static const std::string t = Links();
  return t;
}
const std::string& YamlText() {
  static const std::string t = ProxyYaml();
  return t;
}

void Report(benchmark::State& state, std::int64_t before) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_heap_MiB"] = veyra::bench::HeapPeakMiB(before);
  state.counters["maxrss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}

template <class F>
void Run(benchmark::State& state, std::size_t bytes, F&& once) {
  std::int64_t before = veyra::bench::StartHeapPeak();
  for (auto _ : state) once();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  Report(state, before);
}

void BM_ConvertsV2Ray(benchmark::State& state) {
  Run(state, LinkText().size(), [&] {
    auto r = veyra::convert::ConvertsV2Ray(LinkText());
    if (!r || r->size() != kCount) state.SkipWithError("convert failed");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_ConvertsV2Ray)->Unit(benchmark::kMillisecond);

void BM_ProxyListParser(benchmark::State& state) {
  auto parser = veyra::adapter::provider::NewProxiesParser("", "", "", "", {});
  if (!parser) return state.SkipWithError(parser.error().Message().c_str());
  Run(state, YamlText().size(), [&] {
    auto r = (*parser)(YamlText());
    if (!r || r->size() != kCount) state.SkipWithError(r ? "count" : r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_ProxyListParser)->Unit(benchmark::kMillisecond);

// The YAML step of the parser alone, for the split.
void BM_ProxyListYamlOnly(benchmark::State& state) {
  Run(state, YamlText().size(), [&] {
    auto doc = veyra::yaml::Parse(YamlText());
    if (!doc) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  });
}
BENCHMARK(BM_ProxyListYamlOnly)->Unit(benchmark::kMillisecond);

// The anchor: the same text loaded by yaml.CLoader in a child process, `loads` times.
void BM_PythonCLoader(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / ("veyra-provider-bench-" + std::to_string(getpid()));
  std::ofstream(file, std::ios::binary) << YamlText();
  constexpr int kLoads = 20;
  std::string cmd = "/usr/bin/python3 - " + file.string() + " " + std::to_string(kLoads) +
                    " <<'PY'\n"
                    "import sys, time, resource, tracemalloc, yaml\n"
                    "text = open(sys.argv[1], encoding='utf-8').read()\n"
                    "n = int(sys.argv[2])\n"
                    "rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
                    "tracemalloc.start()\n"
                    "d = yaml.load(text, Loader=yaml.CLoader); del d\n"
                    "peak = tracemalloc.get_traced_memory()[1]\n"
                    "tracemalloc.stop()\n"
                    "t0 = time.process_time()\n"
                    "for _ in range(n):\n"
                    "    d = yaml.load(text, Loader=yaml.CLoader)\n"
                    "    assert len(d['proxies']) == 5000\n"
                    "    del d\n"
                    "cpu = (time.process_time() - t0) / n\n"
                    "rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
                    "print(cpu, peak, rss0, rss)\n"
                    "PY";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return state.SkipWithError("cannot start /usr/bin/python3");
    char line[256] = {};
    bool got = std::fgets(line, sizeof line, p) != nullptr;
    int rc = ::pclose(p);
    double cpu = 0, peak = 0, rss0 = 0, rss = 0;
    if (!got || rc != 0 || std::sscanf(line, "%lf %lf %lf %lf", &cpu, &peak, &rss0, &rss) != 4) {
      state.SkipWithError("python3-yaml's C loader did not run (install python3-yaml)");
      break;
    }
    state.SetIterationTime(cpu);
    state.counters["py_objects_peak_MiB"] = peak / (1 << 20);
    state.counters["child_maxrss_MiB"] = rss / 1024;
    state.counters["child_rss_growth_MiB"] = (rss - rss0) / 1024;
  }
  std::error_code ec;
  fs::remove(file, ec);
}
BENCHMARK(BM_PythonCLoader)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace bench
