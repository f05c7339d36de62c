// The list style's per-event and per-build work: the pinned header over 100 headers at every
// scroll step, and the items of 100 unfolded groups of 20 members.
#include <benchmark/benchmark.h>

#include "app/screens/proxies_list_model.h"

namespace {

using namespace veyra::app;

// Builds groups with predictable names and measures two pieces of the list's layout work on plain
// data, with no window. The scroll benchmark moves an offset through fixed header positions, while
// the other turns the groups into items and then into extents in each iteration.
std::vector<model::Group> Groups(int n, int members) {
  std::vector<model::Group> out;
  for (int g = 0; g < n; ++g) {
    model::Group group;
    group.name = "group " + std::to_string(g);
    for (int m = 0; m < members; ++m) {
      model::Proxy p;
      p.name = group.name + " member " + std::to_string(m);
      p.type = "Shadowsocks";
      group.all.push_back(p);
    }
    out.push_back(std::move(group));
  }
  return out;
}

void StickyHeaderPerScrollEvent(benchmark::State& state) {
  std::vector<double> offsets;
  // Headers at 0, 500 and so on up to 49,500.
  for (int i = 0; i < 100; ++i) offsets.push_back(i * 500.0);
  double p = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(screens::updateStickyHeader(offsets, p, 64));
    // Runs past the last header before it starts again: 6,667 steps of 7.5 reach 50,002.5, and the
    // next value is 0.
    p = p > 50000 ? 0 : p + 7.5;
  }
}
BENCHMARK(StickyHeaderPerScrollEvent);

void BuildItemsOf100UnfoldedGroups(benchmark::State& state) {
  const auto groups = Groups(100, 20);
  std::vector<std::string> names;
  model::OrderedSet<std::string> unfolded;
  for (const auto& g : groups) {
    names.push_back(g.name);
    unfolded.Insert(g.name);
  }
  for (auto _ : state) {
    // The lambda returns a copy of the members, so copying 20 proxies per group is part of the
    // measured time.
    auto build = screens::buildListItems(names, groups, unfolded, 3,
                                         [](const model::Group& g) { return g.all; });
    benchmark::DoNotOptimize(screens::itemExtents(build.items, 64, 70));
  }
  state.SetLabel("100 groups x 20 members");
}
BENCHMARK(BuildItemsOf100UnfoldedGroups)->Unit(benchmark::kMillisecond);

}  // namespace
