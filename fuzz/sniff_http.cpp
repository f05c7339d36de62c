// HTTP request heads from clients: any bytes give a name or an error.
#include <cstdlib>

#include "engine/component/sniffer/http_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = std::as_bytes(std::span(data, size));
  auto r = veyra::component::sniffer::SniffHTTP(in);
  if (r && r->size() > size) std::abort();
  return 0;
}
