// DIRECT and COMPATIBLE: straight to the destination, refusing connections that loop back.
#pragma once

#include "engine/adapter/outbound/base.h"
#include "engine/component/loopback/detector.h"

namespace veyra::adapter::outbound {

struct DirectOption : BasicOption {
  std::string Name;
};
VEYRA_RECORD(DirectOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"))

class Direct : public Base {
 public:
  Direct(BaseParams p, component::loopback::Detector d) : Base(std::move(p)), loopBack_(d) {}

  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  // A host name is resolved with the direct resolver and the address written into `m`.
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  component::loopback::Detector loopBack_;
};

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);
std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();

}  // namespace veyra::adapter::outbound
