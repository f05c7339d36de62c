// Datagrams from clients, judged as QUIC Initials: the header, the lengths and the sample are
// read from hostile bytes before anything is decrypted.
#include "engine/component/sniffer/quic_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)veyra::component::sniffer::SniffQUIC(std::as_bytes(std::span(data, size)));
  return 0;
}
