/*
 * Implements the mieru outbound, which carries TCP streams through a mieru client. NewMieru
 * validates the options, turns them into a client config, stores it and returns an adapter whose
 * client is not yet started. The first dial starts it: ensureClientIsRunning takes the async lock,
 * adds a dialer to the stored config and calls Start. Later dials find it running and go straight
 * to opening a stream.
 */
#include "engine/adapter/outbound/mieru.h"

#include <map>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/proxydialer/proxydialer.h"

namespace veyra::adapter::outbound {

namespace dialer = component::dialer;
namespace mieru = transport::mieru;

namespace {

// Maps the accepted spellings to levels, in exact case. Validation and config building share this
// table, so a name that passes the first is found by the second. It is built on first use, and the
// language makes that initialization thread-safe.
const std::map<std::string, mieru::MultiplexingLevel>& Levels() {
  static const std::map<std::string, mieru::MultiplexingLevel> m = {
      {"MULTIPLEXING_DEFAULT", mieru::MultiplexingLevel::MULTIPLEXING_DEFAULT},
      {"MULTIPLEXING_OFF", mieru::MultiplexingLevel::MULTIPLEXING_OFF},
      {"MULTIPLEXING_LOW", mieru::MultiplexingLevel::MULTIPLEXING_LOW},
      {"MULTIPLEXING_MIDDLE", mieru::MultiplexingLevel::MULTIPLEXING_MIDDLE},
      {"MULTIPLEXING_HIGH", mieru::MultiplexingLevel::MULTIPLEXING_HIGH},
  };
  return m;
}

}  // namespace

Result<std::pair<int, int>> beginAndEndPortFromPortRange(const std::string& text) {
  return mieru::ParsePortRange(text);
}

// Stops at the first problem, so the order of the checks decides which message is returned.
// Exactly one of port and port-range must be given.
Result<void> validateMieruOption(const MieruOption& o) {
  auto fail = [](const char* s) { return Unexpected(Error::New(s)); };
  if (o.Name.empty()) return fail("name is empty");
  if (o.Server.empty()) return fail("server is empty");
  if (o.Port == 0 && o.PortRange.empty()) return fail("either port or port-range must be set");
  if (o.Port != 0 && !o.PortRange.empty())
    return fail("port and port-range cannot be set at the same time");
  // Zero already means unset, so this catches negative values and those above 65535.
  if (o.Port != 0 && (o.Port < 1 || o.Port > 65535))
    return fail("port must be between 1 and 65535");
  if (!o.PortRange.empty()) {
    auto r = beginAndEndPortFromPortRange(o.PortRange);
    if (!r) return fail("invalid port-range format");
    // Both ends are bounded before they are compared: 2000 and 1000 each pass the bounds and are
    // then refused for their order. A single-port range with equal ends is accepted.
    if (r->first < 1 || r->first > 65535) return fail("begin port must be between 1 and 65535");
    if (r->second < 1 || r->second > 65535) return fail("end port must be between 1 and 65535");
    if (r->second < r->first) return fail("begin port must be less than or equal to end port");
  }
  if (o.Transport != "TCP") return fail("transport must be TCP");
  if (o.UserName.empty()) return fail("username is empty");
  if (o.Password.empty()) return fail("password is empty");
  // An empty level is allowed and means that none is configured; only a non-empty unknown name is
  // an error.
  if (!o.Multiplexing.empty() && !Levels().contains(o.Multiplexing))
    return Unexpected(Errorf("invalid multiplexing level: %s", o.Multiplexing));
  return {};
}

// Validates first, and the rest relies on it: no field is checked again here.
Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& o) {
  if (auto r = validateMieruOption(o); !r)
    return Unexpected(Errorf("failed to validate mieru option: %w", r.error()));
  mieru::ClientConfig c;
  c.profileName = o.Name;
  c.user.name = o.UserName;
  c.user.password = o.Password;
  mieru::ServerEndpoint ep;
  if (netip::Addr::Parse(o.Server)) {
    ep.ipAddress = o.Server;
  } else {
    ep.domainName = o.Server;
  }
  mieru::PortBinding b;
  // Validation has ensured that one form is set and the other is not, so port 0 implies a
  // non-empty range.
  if (o.Port != 0) {
    b.port = std::int32_t(o.Port);
  } else {
    b.portRange = o.PortRange;
  }
  b.protocol = mieru::TransportProtocol::TCP;
  ep.portBindings.push_back(std::move(b));
  c.servers.push_back(std::move(ep));
  // An empty level isn't in the table, so the lookup misses and c.multiplexing stays unset.
  if (auto it = Levels().find(o.Multiplexing); it != Levels().end())
    c.multiplexing = mieru::MultiplexingConfig{.level = it->second};
  return c;
}

