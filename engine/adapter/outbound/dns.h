// The "dns" outbound: hands every connection to the engine's own DNS, so rules can send DNS
// traffic (for example hijacked from the TUN device) into the resolver.
#pragma once

#include "engine/adapter/outbound/base.h"

namespace veyra::adapter::outbound {

struct DnsOption : BasicOption {
  std::string Name;
};
VEYRA_RECORD(DnsOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"))

class Dns : public Base {
 public:
  explicit Dns(BaseParams p) : Base(std::move(p)) {}

  // A stream of length-prefixed DNS messages; never fails.
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  // Each datagram written is a query; its answer is read back from the address it went to.
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

// The packet connection behind ListenPacketContext, unwrapped (for tests of its own contract).
PacketConnPtr NewDnsPacketConn();

}  // namespace veyra::adapter::outbound
