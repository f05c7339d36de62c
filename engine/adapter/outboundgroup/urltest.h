// "url-test": every connection leaves through the member with the lowest delay for the group's
// test address; the current member stays until another is better by more than the tolerance.
// The choice is made at most once per 10 s; a fixed member is served while it is alive.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/adapter/outboundgroup/selector.h"
#include "engine/common/singledo/singledo.h"

namespace veyra::adapter::outboundgroup {

class URLTestGroup;
using urlTestOption = std::function<void(URLTestGroup&)>;
urlTestOption urlTestWithTolerance(std::uint16_t tolerance);
// From the raw "tolerance" key: an integer only, its low 16 bits; any other value adds nothing.
std::vector<urlTestOption> parseURLTestOption(const nlohmann::ordered_json& group);

class URLTestGroup final : public PickingGroup, public SelectAble {
 public:
  URLTestGroup(GroupBaseSettings s, Filters f, const GroupCommonOption& option);

  std::string Now() override;
  Task<Result<>> Set(const std::string& name) override;
  void ForceSet(const std::string& name) override;

  Result<std::string> MarshalJSON() const override;
  // Every member is tested with the group's own address, whatever `url` is.
  Task<Result<std::map<std::string, std::uint16_t>>> URLTest(
      const context::Context& ctx, const std::string& url,
      const constant::ExpectedStatus& expected) override;

  std::uint16_t Tolerance() const { return tolerance_; }
  const std::string& TestURL() const { return testUrl_; }

 private:
  friend urlTestOption urlTestWithTolerance(std::uint16_t tolerance);
  ProxyPtr pick(const constant::Metadata&, bool touch) const override { return fast(touch); }
  ProxyPtr fast(bool touch) const;

  mutable std::mutex mu_;  // guards selected_ and fastNode_
  std::string selected_;
  std::string testUrl_;
  std::string expectedStatus_;
  std::uint16_t tolerance_ = 0;
  bool hidden_;
  std::string icon_;
  mutable ProxyPtr fastNode_;
  std::unique_ptr<singledo::Single<ProxyPtr>> fastSingle_;
};

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option,
                                                 std::vector<ProviderPtr> providers,
                                                 const std::vector<urlTestOption>& options = {});

}  // namespace veyra::adapter::outboundgroup
