// REJECT, REJECT-DROP and PASS: connections that carry nothing. REJECT ends them at once;
// REJECT-DROP holds the reader for a minute first, so a client does not retry at once.
#pragma once

#include <chrono>
#include <functional>

#include "engine/adapter/outbound/base.h"

namespace veyra::adapter::outbound {

struct RejectOption {
  std::string Name;
};
VEYRA_RECORD(RejectOption, VEYRA_FIELD(Name, R"(proxy:"name")"))

// How long a REJECT-DROP read holds its caller.
inline constexpr auto kDropWait = std::chrono::seconds(60);

// Waits the given time; the clock REJECT-DROP waits on, replaceable for tests.
using Sleeper = std::function<Task<void>(std::chrono::steady_clock::duration)>;
// A steady timer on the current executor.
Task<void> SteadySleep(std::chrono::steady_clock::duration d);

class Reject : public Base {
 public:
  Reject(BaseParams p, bool drop, Sleeper sleep)
      : Base(std::move(p)), drop_(drop), sleep_(std::move(sleep)) {}

  // Never fail.
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;

 private:
  bool drop_;
  Sleeper sleep_;
};

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop(Sleeper sleep = SteadySleep);
std::shared_ptr<Reject> NewPass();

}  // namespace veyra::adapter::outbound
