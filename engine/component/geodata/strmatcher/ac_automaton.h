// Keyword automaton of the matcher group: patterns are stored reversed and names are fed from
// their last byte, over a 53-symbol alphabet (letters fold together, other bytes below 127 count
// as "a"). Complete and immutable after Build.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/component/geodata/strmatcher/matchers.h"

namespace veyra::component::geodata::strmatcher {

class ACAutomaton {
 public:
  static constexpr int kSymbols = 53;

  ACAutomaton();
  // A pattern with a byte of 127 or more can never occur in a name the alphabet covers, so it is
  // left out.
  void Add(std::string_view pattern, Type type);
  void Build();
  // Only the node reached after each byte is tested, not its failure chain. A byte of 127 or
  // more breaks the walk: it restarts at the root as a transition no pattern edge made.
  bool Match(std::string_view text) const;

 private:
  struct Edge {
    bool edgeType = false;  // a trie edge rather than one filled in by Build
    std::int32_t nextNode = 0;
  };
  struct MatchType {
    Type matchType = Type::Full;
    bool exist = false;
  };

  std::vector<std::array<Edge, kSymbols>> trie_;
  std::vector<std::int32_t> fail_;
  std::vector<MatchType> exists_;
  std::int32_t count_ = 0;
};

}  // namespace veyra::component::geodata::strmatcher
