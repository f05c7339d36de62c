/*
 * Answers whether a name matches a group of patterns. AddPattern sends keywords to the automaton,
 * full and domain patterns to a map, and expressions to a list; Build then turns the map into a
 * two-level hash table. Match reads the name from its end, carrying one rolling hash, and asks
 * Lookup at each dot and for the whole name before it tries the automaton and the expressions.
 * AddPattern and Match must compute the same rolling hash, or stored keys are not found.
 */
#include "engine/component/geodata/strmatcher/mph_matcher_group.h"

#include <algorithm>
#include <bit>

namespace veyra::component::geodata::strmatcher {

namespace {

constexpr std::uint32_t kPrime = 16777619;
constexpr std::uint64_t kM1 = 0xea38ec9079f01541, kM2 = 0x2723a30d96da1399,
                        kM3 = 0x83cf8eadf876d2d7, kM4 = 0xdbcfc27b643df693;
// The key words are fixed, so a build gives the same table for the same key order.
constexpr std::uint64_t kK0 = 1, kK1 = 1, kK2 = 1, kK3 = 1;
// Every match answers with index 1.
constexpr std::uint32_t kOne = 1;

std::uint64_t Rot(std::uint64_t x) { return std::rotl(x, 31); }

// Puts the value together byte by byte, so it depends on neither the host's byte order nor the
// pointer's alignment.
std::uint64_t Le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
std::uint64_t W64(const unsigned char* p) { return Le(p, 8); }
std::uint64_t W32(const unsigned char* p) { return Le(p, 4); }

std::uint64_t Mix(std::uint64_t h, std::uint64_t w) { return Rot((h ^ w) * kM1) * kM2; }

// Takes up to 32 bytes and covers every length with overlapping reads that stay inside the key.
// For n = 5 the two words are bytes 0 to 3 and 1 to 4; for n = 1 the same byte is used three
// times.
std::uint64_t Tail(std::uint64_t h, const unsigned char* p, std::size_t n) {
  if (n == 0) return h;
  if (n < 4) {
    h ^= p[0];
    h ^= std::uint64_t{p[n / 2]} << 8;
    h ^= std::uint64_t{p[n - 1]} << 16;
    return Rot(h * kM1) * kM2;
  }
  if (n <= 8) {
    h ^= W32(p);
    h ^= W32(p + n - 4) << 32;
    return Rot(h * kM1) * kM2;
  }
  if (n <= 16) return Mix(Mix(h, W64(p)), W64(p + n - 8));
  return Mix(Mix(Mix(Mix(h, W64(p)), W64(p + 8)), W64(p + n - 16)), W64(p + n - 8));
}

// Gives 1 for 0 and 1, otherwise the power of two strictly above v: 3 gives 4 and 4 gives 8. A
// power of two lets size - 1 serve as the index mask.
std::uint32_t NextPow2(std::uint32_t v) { return v <= 1 ? 1 : std::bit_floor(v) << 1; }

}  // namespace

// Starting at the last byte makes each intermediate value the hash of a suffix, which is what lets
// Match test suffixes without hashing again.
std::uint32_t RollingHash(std::string_view s) {
  std::uint32_t h = 0;
  for (auto it = s.rbegin(); it != s.rend(); ++it) h = h * kPrime + static_cast<unsigned char>(*it);
  return h;
}

std::uint64_t SeededHash(std::string_view s, std::uint64_t seed) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::uint64_t h = seed + n * kK0;
  // A key of exactly 32 bytes skips the loop, as Tail covers that length whole; after the loop 0
  // to 31 bytes remain.
  if (n > 32) {
    std::uint64_t v1 = h, v2 = seed * kK1, v3 = seed * kK2, v4 = seed * kK3;
    while (n >= 32) {
      v1 = Rot((v1 ^ W64(p)) * kM1) * kM2;
      v2 = Rot((v2 ^ W64(p + 8)) * kM2) * kM3;
      v3 = Rot((v3 ^ W64(p + 16)) * kM3) * kM4;
      v4 = Rot((v4 ^ W64(p + 24)) * kM4) * kM1;
      p += 32;
      n -= 32;
    }
    h = v1 ^ v2 ^ v3 ^ v4;
  }
  h = Tail(h, p, n);
  h ^= h >> 29;
  h *= kM3;
  h ^= h >> 32;
  return h;
}

MphMatcherGroup::MphMatcherGroup() = default;
MphMatcherGroup::MphMatcherGroup(MphMatcherGroup&&) noexcept = default;
MphMatcherGroup& MphMatcherGroup::operator=(MphMatcherGroup&&) noexcept = default;
MphMatcherGroup::~MphMatcherGroup() = default;

