// Any datagram as a DHCPv4 message; one that decodes must encode and decode to the same options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/component/dhcp/dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using veyra::component::dhcp::Message;
  auto m = Message::Decode(std::span(data, size));
  if (!m) return 0;
  (void)m->DNSServers();
  (void)m->Type();
  auto again = Message::Decode(m->Encode());
  if (!again || again->Options != m->Options || again->Xid != m->Xid) std::abort();
  return 0;
}
