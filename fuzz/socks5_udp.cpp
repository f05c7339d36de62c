// SOCKS5 UDP datagram headers and host:port texts from outside: a decoded datagram encodes back
// to the same bytes.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "engine/transport/socks5/socks5.h"

using namespace veyra::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  if (auto dec = socks5::DecodeUDPPacket(in)) {
    (void)dec->Addr.String();
    auto enc = socks5::EncodeUDPPacket(dec->Addr, dec->Payload);
    if (!enc || !std::equal(enc->begin(), enc->end(), in.begin(), in.end())) std::abort();
  }
  auto a = socks5::ParseAddr(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!a.empty() && a.String().empty()) std::abort();
  return 0;
}
