/*
 * Builds proxy providers from configuration entries and serves their lists. ParseProxyProvider
 * decodes an entry, makes a health check and a parser, and picks a fetched provider (file or http)
 * or an inline one by type. A fetched provider keeps its state in a shared record: the fetcher's
 * callback replaces the list there, hands it to the health check and raises the version. Callbacks
 * hold that record weakly and coroutines hold it strongly, so a provider can be destroyed while
 * work is still in flight. An inline provider's list is fixed when it is made.
 */
#include "engine/adapter/provider/provider.h"

#include <algorithm>

#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/structure/structure.h"
#include "engine/common/yaml/yaml.h"
#include "engine/component/profile/cachefile/cache_file.h"
#include "engine/component/resource/vehicle.h"
#include "engine/constant/path.h"
#include "engine/tunnel/statistic/manager.h"

// A name rewrite's pattern is compiled while the entry is decoded.
namespace veyra::structure {
// Lets the decoder fill a Regex field straight from configuration text, so a bad rewrite pattern
// is refused while the entry is decoded and not at the first load. A default Error means success,
// and out is left alone on failure.
template <>
struct TextCodec<rules::common::Regex> {
  static constexpr std::string_view kName = "regexp.Regexp";
  static Error Parse(std::string_view text, rules::common::Regex& out) {
    auto re = rules::common::Regex::CompileCaseSensitive(text);
    if (!re) return re.error();
    out = std::move(*re);
    return {};
  }
};
}  // namespace veyra::structure

namespace veyra::adapter::provider {

namespace cp = constant::provider;

// These records tie each field to its configuration key through the "provider" tag, the same key
// the decoder in ParseProxyProvider is made with.
VEYRA_RECORD(OverrideProxyNameSchema, VEYRA_FIELD(Pattern, R"(provider:"pattern,omitempty")"),
             VEYRA_FIELD(Target, R"(provider:"target,omitempty")"))

VEYRA_RECORD(OverrideSchema, VEYRA_FIELD(TFO, R"(provider:"tfo,omitempty")"),
             VEYRA_FIELD(MPTcp, R"(provider:"mptcp,omitempty")"),
             VEYRA_FIELD(UDP, R"(provider:"udp,omitempty")"),
             VEYRA_FIELD(UDPOverTCP, R"(provider:"udp-over-tcp,omitempty")"),
             VEYRA_FIELD(Up, R"(provider:"up,omitempty")"),
             VEYRA_FIELD(Down, R"(provider:"down,omitempty")"),
             VEYRA_FIELD(DialerProxy, R"(provider:"dialer-proxy,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(provider:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Interface, R"(provider:"interface-name,omitempty")"),
             VEYRA_FIELD(RoutingMark, R"(provider:"routing-mark,omitempty")"),
             VEYRA_FIELD(IPVersion, R"(provider:"ip-version,omitempty")"),
             VEYRA_FIELD(AdditionalPrefix, R"(provider:"additional-prefix,omitempty")"),
             VEYRA_FIELD(AdditionalSuffix, R"(provider:"additional-suffix,omitempty")"),
             VEYRA_FIELD(ProxyName, R"(provider:"proxy-name,omitempty")"))

namespace {

// Enable governs only the provider's own interval. When it is off the interval is 0, yet a group
// that registers an address with a non-zero interval still starts the timer.
struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  int Interval = 0;
  // In milliseconds; 0 or a negative value ends up as the health check's default of 5000.
  int TestTimeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
};

// One shape for all three types; Type decides what is read. Path serves file and http, the URL,
// Proxy, SizeLimit and Header fields serve http, Payload serves inline, and Interval is used by
// the two fetched types. The filters, the override and the health check apply to all of them.
struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  // In seconds.
  int Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  std::int64_t SizeLimit = 0;
  std::vector<nlohmann::ordered_json> Payload;
  healthCheckSchema HealthCheck;
  OverrideSchema Override;
  std::optional<component::http::Header> Header;
};

VEYRA_RECORD(healthCheckSchema, VEYRA_FIELD(Enable, R"(provider:"enable,omitempty")"),
             VEYRA_FIELD(URL, R"(provider:"url,omitempty")"),
             VEYRA_FIELD(Interval, R"(provider:"interval,omitempty")"),
             VEYRA_FIELD(TestTimeout, R"(provider:"timeout,omitempty")"),
             VEYRA_FIELD(Lazy, R"(provider:"lazy,omitempty")"),
             VEYRA_FIELD(ExpectedStatus, R"(provider:"expected-status,omitempty")"))

VEYRA_RECORD(proxyProviderSchema, VEYRA_FIELD(Type, R"(provider:"type")"),
             VEYRA_FIELD(Path, R"(provider:"path,omitempty")"),
             VEYRA_FIELD(URL, R"(provider:"url,omitempty")"),
             VEYRA_FIELD(Proxy, R"(provider:"proxy,omitempty")"),
             VEYRA_FIELD(Interval, R"(provider:"interval,omitempty")"),
             VEYRA_FIELD(Filter, R"(provider:"filter,omitempty")"),
             VEYRA_FIELD(ExcludeFilter, R"(provider:"exclude-filter,omitempty")"),
             VEYRA_FIELD(ExcludeType, R"(provider:"exclude-type,omitempty")"),
             VEYRA_FIELD(DialerProxy, R"(provider:"dialer-proxy,omitempty")"),
             VEYRA_FIELD(SizeLimit, R"(provider:"size-limit,omitempty")"),
             VEYRA_FIELD(Payload, R"(provider:"payload,omitempty")"),
             VEYRA_FIELD(HealthCheck, R"(provider:"health-check,omitempty")"),
             VEYRA_FIELD(Override, R"(provider:"override,omitempty")"),
             VEYRA_FIELD(Header, R"(provider:"header,omitempty")"))

}  // namespace

