// Decrypted Initial payloads: random datagrams never pass the AEAD, so the input is sealed into
// a valid client Initial first and the frame walk and CRYPTO reassembly see it as plaintext.
#include "engine/component/sniffer/quic_sniffer.h"
#include "engine/component/sniffer/test_builders.h"

using namespace veyra::component::sniffer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1400) return 0;
  // The first byte picks the version and the connection ID length.
  std::uint32_t version = data[0] & 1 ? 0xff00001d : 1;
  testutil::Buf dcid(data[0] >> 1, 0x42);
  testutil::Buf payload(data + 1, data + size);
  auto pkt = testutil::SealInitial(version, dcid, 0, payload);
  (void)SniffQUIC(std::as_bytes(std::span(pkt)));
  return 0;
}
