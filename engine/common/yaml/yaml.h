// YAML text to the generic configuration tree and back. libyaml reads; a text it refuses (tabs
// as separators, which profiles in the wild hold) is read again by yaml-cpp, which also writes.
//
// Plain scalars are typed by the YAML 1.2 core schema: null ("", "~", null), booleans
// (true/True/TRUE, false/...), integers (decimal, 0x hex, 0o octal), floats (incl. .inf, .nan).
// Quoted and block scalars, and plain scalars of any other form ("yes", "010" is decimal 10),
// stay texts. Integers that fit int64 are signed, larger ones unsigned.
//
// Reading is bounded: input size, nesting depth and the number of values produced (an alias
// counts as a full copy of its anchor) are limited, so hostile input fails with an error
// instead of exhausting the stack or memory.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"

namespace veyra::yaml {

struct Limits {
  std::size_t MaxBytes = std::size_t{64} << 20;
  int MaxDepth = 256;
  std::size_t MaxNodes = std::size_t{1} << 22;
  // Plain scalars stay texts as written ("1e3" stays "1e3", "true" stays "true"); only the null
  // forms still read as null. Quoted and block scalars are unaffected.
  bool KeepText = false;
};

// The first document of `text`; an empty stream or document is null. Map keys are the keys'
// texts; merge keys ("<<") are applied; duplicate keys are an error.
Result<nlohmann::ordered_json> Parse(std::string_view text, const Limits& limits = Limits());

// YAML text that Parse reads back to `value` (texts that would read as another type are
// quoted). Fails only for trees nested deeper than `maxDepth`.
Result<std::string> Write(const nlohmann::ordered_json& value, int maxDepth = 256);

// The core-schema value of one plain scalar.
nlohmann::ordered_json ResolvePlain(std::string_view scalar);

}  // namespace veyra::yaml