namespace detail {

// The set provider's record. The list and the usage record are replaced whole; the version is
// raised after the list, so a reader seeing a new version sees the new list.
struct proxySetProvider {
  std::string name;
  // Starts as an empty list and not as null, so readers can dereference it before the first load.
  std::atomic<std::shared_ptr<const ProxyList>> proxies{std::make_shared<const ProxyList>()};
  std::shared_ptr<HealthCheck> healthCheck;
  std::atomic<std::uint32_t> version{0};
  std::shared_ptr<cp::Vehicle> vehicle;
  std::shared_ptr<ProxyFetcher> fetcher;
  // Null until a response header or the cache supplies the text, so readers must test it.
  std::atomic<std::shared_ptr<const SubscriptionInfo>> subscriptionInfo;

  // Parses into a new record and swaps the pointer, so a reader holding the old record keeps a
  // consistent one.
  void SetInfo(std::string_view text) {
    subscriptionInfo.store(std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(text)));
  }
};

}  // namespace detail

namespace {

using component::profile::cachefile::Cache;

// The pointer is a parameter, so the coroutine frame owns it until the check ends. check() needs
// that, as it does not keep its own object alive.
constant::Task<void> RunCheck(std::shared_ptr<HealthCheck> hc) { co_await hc->check(); }

// Connections whose chain names the provider; closed outside the manager's walk, as closing
// takes the connection out of the table.
void CloseConnectionsOf(const std::string& name) {
  // Holding the tracker pointers keeps the connections valid between the walk and the closing.
  std::vector<tunnel::statistic::TrackerPtr> found;
  tunnel::statistic::DefaultManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
    const auto& chain = t->Chains();
    if (std::find(chain.begin(), chain.end(), name) != chain.end()) found.push_back(t);
    return true;
  });
  for (const auto& t : found) t->Close();
}

// A provider file must lie inside the home directory.
Result<std::string> SafePath(std::string_view path) {
  // The path is resolved before it is tested, so a relative path or one with parent steps is
  // judged by where it really leads. The resolved form is returned and is also the one shown in
  // the error.
  std::string resolved = constant::Resolve(path);
  if (!constant::IsSafePath(resolved))
    return Unexpected(
        Errorf("%w: %s", Error::New("path is not subpath of home directory"), resolved));
  return resolved;
}

}  // namespace

