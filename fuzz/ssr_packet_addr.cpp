// Reply datagrams of the "ssr" outbound: the leading source address is an IPv4 or IPv6
// endpoint held whole by the datagram, or "parse addr error".
#include <cstdlib>

#include "engine/adapter/outbound/ssr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = veyra::adapter::outbound::SplitSsrPacketAddr(
      std::span(reinterpret_cast<const std::byte*>(data), size));
  if (r) {
    if (r->first > size || (r->first != 7 && r->first != 19)) std::abort();
  } else if (r.error().Message() != "parse addr error") {
    std::abort();
  }
  return 0;
}
