// Validation and splitting of domain patterns and queries, shared by the trie and the set.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::component::trie {

// Lower-cased labels in text order, or none when the text is no valid pattern: empty, ending in
// ".", starting or ending with white space, or with an empty label after the first. An empty
// first label (".example.com") is the dot wildcard.
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

namespace detail {

// ValidAndSplitDomain's test without the split, for queries: also refuses an empty first label.
bool ValidQuery(std::string_view domain);

// Holds a transformed copy of a query on the stack when it is short enough, else on the heap.
class QueryBuffer {
 public:
  // Room for `n` bytes.
  char* Reserve(std::size_t n) {
    if (n <= inline_.size()) return inline_.data();
    heap_.resize(n);
    return heap_.data();
  }

 private:
  std::array<char, 512> inline_;
  std::string heap_;
};

// The ASCII lower-case form of `s`, written into `buf`.
std::string_view Lower(std::string_view s, QueryBuffer& buf);
// `s` with its code points in reverse order (an invalid byte becomes U+FFFD), then
// lower-cased, written into `buf`.
std::string_view ReverseLower(std::string_view s, QueryBuffer& buf);

}  // namespace detail
}  // namespace veyra::component::trie