// Set provider

ProxySetProvider::ProxySetProvider(std::shared_ptr<detail::proxySetProvider> p)
    : p_(std::move(p)) {}

ProxySetProvider::~ProxySetProvider() {
  // Closing is explicit because the record can outlive the provider: a running Initial or Update
  // holds its own reference, and without this the timer and the fetcher would carry on until that
  // ended.
  p_->healthCheck->Close();
  (void)p_->fetcher->Close();
}

constant::Task<Result<>> ProxySetProvider::Initial() {
  // A copy of the pointer in the coroutine frame; the provider may be destroyed while the fetch is
  // suspended, and p_ would go with it.
  auto p = p_;
  auto r = co_await p->fetcher->Initial();
  if (!r) co_return Unexpected(r.error());
  // Text saved under this name by an earlier http response is used even when this load brought no
  // header. A load that did bring one has already stored it in the cache, so the same text is read
  // back.
  if (auto text = Cache()->GetSubscriptionInfo(p->name); !text.empty()) p->SetInfo(text);
  // Done only after the first successful load; a later Update leaves open connections as they are.
  CloseConnectionsOf(p->name);
  co_return Result<>{};
}

// Reports only success or failure. The list itself is replaced in the callback given to the
// fetcher, not here.
constant::Task<Result<>> ProxySetProvider::Update() {
  auto p = p_;
  auto r = co_await p->fetcher->Update();
  if (!r) co_return Unexpected(r.error());
  co_return Result<>{};
}

std::string ProxySetProvider::Name() const { return p_->fetcher->Name(); }
cp::VehicleType ProxySetProvider::VehicleType() const { return p_->fetcher->VehicleType(); }
int ProxySetProvider::Count() const { return static_cast<int>(p_->proxies.load()->size()); }

constant::Task<void> ProxySetProvider::HealthCheck() {
  // Held locally so that the health check survives the wait even if the provider does not.
  auto hc = p_->healthCheck;
  co_await hc->check();
}

std::string ProxySetProvider::HealthCheckURL() const { return p_->healthCheck->URL(); }
// Returns a copy of the vector, so a later update does not change what the caller holds.
std::vector<constant::ProxyPtr> ProxySetProvider::Proxies() const { return *p_->proxies.load(); }

void ProxySetProvider::RegisterHealthCheckTask(const std::string& url,
                                               const utils::IntRanges<std::uint16_t>& expected,
                                               const std::string& filter, unsigned interval) {
  p_->healthCheck->registerHealthCheckTask(url, expected, filter, interval);
}

void ProxySetProvider::Touch() { p_->healthCheck->touch(); }
std::uint32_t ProxySetProvider::Version() const { return p_->version.load(); }

Result<std::string> ProxySetProvider::MarshalJSON() const {
  std::optional<SubscriptionInfo> info;
  // Copied out of the shared record; with no information known the optional stays empty.
  if (auto i = p_->subscriptionInfo.load()) info = *i;
  return ProviderJSON(Name(), VehicleType(), *p_->proxies.load(), *p_->healthCheck,
                      p_->fetcher->UpdatedAt(), info);
}

// The reference points into the shared record and is valid only while the provider lives; copy the
// pointer to keep it longer.
const std::shared_ptr<ProxyFetcher>& ProxySetProvider::Fetcher() const { return p_->fetcher; }
const std::shared_ptr<cp::Vehicle>& ProxySetProvider::Vehicle() const { return p_->vehicle; }

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  if (auto i = p_->subscriptionInfo.load()) return *i;
  return std::nullopt;
}

const std::shared_ptr<HealthCheck>& ProxySetProvider::GetHealthCheck() const {
  return p_->healthCheck;
}

