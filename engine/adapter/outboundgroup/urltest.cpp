/*
 * Answers every request for the current member through fast(), which first tries the fixed member
 * and otherwise compares delays inside a Single built with a 10 s window. selected_ and fastNode_
 * are shared state under mu_; that mutex is not recursive and fast() locks it, so fast() must be
 * entered without holding it. Options read from the raw configuration are applied to a new group
 * before it is handed out.
 */
#include "engine/adapter/outboundgroup/urltest.h"

#include "engine/adapter/outboundgroup/option.h"

namespace veyra::adapter::outboundgroup {

urlTestOption urlTestWithTolerance(std::uint16_t tolerance) {
  return [tolerance](URLTestGroup& u) { u.tolerance_ = tolerance; };
}

std::vector<urlTestOption> parseURLTestOption(const nlohmann::ordered_json& group) {
  std::vector<urlTestOption> out;
  if (!group.is_object()) return out;
  auto it = group.find("tolerance");
  if (it == group.end()) return out;
  if (it->is_number_integer()) {
    auto v = it->is_number_unsigned() ? it->get<std::uint64_t>()
                                      : static_cast<std::uint64_t>(it->get<std::int64_t>());
    // The mask wraps rather than clamps: 65586 becomes 50, and -1, first turned into an unsigned
    // 64-bit value, becomes 65535.
    out.push_back(urlTestWithTolerance(static_cast<std::uint16_t>(v & 0xFFFF)));
  }
  return out;
}

URLTestGroup::URLTestGroup(GroupBaseSettings s, Filters f, const GroupCommonOption& option)
    : PickingGroup(std::move(s), std::move(f), option.DisableUDP, true, true),
      testUrl_(option.URL),
      expectedStatus_(ExpectedStatusText(option.ExpectedStatus)),
      hidden_(option.Hidden),
      icon_(option.Icon),
      fastSingle_(std::make_unique<singledo::Single<ProxyPtr>>(std::chrono::seconds(10),
                                                               [this] { return ClockNow(); })) {}

ProxyPtr URLTestGroup::fast(bool touch) const {
  Members members = GetMembers(touch);
  {
    std::lock_guard lock(mu_);
    // Empty means nothing is fixed. A fixed member that has left the list or is not alive falls
    // through to the delay comparison but stays in selected_, so it is served again once it is
    // alive.
    if (!selected_.empty()) {
      for (const auto& p : *members) {
        if (p->Name() == selected_ && p->AliveForTestUrl(testUrl_)) {
          fastNode_ = p;
          return p;
        }
      }
    }
  }
  auto r = fastSingle_->Do([&]() -> Result<ProxyPtr> {
    // front() needs a non-empty list. The first member starts as the best without an alive check,
    // so there is a result even when no member is alive; on a tie the earlier member stays.
    const ProxyPtr* best = &members->front();
    std::uint16_t bestDelay = (*best)->LastDelayForTestUrl(testUrl_);
    for (std::size_t i = 1; i < members->size(); ++i) {
      const ProxyPtr& p = (*members)[i];
      if (!p->AliveForTestUrl(testUrl_)) continue;
      std::uint16_t d = p->LastDelayForTestUrl(testUrl_);
      if (d < bestDelay) {
        best = &p;
        bestDelay = d;
      }
    }
    std::lock_guard lock(mu_);
    bool replace = !fastNode_;
    if (!replace) {
      const ProxyPtr* current = nullptr;
      for (const auto& p : *members)
        if (p->Name() == fastNode_->Name()) {
          current = &p;
          break;
        }
      // With tolerance 50 and a best delay of 100, a current member at 150 stays and one at 151 is
      // replaced. The sum is taken in 32 bits, so 65535 plus a tolerance does not wrap.
      replace = current == nullptr || !fastNode_->AliveForTestUrl(testUrl_) ||
                std::uint32_t(fastNode_->LastDelayForTestUrl(testUrl_)) >
                    std::uint32_t(bestDelay) + tolerance_;
    }
    if (replace) fastNode_ = *best;
    return fastNode_;
  });
  return r.Val;
}

std::string URLTestGroup::Now() { return fast(false)->Name(); }

Task<Result<>> URLTestGroup::Set(const std::string& name) {
  if (!FindMember(*GetMembers(false), name)) co_return Unexpected(ErrProxyNotExist());
  {
    std::lock_guard lock(mu_);
    selected_ = name;
  }
  // The returned member is dropped; the call is made so that fastNode_ moves to the new choice if
  // that one is alive.
  fast(false);
  co_return Result<>{};
}

void URLTestGroup::ForceSet(const std::string& name) {
  std::lock_guard lock(mu_);
  selected_ = name;
}

Task<Result<std::map<std::string, std::uint16_t>>> URLTestGroup::URLTest(
    const context::Context& ctx, const std::string&, const constant::ExpectedStatus& expected) {
  co_return co_await GroupBase::URLTest(ctx, testUrl_, expected);
}

Result<std::string> URLTestGroup::MarshalJSON() const {
  auto j = BaseJSON();
  j["now"] = fast(false)->Name();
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

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option,
                                                 std::vector<ProviderPtr> providers,
                                                 const std::vector<urlTestOption>& options) {
  auto g = MakeGroup<URLTestGroup>(option, constant::AdapterType::URLTest, std::move(providers));
  if (g)
    for (const auto& o : options) o(**g);
  return g;
}

}  // namespace veyra::adapter::outboundgroup
