// "select": every connection leaves through the member the user chose; "fallback": through the
// first member alive for the group's test address, or the one the user fixed while it is alive.
#pragma once

#include <mutex>
#include <string>

#include "engine/adapter/outboundgroup/groupbase.h"

namespace veyra::adapter::outboundgroup {

struct GroupCommonOption;

// The groups whose member can be chosen. Set is a task: a fallback group tests the member it is
// given before it returns.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  virtual void ForceSet(const std::string& name) = 0;
  virtual Task<Result<>> Set(const std::string& name) = 0;
  virtual std::string Now() = 0;
};

const Error& ErrProxyNotExist();  // "proxy not exist"

class Selector final : public PickingGroup, public SelectAble {
 public:
  Selector(GroupBaseSettings s, Filters f, const GroupCommonOption& option);

  std::string Now() override;
  Task<Result<>> Set(const std::string& name) override;
  void ForceSet(const std::string& name) override;

  Result<std::string> MarshalJSON() const override;

 private:
  ProxyPtr pick(const constant::Metadata&, bool touch) const override {
    return selectedProxy(touch);
  }
  ProxyPtr selectedProxy(bool touch) const;

  mutable std::mutex mu_;
  std::string selected_ = "COMPATIBLE";
  bool hidden_;
  std::string icon_;
};

class Fallback final : public PickingGroup, public SelectAble {
 public:
  Fallback(GroupBaseSettings s, Filters f, const GroupCommonOption& option);

  std::string Now() override;
  // A member that is not alive is tested at once (up to 5 s); its outcome is not looked at.
  Task<Result<>> Set(const std::string& name) override;
  void ForceSet(const std::string& name) override;

  Result<std::string> MarshalJSON() const override;

  const std::string& TestURL() const { return testUrl_; }

 private:
  ProxyPtr pick(const constant::Metadata&, bool touch) const override {
    return findAliveProxy(touch);
  }
  ProxyPtr findAliveProxy(bool touch) const;

  std::string testUrl_;
  mutable std::mutex mu_;
  mutable std::string selected_;
  std::string expectedStatus_;
  bool hidden_;
  std::string icon_;
};

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option,
                                              std::vector<ProviderPtr> providers);
Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option,
                                              std::vector<ProviderPtr> providers);

// The member of `members` named `name`, or null.
ProxyPtr FindMember(const std::vector<ProxyPtr>& members, const std::string& name);

}  // namespace veyra::adapter::outboundgroup