// Wires a record, its health check and its fetcher together without loading anything; the list
// stays empty until Initial runs.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name,
                                                              std::chrono::nanoseconds interval,
                                                              ProxiesParser parser,
                                                              std::shared_ptr<cp::Vehicle> vehicle,
                                                              std::shared_ptr<HealthCheck> hc) {
  // The timer may start before there is a list, because a check of an empty list returns at once.
  if (hc->Interval().count() != 0) hc->StartProcess();
  auto p = std::make_shared<detail::proxySetProvider>();
  p->name = name;
  p->healthCheck = std::move(hc);
  p->vehicle = vehicle;
  // The record owns the fetcher and the fetcher owns the callbacks, so a strong pointer in them
  // would form a cycle and the record would never be freed.
  std::weak_ptr<detail::proxySetProvider> weak = p;
  // Only http responses carry the usage header, so other vehicles get no hook.
  if (auto* http = dynamic_cast<component::resource::HTTPVehicle*>(vehicle.get())) {
    http->SetInRead([weak](const component::http::Response& resp) {
      auto self = weak.lock();
      if (!self) return;
      std::string text = resp.Get("subscription-userinfo");
      // A response without the header leaves the last known information in place.
      if (text.empty()) return;
      Cache()->SetSubscriptionInfo(self->name, text);
      self->SetInfo(text);
    });
  }
  auto onUpdate = [weak](const ProxyList& list) {
    auto self = weak.lock();
    if (!self) return;
    self->proxies.store(std::make_shared<const ProxyList>(list));
    // Set before the check is spawned, so that check tests the new proxies and not the previous
    // ones.
    self->healthCheck->SetProxies(list);
    // An interval of 0 means that no periodic checks are wanted, so a new list is not tested
    // either. Otherwise the check runs in a task of its own and the update does not wait for it.
    if (self->healthCheck->Interval().count() != 0)
      runtime::SpawnStrand(RunCheck(self->healthCheck), "provider health check");
    // Kept as the last step, so whoever sees the new number also finds the new list in place.
    self->version.fetch_add(1);
  };
  // The name and the vehicle are moved away here, which is why the record took its copies of both
  // earlier.
  p->fetcher = component::resource::NewFetcher<ProxyList>(
      std::move(name), interval, std::move(vehicle), std::move(parser), std::move(onUpdate));
  return std::make_shared<ProxySetProvider>(std::move(p));
}

// Inline provider

InlineProvider::InlineProvider(std::string name, ProxyList proxies,
                               std::shared_ptr<provider::HealthCheck> hc)
    : name_(std::move(name)),
      proxies_(std::move(proxies)),
      hc_(std::move(hc)),
      updateAt_(std::chrono::system_clock::now()) {}

// The timer loop holds the health check only weakly, but others may still own it, so it is closed
// and not merely released.
InlineProvider::~InlineProvider() { hc_->Close(); }

// Nothing to load: NewInlineProvider has already parsed the list before the object exists.
constant::Task<Result<>> InlineProvider::Initial() { co_return Result<>{}; }

// The payload cannot change, so an update only moves the time that MarshalJSON reports.
constant::Task<Result<>> InlineProvider::Update() {
  updateAt_.store(std::chrono::system_clock::now());
  co_return Result<>{};
}

constant::Task<void> InlineProvider::HealthCheck() {
  auto hc = hc_;
  co_await hc->check();
}

void InlineProvider::RegisterHealthCheckTask(const std::string& url,
                                             const utils::IntRanges<std::uint16_t>& expected,
                                             const std::string& filter, unsigned interval) {
  hc_->registerHealthCheckTask(url, expected, filter, interval);
}

Result<std::string> InlineProvider::MarshalJSON() const {
  // Inline entries have no subscription header, hence the empty last argument.
  return ProviderJSON(name_, VehicleType(), proxies_, *hc_, updateAt_.load(), std::nullopt);
}

