// One connection matched against a 10 000-rule list of mixed kinds whose only match is the last
// rule: the cost of a full walk, as the tunnel pays it for a connection that hits no early rule.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/common/errors/gofmt.h"
#include "engine/rules/parser.h"

namespace {

using veyra::rules::ParseRule;
using veyra::rules::common::RulePtr;

constexpr int kRules = 10000;

// Every `regexEvery`-th rule is a DOMAIN-REGEX (0: none).
std::vector<RulePtr> MixedList(int regexEvery) {
  std::vector<RulePtr> rules;
  auto add = [&](std::string_view tp, const std::string& payload,
                 std::vector<std::string> params = {}) {
    auto r = ParseRule(tp, payload, "proxy", params, nullptr);
    if (!r) std::abort();
    rules.push_back(*r);
  };
  for (int i = 0; rules.size() < kRules - 1; ++i) {
    std::string n = std::to_string(i);
    if (regexEvery > 0 && i % regexEvery == 0) {
      add("DOMAIN-REGEX", "^ad" + n + "\\.(tracker|metrics)\\.example$");
      continue;
    }
    switch (i % 8) {
      case 0: add("DOMAIN-SUFFIX", "site" + n + ".example"); break;
      case 1: add("DOMAIN", "www.host" + n + ".example"); break;
      case 2: add("DOMAIN-KEYWORD", "kw" + n + "x"); break;
      case 3:
        add("IP-CIDR", veyra::Sprintf("10.%d.%d.0/24", (i / 256) % 256, i % 256), {"no-resolve"});
        break;
      case 4: add("IP-CIDR6", veyra::Sprintf("2001:db8:%x::/48", i), {"no-resolve"}); break;
      case 5: add("DST-PORT", std::to_string(10000 + i % 50000)); break;
      case 6: add("PROCESS-NAME", "app" + n); break;
      case 7: add("AND", "((NETWORK,UDP),(DOMAIN-SUFFIX,and" + n + ".example))"); break;
    }
  }
  add("DOMAIN-SUFFIX", "target.example");
  return rules;
}

veyra::constant::Metadata Record() {
  veyra::constant::Metadata m;
  m.Host = "www.target.example";
  m.DstIP = *veyra::netip::Addr::Parse("192.0.2.10");
  m.DstPort = 443;
  m.Process = "browser";
  return m;
}

void MatchWalk(benchmark::State& state) {
  const auto rules = MixedList(static_cast<int>(state.range(0)));
  auto m = Record();
  for (auto _ : state) {
    std::size_t hit = rules.size();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i]->Match(m).first) {
        hit = i;
        break;
      }
    }
    if (hit != rules.size() - 1) state.SkipWithError("wrong rule matched");
    benchmark::DoNotOptimize(hit);
  }
  state.counters["rules"] = static_cast<double>(rules.size());
}
// Argument: one DOMAIN-REGEX in every N rules (0: no regex).
BENCHMARK(MatchWalk)->Arg(0)->Arg(100)->Arg(10)->Unit(benchmark::kMicrosecond);

void ParseList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MixedList(100));
}
BENCHMARK(ParseList)->Unit(benchmark::kMillisecond);

}  // namespace
