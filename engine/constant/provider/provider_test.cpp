/*
 * Checks the enum text forms, the two parsers and the process-wide tunnel pointer, using
 * out-of-range values and near-miss words beside valid ones. A stub tunnel is enough, since only
 * the pointer's identity is compared.
 */
#include "engine/constant/provider/provider.h"

#include <gtest/gtest.h>

namespace veyra::constant::provider {
namespace {

TEST(ProviderEnums, TextForms) {
  EXPECT_EQ(ToString(ProviderType::Proxy), "Proxy");
  EXPECT_EQ(ToString(ProviderType::Rule), "Rule");
  EXPECT_EQ(ToString(VehicleType::Inline), "Inline");
  // 9 lies past the last name and the -1 below lies before the first, so both ends of the range
  // check are exercised.
  EXPECT_EQ(ToString(static_cast<VehicleType>(9)), "Unknown");
  EXPECT_EQ(ToString(static_cast<ProviderType>(-1)), "Unknown");
  EXPECT_EQ(ToString(RuleBehavior::IPCIDR), "IPCIDR");
  EXPECT_EQ(ToString(RuleFormat::QrbRule), "QrbRule");
  EXPECT_EQ(Byte(RuleBehavior::Classical), 2);
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(7)), 255);
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(-1)), 255);
}

TEST(ProviderEnums, Parsers) {
  EXPECT_EQ(ParseBehavior("ipcidr").value(), RuleBehavior::IPCIDR);
  EXPECT_EQ(ParseBehavior("classical").value(), RuleBehavior::Classical);
  // Matching is exact, without case folding or trimming, and an empty behaviour is an error,
  // whereas an empty format means YAML.
  for (const char* bad : {"Domain", " domain", "", "ip-cidr"}) {
    auto r = ParseBehavior(bad);
    // ASSERT ends the test here, so error() is not called on a successful result.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("unsupported behavior type: ") + bad);
  }
  EXPECT_EQ(ParseRuleFormat("").value(), RuleFormat::YamlRule);
  EXPECT_EQ(ParseRuleFormat("yaml").value(), RuleFormat::YamlRule);
  EXPECT_EQ(ParseRuleFormat("text").value(), RuleFormat::TextRule);
  EXPECT_EQ(ParseRuleFormat("qrb").value(), RuleFormat::QrbRule);
  auto r = ParseRuleFormat("QRB");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported format type: QRB");
}

class FakeTunnel : public Tunnel {
 public:
  std::map<std::string, ProxyProviderPtr> Providers() const override { return {}; }
  std::shared_ptr<const std::map<std::string, RuleProviderPtr>> RuleProviders() const override {
    return std::make_shared<const std::map<std::string, RuleProviderPtr>>();
  }
  utils::Callback<RuleProviderPtr>& RuleUpdateCallback() override { return cb_; }

 private:
  // A member, because the callback is handed out by reference and must outlive the call.
  utils::Callback<RuleProviderPtr> cb_;
};

TEST(ProviderTunnel, ProcessWideView) {
  auto t = std::make_shared<FakeTunnel>();
  SetTunnel(t);
  EXPECT_EQ(GetTunnel(), t);
  // Also drops the global reference to the fake, leaving nothing behind for later tests.
  SetTunnel(nullptr);
  EXPECT_EQ(GetTunnel(), nullptr);
}

}  // namespace
}  // namespace veyra::constant::provider