// Wraps the payload in a document with a "proxies" list and writes it out as YAML, so inline
// entries go through the same parser as fetched ones, with the same filters, overrides and errors.
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(
    std::string name, const std::vector<nlohmann::ordered_json>& payload,
    const ProxiesParser& parser, std::shared_ptr<HealthCheck> hc) {
  nlohmann::ordered_json doc;
  doc["proxies"] = nlohmann::ordered_json::array();
  for (const auto& m : payload) doc["proxies"].push_back(m);
  auto text = yaml::Write(doc);
  if (!text) return Unexpected(text.error());
  auto list = parser(*text);
  if (!list) return Unexpected(list.error());
  hc->SetProxies(*list);
  // Reached only after parsing has succeeded, so a refused payload starts no timer. The list is
  // set first, so the first tick already has proxies to test.
  if (hc->Interval().count() != 0) hc->StartProcess();
  return std::make_shared<InlineProvider>(std::move(name), std::move(*list), std::move(hc));
}

// The entry parser

Result<cp::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                const nlohmann::ordered_json& mapping) {
  // Static, so it is built on the first call and reused for every provider entry.
  static const structure::Decoder decoder({.TagKey = "provider", .WeakTyping = true});
  proxyProviderSchema schema;
  schema.HealthCheck.Lazy = true;
  if (auto r = decoder.Decode(mapping, schema); !r) return Unexpected(r.error());

  auto expected = utils::NewUnsignedRanges<std::uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected) return Unexpected(expected.error());
  // Disabled gives 0, enabled without a value gives 300 s, and enabled with 60 gives 60.
  int checkInterval = 0;
  if (schema.HealthCheck.Enable)
    checkInterval = schema.HealthCheck.Interval == 0 ? 300 : schema.HealthCheck.Interval;
  // Starts with an empty list, filled by the fetcher's callback or by NewInlineProvider. Negative
  // numbers are raised to 0 before the cast, as -1 would otherwise turn into 4294967295. An http
  // or file provider starts the timer later, so the error returns below leave none running.
  auto hc = std::make_shared<HealthCheck>(
      ProxyList{}, schema.HealthCheck.URL,
      static_cast<std::uint32_t>(std::max(schema.HealthCheck.TestTimeout, 0)),
      static_cast<std::uint32_t>(std::max(checkInterval, 0)), schema.HealthCheck.Lazy,
      std::move(*expected));

  // Made before the type is looked at, so a bad filter is reported for every type.
  auto parser = NewProxiesParser(schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                 schema.DialerProxy, std::move(schema.Override));
  if (!parser) return Unexpected(parser.error());

  auto interval = std::chrono::seconds(schema.Interval);
  if (schema.Type == "file") {
    // A file provider has no fallback location, so its path is always resolved and checked.
    auto path = SafePath(schema.Path);
    if (!path) return Unexpected(path.error());
    auto p =
        NewProxySetProvider(name, interval, std::move(*parser),
                            component::resource::NewFileVehicle(std::move(*path)), std::move(hc));
    if (!p) return Unexpected(p.error());
    return *p;
  }
  if (schema.Type == "http") {
    // The default location is derived from the URL, so providers with different URLs do not need a
    // path of their own. A configured path replaces it, but only if it lies inside the home
    // directory.
    std::string path = constant::GetPathByHash("proxies", schema.URL);
    if (!schema.Path.empty()) {
      auto safe = SafePath(schema.Path);
      if (!safe) return Unexpected(safe.error());
      path = std::move(*safe);
    }
    auto vehicle = component::resource::NewHTTPVehicle(schema.URL, std::move(path), schema.Proxy,
                                                       std::move(schema.Header),
                                                       std::chrono::seconds(20), schema.SizeLimit);
    auto p =
        NewProxySetProvider(name, interval, std::move(*parser), std::move(vehicle), std::move(hc));
    if (!p) return Unexpected(p.error());
    return *p;
  }
  if (schema.Type == "inline") {
    // The parser is used once during this call and not stored, so it is passed by reference and
    // not moved.
    auto p = NewInlineProvider(name, schema.Payload, *parser, std::move(hc));
    if (!p) return Unexpected(p.error());
    return *p;
  }
  return Unexpected(Errorf("%w: %s", Error::New("unsupport vehicle type"), schema.Type));
}

}  // namespace veyra::adapter::provider
