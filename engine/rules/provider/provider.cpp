/*
 * Builds rule providers from configuration entries and matches traffic records against them.
 * ParseRuleProvider decodes an entry and makes either an InlineProvider, filled in its
 * constructor, or a RuleSetProvider whose fetcher gets bytes through a vehicle. Fetched bytes are
 * parsed into a new strategy, which onUpdate swaps in whole, so a match sees the old set or the
 * new one but not a half-filled one. RuleSet looks its provider up in the tunnel's table at every
 * call, so a replaced table takes effect without rebuilding the rule.
 */
#include "engine/rules/provider/provider.h"

#include <nlohmann/json.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/structure/structure.h"
#include "engine/common/utils/timefmt.h"
#include "engine/component/resource/vehicle.h"
#include "engine/constant/path.h"

namespace veyra::rules::provider {

// Raw values of one configuration entry, before behaviour, format and paths are checked. Interval
// is in seconds.
struct RuleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int Interval = 0;
  std::int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
};
VEYRA_RECORD(RuleProviderSchema, VEYRA_FIELD(Type, R"(provider:"type")"),
             VEYRA_FIELD(Behavior, R"(provider:"behavior")"),
             VEYRA_FIELD(Path, R"(provider:"path,omitempty")"),
             VEYRA_FIELD(URL, R"(provider:"url,omitempty")"),
             VEYRA_FIELD(Proxy, R"(provider:"proxy,omitempty")"),
             VEYRA_FIELD(Format, R"(provider:"format,omitempty")"),
             VEYRA_FIELD(Interval, R"(provider:"interval,omitempty")"),
             VEYRA_FIELD(SizeLimit, R"(provider:"size-limit,omitempty")"),
             VEYRA_FIELD(Payload, R"(provider:"payload,omitempty")"))

namespace {

// The strategy a content fills, built off the one in force.
Result<StrategyPtr> ParseContent(std::string_view bytes, RuleBehavior behavior,
                                 cp::RuleFormat format, const common::ParseRuleFunc& parse) {
  StrategyPtr s = NewStrategy(behavior, parse);
  // On failure the partly filled strategy is dropped with this scope, and the one in force is not
  // touched.
  if (auto r = RulesParse(bytes, *s, format); !r) return Unexpected(r.error());
  return s;
}

// Raw clock ticks, so the time fits a plain atomic; InlineProvider::UpdatedAt turns them back into
// a time point.
std::chrono::system_clock::rep Now() {
  return std::chrono::system_clock::now().time_since_epoch().count();
}

// Provider files must lie inside the home directory.
Result<std::string> SafePath(std::string_view path) {
  // The check must see the resolved form: "../x" only shows that it leaves the home directory once
  // it is resolved. The same resolved string is returned, so the path used is the path checked.
  std::string resolved = constant::Resolve(path);
  if (!constant::IsSafePath(resolved))
    return Unexpected(
        Errorf("%w: %s", Error::New("path is not subpath of home directory"), resolved));
  return resolved;
}

}  // namespace

// File and download providers

RuleSetProvider::RuleSetProvider(RuleBehavior behavior, cp::RuleFormat format, StrategyPtr empty)
    : behavior_(behavior), format_(format), strategy_(std::move(empty)) {}

// fetcher_ is attached after construction by NewRuleSetProvider, so it can still be null here. A
// destructor has no way to report the result of Close, hence the cast.
RuleSetProvider::~RuleSetProvider() {
  if (fetcher_) (void)fetcher_->Close();
}

// A loaded strategy reaches strategy_ through the onUpdate callback, so only success or the error
// is passed on here.
Task<Result<>> RuleSetProvider::Initial() {
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Unexpected(r.error());
  co_return Result<>{};
}

// Success does not mean the rules changed: unchanged content leaves the strategy in place and
// announces nothing. A failed parse also keeps the old strategy.
Task<Result<>> RuleSetProvider::Update() {
  auto r = co_await fetcher_->Update();
  if (!r) co_return Unexpected(r.error());
  co_return Result<>{};
}

