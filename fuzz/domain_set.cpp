// Binary domain sets from rule-set files: any input is refused or read; a read set writes back
// the bytes it was read from, and lookups of names taken from the rest of the input stay safe.
#include "engine/component/trie/domain_set.h"

#include <cstdlib>
#include <string_view>

using namespace veyra::component::trie;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto set = ReadDomainSetBin(in);
  if (!set) return 0;
  std::size_t used = size - in.size();
  std::string out;
  (*set)->WriteBin(out);
  if (std::string_view(out) != std::string_view(reinterpret_cast<const char*>(data), used))
    std::abort();
  std::string_view rest(reinterpret_cast<const char*>(in.data()), in.size());
  for (const char* n : {"example.com", "a.b.c", "*", "+", ".", "x"}) (void)(*set)->Has(n);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    (void)(*set)->Has(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return 0;
}
