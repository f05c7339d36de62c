// Enumerations of the profile with their text forms, and the readers the field tables use.
// Every reader ignores case and fails with the enumeration's own text.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/errors/error.h"
#include "engine/common/structure/structure.h"
#include "engine/constant/types.h"
#include "engine/log/level.h"
#include "engine/tunnel/mode.h"

namespace veyra::config {

// The routing mode is the tunnel's own.
using tunnel::TunnelMode;

// Whether connections look up their process: stored as the lower-cased word.
enum class FindProcessMode : int { Always = 0, Strict = 1, Off = 2 };
std::string_view ToString(FindProcessMode m);
// Any case; "invalid find process mode" otherwise.
Result<FindProcessMode> ParseFindProcessMode(std::string_view s);

}  // namespace veyra::config

namespace veyra::structure {

#define VEYRA_CONFIG_ENUM_CODEC(Type, Name)               \
  template <>                                             \
  struct TextCodec<Type> {                                \
    static constexpr std::string_view kName = Name;       \
    static constexpr bool kPlainError = true;             \
    static Error Parse(std::string_view text, Type& out); \
    static std::string Format(const Type& v);             \
  };

VEYRA_CONFIG_ENUM_CODEC(tunnel::TunnelMode, "tunnel.TunnelMode")
VEYRA_CONFIG_ENUM_CODEC(config::FindProcessMode, "config.FindProcessMode")
VEYRA_CONFIG_ENUM_CODEC(log::LogLevel, "log.LogLevel")
VEYRA_CONFIG_ENUM_CODEC(constant::DNSMode, "constant.DNSMode")
VEYRA_CONFIG_ENUM_CODEC(constant::FilterMode, "constant.FilterMode")

#undef VEYRA_CONFIG_ENUM_CODEC

}  // namespace veyra::structure
