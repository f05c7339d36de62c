// A read-only, compact set of domain patterns: a level-order, bitmap-encoded byte trie over the
// reversed patterns. Immutable once made and shared by reference across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/constant/rule.h"

namespace veyra::component::trie {

class DomainSet final : public constant::DomainMatcher {
 public:
  // The set of the given patterns as the trie reports them (example.com, +.example.com,
  // *.example.com); null when there is none.
  static std::shared_ptr<const DomainSet> FromPatterns(std::vector<std::string> patterns);

  // Whether a pattern covers `name` (compared in lower case). The empty name is never covered.
  bool Has(std::string_view name) const;
  // DomainMatcher.
  bool MatchDomain(std::string_view name) const override { return Has(name); }

  // Appends the binary form that ReadDomainSetBin reads.
  void WriteBin(std::string& out) const;

 private:
  friend Result<std::shared_ptr<const DomainSet>> ReadDomainSetBin(
      std::span<const std::uint8_t>& in);

  bool IsLeaf(std::size_t node) const {
    return node / 64 < leaves_.size() && (leaves_[node / 64] >> (node % 64) & 1);
  }
  bool Bit(std::size_t pos) const { return labelBitmap_[pos / 64] >> (pos % 64) & 1; }
  // Position of the k-th 1 bit of labelBitmap_, counting from 0; k must be below the total.
  std::size_t Select(std::uint32_t k) const;
  // Start of node n's edge list.
  std::size_t ListStart(std::size_t n) const { return n == 0 ? 0 : Select(n - 1) + 1; }
  // Position of the first 1 bit at or after `pos`; one exists for every list start.
  std::size_t ListEnd(std::size_t pos) const;
  void BuildIndex();
  // Whether the bitmaps form one tree whose edges point to later nodes, with a label per edge;
  // Has relies on it to stay inside the arrays.
  bool Consistent() const;

  std::vector<std::uint64_t> leaves_;
  std::vector<std::uint64_t> labelBitmap_;
  std::string labels_;
  std::vector<std::int32_t> ranks_;
  std::vector<std::int32_t> selects_;
};

// Reads the binary form (big-endian): version byte 1; leaves word count (signed 64-bit, > 0) and
// words; label-bitmap word count and words; label byte count and bytes. A form whose bitmaps do
// not describe a tree is refused. On success `in` is advanced past the form.
Result<std::shared_ptr<const DomainSet>> ReadDomainSetBin(std::span<const std::uint8_t>& in);

}  // namespace veyra::component::trie
