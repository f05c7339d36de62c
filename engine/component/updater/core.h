// The engine self-update's settings, process-wide; tests point them at a local server and a
// copied binary.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veyra::component::updater {

struct CoreOptions {
  // The release-download location: "<endpoint>/releases/latest/download/version.txt" and so on.
  std::string endpoint;
  // The running engine's version; it also picks the release channel.
  std::string version;
  // Puts the new file over the old one (rename(2) unless replaced).
  std::function<int(const char* from, const char* to)> rename;
};
CoreOptions& CoreSettings();

inline constexpr std::int64_t kMaxPackageSize = 32LL * 1024 * 1024;
inline constexpr std::int64_t kMaxVersionSize = 64 * 1024;
// The most bytes a package may unpack to.
inline constexpr std::uint64_t kMaxUnpackedSize = 256ULL * 1024 * 1024;

// The SHA-256 (64 lower-case hex digits) that a checksum text in the form of sha256sum gives
// for `fileName` ("<hex>  <name>" or "<hex> *<name>", one per line; the name may carry a
// folder), or nothing.
std::optional<std::string> checksumFor(std::string_view text, std::string_view fileName);

// "ravlin-linux-<arch>" of the machine this build runs on.
std::string executableName();

}  // namespace veyra::component::updater
