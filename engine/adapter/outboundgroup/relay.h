// "relay": a connection goes to the first member's server, through it to the second's, and so
// on; the last member opens the connection to the destination. Member groups are followed to
// the outbound they currently use.
#pragma once

#include <utility>

#include "engine/adapter/outboundgroup/groupbase.h"

namespace veyra::adapter::outboundgroup {

struct GroupCommonOption;

class Relay final : public GroupBase {
 public:
  Relay(GroupBaseSettings s, const GroupCommonOption& option);

  // The hops in member order (direct and compatible ones left out) and the chain list: every
  // member with every group level between it and its outbound.
  std::pair<std::vector<ProxyPtr>, std::vector<ProxyPtr>> proxies(const constant::Metadata& m,
                                                                  bool touch) const;

  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  bool SupportUDP() const override;
  // The last hop's address; "" when there is no hop.
  std::string Addr() const override;
  Result<std::string> MarshalJSON() const override;

 private:
  bool hidden_;
  std::string icon_;
};

std::shared_ptr<Relay> NewRelay(const GroupCommonOption& option,
                                std::vector<ProviderPtr> providers);

}  // namespace veyra::adapter::outboundgroup
