// Single-pattern string matchers of site lists: full, keyword (substring), domain and regular
// expression. Byte-exact, immutable, shared by every task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"

namespace veyra::component::geodata::strmatcher {

enum class Type : std::uint8_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  // Whether the text matches the pattern.
  virtual bool Match(std::string_view text) const = 0;
  // The kind and the pattern, such as "domain:example.com".
  virtual std::string String() const = 0;
};

// The matcher of a type; a regular expression (RE2 syntax, unanchored) that does not compile
// gives the compiler's error.
Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern);

}  // namespace veyra::component::geodata::strmatcher
