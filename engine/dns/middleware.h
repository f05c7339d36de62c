// The handler chain that answers queries from outside the resolver (the DNS server, the DNS
// outbound, the TUN's hijack): hosts, then fake IP, then the address-to-name mapping, then the
// resolver.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "engine/common/dnsmsg/msg.h"
#include "engine/component/resolver/resolver.h"
#include "engine/context/dns_context.h"
#include "engine/dns/enhancer.h"
#include "engine/dns/resolver.h"

namespace veyra::dns {

// Answers one query. The context and the query outlive the call (callers await at once).
using handler =
    std::function<Task<Result<dnsmsg::Msg>>(context::DNSContext& ctx, const dnsmsg::Msg& r)>;
using middleware = std::function<handler(handler next)>;

// The middlewares wrap `h` from the last to the first, so the first in the list runs first.
handler compose(const std::vector<middleware>& middlewares, handler h);

// The chain over the resolver's hosts table (when it has one), the enhancer's pool and mapping
// (by its mode) and the resolver.
handler NewHandler(std::shared_ptr<Resolver> resolver, std::shared_ptr<ResolverEnhancer> mapper);

// "at least one question is required" for a query without question; otherwise `h` with a new
// query context. `wire` is the query as received, when the caller has it.
Task<Result<dnsmsg::Msg>> handlerWithContext(context::Context ctx, const handler& h,
                                             const dnsmsg::Msg& r,
                                             std::vector<std::uint8_t> wire = {});

// The chain as the engine-wide local server.
class LocalServer final : public component::resolver::LocalServer {
 public:
  explicit LocalServer(handler h) : handler_(std::move(h)) {}
  Task<Result<dnsmsg::Msg>> ServeMsg(context::Context ctx, dnsmsg::Msg m) override;

 private:
  handler handler_;
};

}  // namespace veyra::dns
