// Checksum texts of a release: a digest found for the package name is 64 lower-case hex digits
// that the text holds (in any case) on a line naming the package.
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/component/updater/core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = veyra::component::updater::checksumFor(text, "ravlin-linux-amd64-1.11.0.gz");
  if (!got) return 0;
  if (got->size() != 64) std::abort();
  for (char c : *got)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find(*got) == std::string::npos) std::abort();
  if (text.find("ravlin-linux-amd64-1.11.0.gz") == std::string_view::npos) std::abort();
  return 0;
}
