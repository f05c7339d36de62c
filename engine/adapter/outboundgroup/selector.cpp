/*
 * Implements the select and fallback groups and the settings copy shared with other group kinds.
 * Both groups store the chosen member as a name guarded by mu_ and look it up again in the current
 * member list on each use, so a choice can outlast a change of members. Select serves the chosen
 * name regardless of its health, while fallback gives it up once it is dead and takes the first
 * live member. Both end at the first member, so they need a non-empty list from GetMembers.
 */
#include "engine/adapter/outboundgroup/selector.h"

#include <chrono>

#include "engine/adapter/outboundgroup/option.h"
#include "engine/common/utils/ranges.h"

namespace veyra::adapter::outboundgroup {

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

// Gives the first member with that name, or null; with duplicate names the later ones cannot be
// reached this way.
ProxyPtr FindMember(const std::vector<ProxyPtr>& members, const std::string& name) {
  for (const auto& p : members)
    if (p->Name() == name) return p;
  return nullptr;
}

// Selector

Selector::Selector(GroupBaseSettings s, Filters f, const GroupCommonOption& option)
    : PickingGroup(std::move(s), std::move(f), option.DisableUDP, false, true),
      hidden_(option.Hidden),
      icon_(option.Icon) {}

// An unknown or unset name falls through to the first member but is not erased, so the choice
// takes effect again when a member of that name returns.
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
  // Checked before the lock is taken, so a rejected name leaves the earlier choice in place.
  if (!FindMember(*GetMembers(false), name)) co_return Unexpected(ErrProxyNotExist());
  std::lock_guard lock(mu_);
  selected_ = name;
  co_return Result<>{};
}

// Stores the name without a membership check, so it may be set before its member exists;
// selectedProxy serves the first member until then.
void Selector::ForceSet(const std::string& name) {
  std::lock_guard lock(mu_);
  selected_ = name;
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
  return MakeGroup<Selector>(option, constant::AdapterType::Selector, std::move(providers));
}

// Fallback

Fallback::Fallback(GroupBaseSettings s, Filters f, const GroupCommonOption& option)
    : PickingGroup(std::move(s), std::move(f), option.DisableUDP, true, true),
      testUrl_(option.URL),
      expectedStatus_(ExpectedStatusText(option.ExpectedStatus)),
      hidden_(option.Hidden),
      icon_(option.Icon) {}

// Tries the fixed member first, then the first live one in member order, then the first member
// even if dead. Calls with touch off can also clear a dead fixed choice, so Now and MarshalJSON
// may change state.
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
    // The lock ends with this block because the test below may suspend for up to 5 seconds, and
    // picks need mu_ meanwhile.
    std::lock_guard lock(mu_);
    selected_ = name;
  }
  // A member marked dead would be dropped at the next pick, so it is tested at once to refresh its
  // state. The test's result is ignored: Set succeeds either way, and a member still dead is given
  // up by findAliveProxy.
  if (!p->AliveForTestUrl(testUrl_)) {
    auto ranges = utils::NewUnsignedRanges<std::uint16_t>(expectedStatus_);
    auto [ctx, cancel] =
        context::WithTimeout(context::Context::Background(), std::chrono::seconds(5));
    (void)co_await p->URLTest(ctx, testUrl_, ranges ? *ranges : constant::ExpectedStatus{});
    cancel();
  }
  co_return Result<>{};
}

// Neither checks membership nor runs a test. An empty name removes the fixed choice and returns
// the group to picking the first live member.
void Fallback::ForceSet(const std::string& name) {
  std::lock_guard lock(mu_);
  selected_ = name;
}

Result<std::string> Fallback::MarshalJSON() const {
  auto j = BaseJSON();
  // "now" first: a fixed member found dead already shows as "" in "fixed".
  j["now"] = findAliveProxy(false)->Name();
  j["testUrl"] = testUrl_;
  j["expectedStatus"] = expectedStatus_;
  {
    // Taken only now, since findAliveProxy above locks mu_ itself.
    std::lock_guard lock(mu_);
    j["fixed"] = selected_;
  }
  j["hidden"] = hidden_;
  j["icon"] = icon_;
  return j.dump();
}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option,
                                              std::vector<ProviderPtr> providers) {
  return MakeGroup<Fallback>(option, constant::AdapterType::Fallback, std::move(providers));
}

}  // namespace veyra::adapter::outboundgroup
