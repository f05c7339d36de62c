// Request paths for the masquerade's file server: a cleaned path never climbs out of the root
// (no ".." segment, no leading "/", no NUL) whatever the encoding tricks.
#include <cstdlib>
#include <string>

#include "engine/transport/hysteria2/masquerade.h"

using namespace veyra::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = CleanFilePath(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  if (!p->empty() && p->front() == '/') std::abort();
  if (p->find('\0') != std::string::npos) std::abort();
  std::size_t i = 0;
  while (i <= p->size()) {
    auto j = p->find('/', i);
    if (j == std::string::npos) j = p->size();
    if (p->compare(i, j - i, "..") == 0 && j - i == 2) std::abort();
    if (j == i && !p->empty()) std::abort();  // empty segments were dropped
    i = j + 1;
  }
  return 0;
}