// The count and the update time are read separately, so during an update they may belong to
// different contents.
nlohmann::ordered_json RuleSetProvider::MarshalJSON() const {
  return {{"behavior", cp::ToString(behavior_)},
          {"format", cp::ToString(format_)},
          {"name", Name()},
          {"ruleCount", Count()},
          {"type", cp::ToString(Type())},
          {"vehicleType", cp::ToString(VehicleType())},
          {"updatedAt", utils::FormatRFC3339Nano(fetcher_->UpdatedAt())}};
}

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior,
                                                    cp::RuleFormat format,
                                                    std::chrono::nanoseconds interval,
                                                    std::shared_ptr<cp::Vehicle> vehicle,
                                                    common::ParseRuleFunc parse) {
  // Gives the provider an empty but finished strategy, so Count and Match work before the first
  // load, with 0 rules and no match.
  StrategyPtr empty = NewStrategy(behavior, parse);
  empty->Reset();
  empty->FinishInsert();
  auto p = std::make_shared<RuleSetProvider>(behavior, format, std::move(empty));
  // The provider owns the fetcher and the fetcher holds the callback. A shared pointer in the
  // callback would close that ring, and the destructor that closes the fetcher would never run.
  std::weak_ptr<RuleSetProvider> weak = p;
  auto parser = [behavior, format, parse](std::string_view bytes) {
    return ParseContent(bytes, behavior, format, parse);
  };
  auto onUpdate = [weak](const StrategyPtr& s) {
    auto self = weak.lock();
    if (!self) return;
    // Stored before the announcement, so a listener that reads the provider finds the new rules.
    // Without a tunnel the swap still happens and only the announcement is left out.
    self->strategy_.Store(s);
    if (auto t = cp::GetTunnel()) t->RuleUpdateCallback().Emit(self);
  };
  // Created last because its callback needs a pointer to the finished provider.
  p->fetcher_ = component::resource::NewFetcher<StrategyPtr>(
      std::move(name), interval, std::move(vehicle), std::move(parser), std::move(onUpdate));
  return p;
}

// Inline providers

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior,
                               std::vector<std::string> payload, const common::ParseRuleFunc& parse)
    : name_(std::move(name)),
      behavior_(behavior),
      payload_(std::move(payload)),
      strategy_(NewStrategy(behavior, parse)),
      updateAt_(Now()) {
  // Insert must lie between Reset and FinishInsert. Empty items are passed over silently, and
  // items the strategy refuses stay in payload_, so the list can be longer than Count.
  strategy_->Reset();
  for (const auto& item : payload_)
    if (!item.empty()) strategy_->Insert(item);
  strategy_->FinishInsert();
}

// Nothing to load: the constructor has already filled the strategy.
Task<Result<>> InlineProvider::Initial() { co_return Result<>{}; }

Task<Result<>> InlineProvider::Update() {
  updateAt_.store(Now());
  co_return Result<>{};
}

nlohmann::ordered_json InlineProvider::MarshalJSON() const {
  nlohmann::ordered_json j = {{"behavior", cp::ToString(behavior_)},
                              {"format", ""},
                              {"name", name_},
                              {"ruleCount", Count()},
                              {"type", cp::ToString(Type())},
                              {"vehicleType", cp::ToString(VehicleType())},
                              {"updatedAt", utils::FormatRFC3339Nano(UpdatedAt())}};
  // Lists the items as configured, refused ones included; an empty list leaves the key out.
  if (!payload_.empty()) j["payload"] = payload_;
  return j;
}

// Configuration