Result<std::uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, type);
      break;
    case Type::Full:
    case Type::Domain: {
      std::string p(pattern);
      for (char& c : p)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      std::uint32_t h = RollingHash(p);
      // A domain gets two keys, "example.com" for the name itself and ".example.com" for names
      // below it. The dot is the first byte and so the last one hashed, which takes one more step
      // from h.
      if (type == Type::Domain) ruleMap_["." + p] = h * kPrime + '.';
      ruleMap_[std::move(p)] = h;
      break;
    }
    case Type::Regex: {
      auto m = New(type, pattern);
      if (!m) return Unexpected(m.error());
      otherMatchers_.push_back({std::move(*m), count_});
      break;
    }
    default:
      return Unexpected("unknown matcher type");
  }
  return count_;
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // Keeps the tables and rules_ non-empty when there are only keywords or expressions, since
  // Lookup reads rule 0 for an unused slot.
  if (ruleMap_.empty()) ruleMap_.emplace("empty___", RollingHash("empty___"));
  auto n = static_cast<std::uint32_t>(ruleMap_.size());
  // With 100 keys this gives 32 buckets, and the second level gets 128 slots, so there are at
  // least as many slots as keys.
  level0_.assign(NextPow2(n / 4), 0);
  level0Mask_ = static_cast<std::uint32_t>(level0_.size() - 1);
  level1_.assign(NextPow2(n), Slot{});
  level1Mask_ = static_cast<std::uint32_t>(level1_.size() - 1);

  std::vector<std::vector<std::uint32_t>> buckets(level0_.size());
  rules_.reserve(n);
  std::vector<std::uint32_t> hashes;
  hashes.reserve(n);
  for (auto& [key, hash] : ruleMap_) {
    buckets[hash & level0Mask_].push_back(static_cast<std::uint32_t>(rules_.size()));
    rules_.push_back(key);
    hashes.push_back(hash);
  }
  ruleMap_ = {};

  std::vector<std::uint32_t> order;
  for (std::uint32_t b = 0; b < buckets.size(); ++b)
    if (!buckets[b].empty()) order.push_back(b);
  // Largest buckets first, while the table is emptiest, so their seeds come quickly.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  std::vector<bool> taken(level1_.size());
  std::vector<std::uint32_t> slots;
  for (std::uint32_t b : order) {
    const auto& keys = buckets[b];
    // Tries seeds from 0 until all keys of the bucket land on free slots. Slots are marked during
    // the attempt, so two keys of the same bucket cannot share one either.
    for (std::uint32_t seed = 0;; ++seed) {
      slots.clear();
      bool placed = true;
      for (std::uint32_t k : keys) {
        auto slot = static_cast<std::uint32_t>(SeededHash(rules_[k], seed) & level1Mask_);
        if (taken[slot]) {
          placed = false;
          break;
        }
        taken[slot] = true;
        slots.push_back(slot);
      }
      if (placed) {
        for (std::size_t i = 0; i < keys.size(); ++i)
          level1_[slots[i]] = {keys[i], hashes[keys[i]]};
        level0_[b] = seed;
        break;
      }
      // Frees just the slots this attempt marked; left set, they would be lost to later seeds and
      // buckets.
      for (std::uint32_t s : slots) taken[s] = false;
    }
  }
}

bool MphMatcherGroup::Lookup(std::uint32_t hash, std::string_view text) const {
  if (level0_.empty()) return false;  // not built
  std::uint32_t seed = level0_[hash & level0Mask_];
  auto slot = static_cast<std::uint32_t>(SeededHash(text, seed) & level1Mask_);
  // Unused slots hold rule 0 with hash 0; the comparison of the text decides either way.
  const Slot& s = level1_[slot];
  return (s.hash == hash || s.hash == 0) && rules_[s.rule] == text;
}

std::span<const std::uint32_t> MphMatcherGroup::Match(std::string_view name) const {
  std::uint32_t h = 0;
  // For "a.example.com" the lookups are ".com", ".example.com" and, after the loop, the whole
  // name. Testing i before the decrement keeps an empty name from wrapping the index.
  for (std::size_t i = name.size(); i-- > 0;) {
    h = h * kPrime + static_cast<unsigned char>(name[i]);
    if (name[i] == '.' && Lookup(h, name.substr(i))) return {&kOne, 1};
  }
  // By now h covers the whole name, which finds full keys and a domain's own name.
  if (Lookup(h, name)) return {&count_, 1};
  if (ac_ && ac_->Match(name)) return {&kOne, 1};
  for (const auto& o : otherMatchers_)
    if (o.m->Match(name)) return {&o.id, 1};
  return {};
}

}  // namespace veyra::component::geodata::strmatcher
