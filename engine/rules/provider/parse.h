// The rule-set file formats: text, YAML (read line by line) and the compact zstd form "qrb".
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/rules/provider/strategy.h"

namespace veyra::rules::provider {

// Most bytes a compact file's decompressed header and body may take; past it the load fails.
inline constexpr std::size_t kMaxQrbBody = std::size_t{64} << 20;
// Largest zstd window (as a power of two) a compact file may ask for.
inline constexpr int kQrbWindowLogMax = 24;

// Resets `s` and fills it from `bytes` in `format`. Single bad rules are logged and skipped by
// the strategy; an error means the content as a whole is unusable.
Result<> RulesParse(std::string_view bytes, Strategy& s, constant::provider::RuleFormat format);

}  // namespace veyra::rules::provider
