// Loading a domain rule set of N lines as text, YAML and the compact form. Peak RSS is the
// process's; run one format per process (--benchmark_filter) to read it per format.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "engine/common/errors/gofmt.h"
#include "engine/log/log.h"
#include "engine/rules/provider/parse.h"

namespace {

using namespace veyra;
using constant::provider::RuleFormat;

// Times RulesParse on one generated list of domains written in three formats. Domains makes the
// names, a builder turns them into file bytes once, and Load parses those bytes into a new
// DomainStrategy in each iteration, checking that the count equals the argument. The names
// therefore have to be distinct, which the running i ensures: 0 gives "+.h0.site0.net" and 7 gives
// "h7.site1.com".
std::vector<std::string> Domains(int n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i)
    out.push_back(
        Sprintf("%sh%d.site%d.%s", i % 3 == 0 ? "+." : "", i, i / 7, i % 2 ? "com" : "net"));
  return out;
}

std::string Text(const std::vector<std::string>& d) {
  std::string s;
  for (const auto& x : d) s += x + "\n";
  return s;
}

std::string Yaml(const std::vector<std::string>& d) {
  std::string s = "payload:\n";
  for (const auto& x : d) s += "  - '" + x + "'\n";
  return s;
}

std::string Qrb(const std::vector<std::string>& d) {
  component::trie::DomainTrie<std::monostate> t;
  for (const auto& x : d) (void)t.Insert(x, std::monostate{});
  // The length is given because the last byte is zero, and a string built from the bare literal
  // would stop before it.
  std::string raw("QRB\x01\x00", 5);
  // Appends eight bytes, highest first: 100000 is 0x186A0 and ends in 01 86 A0 after five zero
  // bytes.
  auto be = [&](std::int64_t v) {
    for (int i = 7; i >= 0; --i) raw += static_cast<char>(v >> (8 * i) & 0xff);
  };
  be(static_cast<std::int64_t>(d.size()));
  be(0);
  t.NewDomainSet()->WriteBin(raw);
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 19));
  return out;
}

void Load(benchmark::State& state, RuleFormat f) {
  log::SetLevel(log::LogLevel::Silent);
  auto d = Domains(static_cast<int>(state.range(0)));
  std::string bytes = f == RuleFormat::TextRule   ? Text(d)
                      : f == RuleFormat::YamlRule ? Yaml(d)
                                                  : Qrb(d);
  // clear() alone would keep the capacity. The peak can't fall again, but memory released here can
  // be reused by the parse.
  d.clear();
  d.shrink_to_fit();
  for (auto _ : state) {
    rules::provider::DomainStrategy s;
    auto r = rules::provider::RulesParse(bytes, s, f);
    if (!r || s.Count() != state.range(0)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(s);
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in KiB, so one division by 1024 gives MiB; the byte count below needs
  // 1 << 20.
  state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024;
  state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
}

void Text(benchmark::State& s) { Load(s, RuleFormat::TextRule); }
void Yaml(benchmark::State& s) { Load(s, RuleFormat::YamlRule); }
void Qrb(benchmark::State& s) { Load(s, RuleFormat::QrbRule); }

BENCHMARK(Text)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(Yaml)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(Qrb)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
