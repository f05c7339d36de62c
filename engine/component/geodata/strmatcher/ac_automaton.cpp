/*
 * Builds and runs the keyword automaton as a full transition table. Add enters a pattern from its
 * last byte, Build fills the missing edges from the failure links, and Match then takes one table
 * step per byte. Node 0 is the root, and a next node of 0 also means "no edge". Patterns go in
 * before Build, because afterwards a filled edge would look like a child to Add.
 */
#include "engine/component/geodata/strmatcher/ac_automaton.h"

#include <deque>

namespace veyra::component::geodata::strmatcher {

namespace {

// Symbol of each byte below 127; -1 above.
constexpr std::array<std::int8_t, 256> MakeSymbols() {
  std::array<std::int8_t, 256> t{};
  for (int b = 127; b < 256; ++b) t[b] = -1;
  for (int i = 0; i < 26; ++i) t['a' + i] = t['A' + i] = static_cast<std::int8_t>(i);
  // Letters take 0 to 25, these 17 marks 26 to 42 and the digits 43 to 52, which makes 53 symbols.
  constexpr std::string_view kPunct = "!$&'()*+,;=:%-._~";
  for (std::size_t i = 0; i < kPunct.size(); ++i)
    t[static_cast<unsigned char>(kPunct[i])] = static_cast<std::int8_t>(26 + i);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(43 + i);
  return t;
}
constexpr auto kSymbol = MakeSymbols();

int Symbol(char c) { return kSymbol[static_cast<unsigned char>(c)]; }

}  // namespace

ACAutomaton::ACAutomaton() : trie_(1), fail_{0}, exists_(1) {}

void ACAutomaton::Add(std::string_view pattern, Type type) {
  // Checked before the first node is made, so a refused pattern leaves no partial path.
  for (char c : pattern)
    if (Symbol(c) < 0) return;
  std::int32_t node = 0;
  for (auto it = pattern.rbegin(); it != pattern.rend(); ++it) {
    int s = Symbol(*it);
    if (trie_[node][s].nextNode == 0) {
      ++count_;
      if (static_cast<std::size_t>(count_) >= trie_.size()) {
        trie_.emplace_back();
        fail_.push_back(0);
        exists_.emplace_back();
      }
      trie_[node][s] = {true, count_};
    }
    node = trie_[node][s].nextNode;
  }
  exists_[node] = {type, true};
}

void ACAutomaton::Build() {
  std::deque<std::int32_t> queue;
  for (int i = 0; i < kSymbols; ++i)
    if (trie_[0][i].nextNode != 0) queue.push_back(trie_[0][i].nextNode);
  // Breadth first: a failure link leads to a shallower node, whose row is already complete, so one
  // lookup in it is enough.
  while (!queue.empty()) {
    std::int32_t b = queue.front();
    queue.pop_front();
    for (int i = 0; i < kSymbols; ++i) {
      Edge& e = trie_[b][i];
      std::int32_t viaFail = trie_[fail_[b]][i].nextNode;
      if (e.nextNode != 0) {
        fail_[e.nextNode] = viaFail;
        queue.push_back(e.nextNode);
      } else {
        e = {false, viaFail};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const {
  std::int32_t node = 0;
  bool allReal = true;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    int s = Symbol(*it);
    if (s < 0) {
      node = 0;
      allReal = false;
      continue;
    }
    const Edge& e = trie_[node][s];
    // Stays true while the walk has followed only pattern edges from the root, that is, while all
    // bytes read so far spell the end of a pattern.
    if (allReal) allReal = e.edgeType;
    node = e.nextNode;
    const MatchType& m = exists_[node];
    if (m.matchType == Type::Substr) return true;
    if (m.matchType == Type::Domain && allReal) return true;
  }
  return allReal && exists_[node].exist;
}

}  // namespace veyra::component::geodata::strmatcher
