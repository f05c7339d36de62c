// A whole site list answered at once: full and domain patterns in a two-level minimal perfect
// hash table, keywords in an automaton, regular expressions in a list. Filled, built once, then
// read-only and shared by every task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/component/geodata/strmatcher/ac_automaton.h"
#include "engine/component/geodata/strmatcher/matchers.h"

namespace veyra::component::geodata::strmatcher {

// h = h * 16777619 + byte over the bytes from the last to the first, from 0.
std::uint32_t RollingHash(std::string_view s);
// The seeded 64-bit hash of the second level.
std::uint64_t SeededHash(std::string_view s, std::uint64_t seed);

class MphMatcherGroup {
 public:
  MphMatcherGroup();
  MphMatcherGroup(MphMatcherGroup&&) noexcept;
  MphMatcherGroup& operator=(MphMatcherGroup&&) noexcept;
  ~MphMatcherGroup();

  // Every pattern gets the index 1. Full and domain patterns are lower-cased, keywords are not;
  // only a regular expression that does not compile fails.
  Result<std::uint32_t> AddPattern(std::string_view pattern, Type type);
  // Once, after the last AddPattern.
  void Build();
  // The indexes of the matching patterns (at most one); empty when none match. The span points
  // into the group. The caller lower-cases the name.
  std::span<const std::uint32_t> Match(std::string_view name) const;
  // Whether `text`, with rolling hash `hash`, is a full or domain key.
  bool Lookup(std::uint32_t hash, std::string_view text) const;

 private:
  struct Other {
    std::unique_ptr<Matcher> m;
    std::uint32_t id;
  };

  std::unique_ptr<ACAutomaton> ac_;
  std::vector<Other> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<std::uint32_t> level0_;
  std::uint32_t level0Mask_ = 0;
  // Each slot keeps its key's rolling hash too, so most misses end without touching the key.
  struct Slot {
    std::uint32_t rule = 0;
    std::uint32_t hash = 0;
  };
  std::vector<Slot> level1_;
  std::uint32_t level1Mask_ = 0;
  std::uint32_t count_ = 1;
  std::unordered_map<std::string, std::uint32_t> ruleMap_;
};

}  // namespace veyra::component::geodata::strmatcher
