// Transport parameters as a peer sends them in its TLS extension, from either side; what
// parses must encode and parse again to the same bytes.
#include <cstdlib>

#include "engine/common/quic/transport_params.h"

using namespace veyra::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool fromServer = data[0] & 1;
  auto p = DecodeTransportParameters(ByteView(data + 1, size - 1), fromServer);
  if (!p) return 0;
  const Bytes wire = EncodeTransportParameters(*p);
  auto again = DecodeTransportParameters(wire, true);
  if (!again || EncodeTransportParameters(*again) != wire) std::abort();
  return 0;
}