// A host name wins over the destination IP, which is then left out. The IP goes in as 4 or 16 raw
// bytes; with neither set, the result holds just the port.
mieru::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& m) {
  mieru::NetAddrSpec s;
  s.port = m.DstPort;
  if (!m.Host.empty()) {
    s.fqdn = m.Host;
  } else if (m.DstIP.IsValid()) {
    if (m.DstIP.Is4()) {
      const auto a = m.DstIP.As4();
      s.ip.assign(a.begin(), a.end());
    } else {
      const auto a = m.DstIP.As16();
      s.ip.assign(a.begin(), a.end());
    }
  }
  return s;
}

Mieru::Mieru(BaseParams p, MieruOption option, std::unique_ptr<mieru::Client> client)
    : Base(std::move(p)),
      option_(std::move(option)),
      client_(std::move(client)),
      mu_(runtime::DefaultExecutor()) {}

Mieru::~Mieru() {
  // Nothing else holds the adapter any more, so the lock is free.
  if (client_->IsRunning()) client_->Stop();
}

// Starts the client on demand. The lock is held until Start finishes, so of several simultaneous
// first dials one does the work and the others wait, then see it running. If it is still not
// running after a failure, the next dial tries again.
Task<Result<void>> Mieru::ensureClientIsRunning(const context::Context& ctx,
                                                const DialOptions& opts) {
  // An async mutex is needed because it stays held across the await on Start. When Lock fails the
  // guard below doesn't exist yet, so nothing is unlocked that was not taken.
  if (!co_await mu_.Lock()) co_return Unexpected(ErrCanceled());
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{mu_};
  if (client_->IsRunning()) co_return Result<void>{};
  // The dialer comes from the options of the dial that starts the client; while the client runs,
  // the early return above means later options are not applied to it. With a dialer-proxy named,
  // this dialer becomes the base of the proxy one.
  std::shared_ptr<constant::Dialer> d =
      std::make_shared<dialer::Dialer>(dialer::NewDialer(GetDialOptions(opts)));
  if (!option_.DialerProxy.empty()) {
    auto pd = component::proxydialer::NewByName(option_.DialerProxy, d);
    if (!pd) co_return Unexpected(pd.error());
    d = std::move(*pd);
  }
  // Loads the config stored at construction, adds the dialer and stores it back, so the profile
  // and servers are kept. This has to happen before Start.
  auto cfg = client_->Load();
  if (!cfg) co_return Unexpected(cfg.error());
  cfg->dialer = std::move(d);
  if (auto r = client_->Store(std::move(*cfg)); !r) co_return Unexpected(r.error());
  if (auto r = co_await client_->Start(ctx); !r)
    co_return Unexpected(Errorf("failed to start mieru client: %w", r.error()));
  co_return Result<void>{};
}

Task<Result<ConnPtr>> Mieru::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                         const DialOptions& opts) {
  if (auto r = co_await ensureClientIsRunning(ctx, opts); !r) co_return Unexpected(r.error());
  // Kept in a variable because the error message needs the target as well as the dial.
  const auto target = metadataToMieruNetAddrSpec(*m);
  auto s = co_await client_->DialContext(ctx, target);
  if (!s) co_return Unexpected(Errorf("dial to %s failed: %w", target.String(), s.error()));
  co_return NewConn(std::move(*s), *this);
}

constant::ProxyInfo Mieru::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Reports configuration errors here, while connection errors wait for the first dial.
Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  auto cfg = buildMieruClientConfig(option);
  if (!cfg) return Unexpected(Errorf("failed to build mieru client config: %w", cfg.error()));
  auto client = std::make_unique<mieru::Client>();
  if (auto r = client->Store(std::move(*cfg)); !r)
    return Unexpected(Errorf("failed to store mieru client config: %w", r.error()));
  int port = option.Port;
  // The result can be dereferenced unchecked because building the config has already validated
  // this range. For "2000-2010" the displayed address uses port 2000, while the client config
  // keeps the whole range.
  if (port == 0) port = beginAndEndPortFromPortRange(option.PortRange)->first;
  BaseParams p;
  p.Name = option.Name;
  p.Addr = netip::JoinHostPort(option.Server, std::to_string(port));
  p.Type = constant::AdapterType::Mieru;
  p.UDP = false;
  p.Interface = option.Interface;
  p.RoutingMark = option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(option.IPVersion);
  return std::make_shared<Mieru>(std::move(p), option, std::move(client));
}

}  // namespace veyra::adapter::outbound
