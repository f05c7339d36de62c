// TLS records from clients: a name, an error, or a request for exactly the announced record.
#include <cstdlib>

#include "engine/component/sniffer/tls_sniffer.h"

using namespace veyra::component::sniffer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = std::as_bytes(std::span(data, size));
  auto r = SniffTLS(in);
  if (r && r->size() > size) std::abort();
  if (!r) {
    if (const auto* need = r.error().As<NeedAtLeastData>()) {
      if (need->length <= size || need->length != 5 + (std::size_t{data[3]} << 8 | data[4]))
        std::abort();
    }
  }
  (void)ReadClientHello(in);
  return 0;
}
