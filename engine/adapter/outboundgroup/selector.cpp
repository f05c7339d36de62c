#include "engine/adapter/outboundgroup/selector.h"

#include <chrono>

#include "engine/adapter/outboundgroup/option.h"
#include "engine/common/utils/ranges.h"

namespace veyra::adapter::outboundgroup {

namespace {

std::string TrimmedStatus(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "*";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

const Error& ErrProxyNotExist() {
  static const Error e = Error::New("proxy not exist");
  return e;
}

GroupBaseSettings SettingsOf(const GroupCommonOption& option, constant::AdapterType type,
                             std::vector<ProviderPtr> providers) {
  GroupBaseSettings s;
  s.Name = option.Name;
  s.Type = type;
  s.Interface = option.Interface;
  s.RoutingMark = option.RoutingMark;
  s.Filter = option.Filter;
  s.ExcludeFilter = option.ExcludeFilter;
  s.ExcludeType = option.ExcludeType;
  s.TestTimeout = option.TestTimeout;
  s.MaxFailedTimes = option.MaxFailedTimes;
  s.Providers = std::move(providers);
  s.Now = option.Now;
  return s;
}

ProxyPtr FindMember(const std::vector<ProxyPtr>& members, const std::string& name) {
  for (const auto& p : members)
    if (p->Name() == name) return p;
  return nullptr;
}

// Selector

Selector::Selector(GroupBaseSettings s, Filters f, const GroupCommonOption& option)
    : GroupBase(std::move(s), std::move(f)),
      disableUDP_(option.DisableUDP),
      hidden_(option.Hidden),
      icon_(option.Icon) {}

ProxyPtr Selector::selectedProxy(bool touch) const {
  Members members = GetMembers(touch);
  {
    std::lock_guard lock(mu_);
    for (const auto& p : *members)
      if (p->Name() == selected_) return p;
  }
  return members->front();
}

std::string Selector::Now() { return selectedProxy(false)->Name(); }

Task<Result<>> Selector::Set(const std::string& name) {
  if (!FindMember(*GetMembers(false), name)) co_return Unexpected(ErrProxyNotExist());
  std::lock_guard lock(mu_);
  selected_ = name;
  co_return Result<>{};
}

void Selector::ForceSet(const std::string& name) {
  std::lock_guard lock(mu_);
  selected_ = name;
}

Task<Result<ConnPtr>> Selector::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                            const DialOptions& opts) {
  co_return co_await dialMember(selectedProxy(true), ctx, m, opts, false);
}

Task<Result<PacketConnPtr>> Selector::ListenPacketContext(const context::Context& ctx,
                                                          const MetadataPtr& m,
                                                          const DialOptions& opts) {
  co_return co_await listenMember(selectedProxy(true), ctx, m, opts);
}

bool Selector::SupportUDP() const { return !disableUDP_ && selectedProxy(false)->SupportUDP(); }

bool Selector::IsL3Protocol(const constant::Metadata& m) const {
  return selectedProxy(false)->IsL3Protocol(m);
}

std::shared_ptr<constant::Proxy> Selector::Unwrap(const constant::Metadata&, bool touch) {
  return selectedProxy(touch);
}

Result<std::string> Selector::MarshalJSON() const {
  auto j = BaseJSON();
  j["now"] = selectedProxy(false)->Name();
  j["hidden"] = hidden_;
  j["icon"] = icon_;
  return j.dump();
}

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option,
                                              std::vector<ProviderPtr> providers) {
  auto f = CompileFilters(option.Filter, option.ExcludeFilter, option.ExcludeType);
  if (!f) return Unexpected(f.error());
  return std::make_shared<Selector>(
      SettingsOf(option, constant::AdapterType::Selector, std::move(providers)), std::move(*f),
      option);
}

// Fallback

Fallback::Fallback(GroupBaseSettings s, Filters f, const GroupCommonOption& option)
    : GroupBase(std::move(s), std::move(f)),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      expectedStatus_(TrimmedStatus(option.ExpectedStatus)),
      hidden_(option.Hidden),
      icon_(option.Icon) {}

ProxyPtr Fallback::findAliveProxy(bool touch) const {
  Members members = GetMembers(touch);
  {
    std::lock_guard lock(mu_);
    if (!selected_.empty()) {
      if (ProxyPtr p = FindMember(*members, selected_)) {
        if (p->AliveForTestUrl(testUrl_)) return p;
        // The fixed member is dead: the choice is dropped for good.
        selected_.clear();
      } else {
        // No member bears the fixed name (yet): the first member serves, the name stays.
        return members->front();
      }
    }
  }
  for (const auto& p : *members)
    if (p->AliveForTestUrl(testUrl_)) return p;
  return members->front();
}

std::string Fallback::Now() { return findAliveProxy(false)->Name(); }

Task<Result<>> Fallback::Set(const std::string& name) {
  ProxyPtr p = FindMember(*GetMembers(false), name);
  if (!p) co_return Unexpected(ErrProxyNotExist());
  {
    std::lock_guard lock(mu_);
    selected_ = name;
  }
  if (!p->AliveForTestUrl(testUrl_)) {
    auto ranges = utils::NewUnsignedRanges<std::uint16_t>(expectedStatus_);
    auto [ctx, cancel] =
        context::WithTimeout(context::Context::Background(), std::chrono::seconds(5));
    (void)co_await p->URLTest(ctx, testUrl_, ranges ? *ranges : constant::ExpectedStatus{});
    cancel();
  }
  co_return Result<>{};
}

void Fallback::ForceSet(const std::string& name) {
  std::lock_guard lock(mu_);
  selected_ = name;
}

Task<Result<ConnPtr>> Fallback::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                            const DialOptions& opts) {
  co_return co_await dialMember(findAliveProxy(true), ctx, m, opts, true);
}

Task<Result<PacketConnPtr>> Fallback::ListenPacketContext(const context::Context& ctx,
                                                          const MetadataPtr& m,
                                                          const DialOptions& opts) {
  co_return co_await listenMember(findAliveProxy(true), ctx, m, opts);
}

bool Fallback::SupportUDP() const { return !disableUDP_ && findAliveProxy(false)->SupportUDP(); }

bool Fallback::IsL3Protocol(const constant::Metadata& m) const {
  return findAliveProxy(false)->IsL3Protocol(m);
}

std::shared_ptr<constant::Proxy> Fallback::Unwrap(const constant::Metadata&, bool touch) {
  return findAliveProxy(touch);
}

Result<std::string> Fallback::MarshalJSON() const {
  auto j = BaseJSON();
  // "now" first: a fixed member found dead already shows as "" in "fixed".
  j["now"] = findAliveProxy(false)->Name();
  j["testUrl"] = testUrl_;
  j["expectedStatus"] = expectedStatus_;
  {
    std::lock_guard lock(mu_);
    j["fixed"] = selected_;
  }
  j["hidden"] = hidden_;
  j["icon"] = icon_;
  return j.dump();
}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option,
                                              std::vector<ProviderPtr> providers) {
  auto f = CompileFilters(option.Filter, option.ExcludeFilter, option.ExcludeType);
  if (!f) return Unexpected(f.error());
  return std::make_shared<Fallback>(
      SettingsOf(option, constant::AdapterType::Fallback, std::move(providers)), std::move(*f),
      option);
}

}  // namespace veyra::adapter::outboundgroup