Result<cp::RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                              const nlohmann::ordered_json& entry,
                                              const common::ParseRuleFunc& parse) {
  structure::Decoder d({.TagKey = "provider", .WeakTyping = true});
  RuleProviderSchema schema;
  if (auto r = d.Decode(entry, schema); !r) return Unexpected(r.error());
  auto behavior = cp::ParseBehavior(schema.Behavior);
  if (!behavior) return Unexpected(behavior.error());
  // Checked for inline entries too, although they do not use it, so an unknown format fails there
  // as well. An absent format gives YAML.
  auto format = cp::ParseRuleFormat(schema.Format);
  if (!format) return Unexpected(format.error());
  std::chrono::nanoseconds interval = std::chrono::seconds(schema.Interval);

  std::shared_ptr<cp::Vehicle> vehicle;
  // Types are compared exactly: "HTTP" is refused as unsupported.
  if (schema.Type == "file") {
    // A file provider's path is held to the home directory like a download's: a profile from
    // elsewhere must not read, or through a side update overwrite, any file it names.
    auto path = SafePath(schema.Path);
    if (!path) return Unexpected(path.error());
    vehicle = component::resource::NewFileVehicle(std::move(*path));
  } else if (schema.Type == "http") {
    std::string path;
    if (!schema.Path.empty()) {
      auto safe = SafePath(schema.Path);
      if (!safe) return Unexpected(safe.error());
      path = std::move(*safe);
    } else {
      // The name depends only on the address, so two providers with the same URL and no path of
      // their own share one local file.
      path = constant::GetPathByHash("rules", schema.URL);
    }
    vehicle =
        component::resource::NewHTTPVehicle(schema.URL, std::move(path), schema.Proxy, std::nullopt,
                                            std::chrono::seconds(20), schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // Returns early because an inline set has no vehicle, fetcher or interval.
    return cp::RuleProviderPtr(
        std::make_shared<InlineProvider>(name, *behavior, std::move(schema.Payload), parse));
  } else {
    return Unexpected(Errorf("unsupported vehicle type: %s", schema.Type));
  }
  return cp::RuleProviderPtr(
      NewRuleSetProvider(name, *behavior, *format, interval, std::move(vehicle), parse));
}

// The "RULE-SET" rule

cp::RuleProviderPtr RuleSet::Find() const {
  // Returns null without a tunnel, without a table or for an unknown name, and callers treat that
  // as no match. The returned pointer keeps the provider alive even if the table is replaced
  // during the call.
  auto t = cp::GetTunnel();
  if (!t) return nullptr;
  auto table = t->RuleProviders();
  if (!table) return nullptr;
  auto it = table->find(name_);
  return it == table->end() ? nullptr : it->second;
}

std::pair<bool, std::string> RuleSet::Match(constant::Metadata& m) const {
  auto p = Find();
  if (!p) return {};
  if (!isSrc_) return Hit(p->Match(m));
  // Swaps source and destination for the length of the match, so rules that test the destination
  // see the source. The destructor swaps back after the result is computed, on an exception too,
  // so the caller's record comes back unchanged.
  struct Swapped {
    constant::Metadata& m;
    explicit Swapped(constant::Metadata& md) : m(md) { m.SwapSrcDst(); }
    ~Swapped() { m.SwapSrcDst(); }
  } swapped(m);
  return Hit(p->Match(m));
}

bool RuleSet::ShouldResolveIP() const {
  // Decided before the lookup, so a no-resolve rule answers false whatever its provider holds.
  if (noResolveIP_) return false;
  auto p = Find();
  return p && p->ShouldResolveIP();
}

bool RuleSet::ShouldFindProcess() const {
  if (shouldFindProcess_) return true;
  auto p = Find();
  return p && p->ShouldFindProcess();
}

bool RuleSet::MatchDomain(std::string_view host) const {
  constant::Metadata m;
  m.Host = std::string(host);
  return Match(m).first;
}

// The record has no host, so only rules that can decide on an address alone can match.
bool RuleSet::MatchIp(const netip::Addr& ip) const {
  constant::Metadata m;
  m.DstIP = ip;
  return Match(m).first;
}

std::shared_ptr<RuleSet> NewRuleSet(std::string_view name, std::string_view adapter, bool isSrc,
                                    bool noResolveIP) {
  return std::make_shared<RuleSet>(std::string(name), std::string(adapter), isSrc, noResolveIP);
}

}  // namespace veyra::rules::provider
