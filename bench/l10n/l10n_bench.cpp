// Text catalogue: the lookup once the current locale's table is matched, and building a table
// as its first use does.
#include <benchmark/benchmark.h>

#include "app/l10n/app_localizations.h"
#include "app/l10n/message_table.h"

namespace veyra::app::l10n {
namespace {

void BM_LocalizedTextCached(benchmark::State& state) {
  loadAppLocalizations({"ja", std::nullopt, "JP"});
  for (auto _ : state) benchmark::DoNotOptimize(localizedText("autoCloseConnectionsDesc", "x"));
}
BENCHMARK(BM_LocalizedTextCached);

// An accessor returns a view, so no text is copied.
void BM_AccessorCached(benchmark::State& state) {
  auto l10n = loadAppLocalizations({"zh", std::nullopt, "CN"});
  for (auto _ : state) benchmark::DoNotOptimize(l10n->proxies());
}
BENCHMARK(BM_AccessorCached);

// A locale no table serves: the remembered absence of a table.
void BM_LocalizedTextNoTable(benchmark::State& state) {
  loadAppLocalizations({"de", std::nullopt, "DE"});
  for (auto _ : state) benchmark::DoNotOptimize(localizedText("tip", "tip"));
}
BENCHMARK(BM_LocalizedTextNoTable);

void BM_BuildTable(benchmark::State& state) {
  auto entries = TableEntries("ru");
  for (auto _ : state) {
    MessageTable table(entries);
    benchmark::DoNotOptimize(table.Size());
  }
}
BENCHMARK(BM_BuildTable)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veyra::app::l10n
