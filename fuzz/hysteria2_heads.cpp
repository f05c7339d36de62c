// Hysteria2 proxy-stream heads and the stream peek from a hostile peer: whatever parses must
// encode back to a head that parses to the same value, and a head never claims more bytes than
// it was given.
#include <cstdlib>

#include "engine/transport/hysteria2/protocol.h"

using namespace veyra::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  const auto kind = PeekStream(in);
  if (auto r = ParseTCPRequest(in); r && *r) {
    if ((*r)->Size > size || kind != StreamKind::Proxy) std::abort();
    auto again = ParseTCPRequest(*WriteTCPRequest((*r)->Value, 0));
    if (!again || !*again || (*again)->Value.Addr != (*r)->Value.Addr) std::abort();
  }
  if (auto r = ParseTCPResponse(in); r && *r) {
    if ((*r)->Size > size) std::abort();
    auto again = ParseTCPResponse(*WriteTCPResponse((*r)->Value, 3));
    if (!again || !*again || (*again)->Value.Message != (*r)->Value.Message ||
        (*again)->Value.OK != (*r)->Value.OK)
      std::abort();
  }
  return 0;
}
