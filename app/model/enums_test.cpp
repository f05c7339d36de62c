/*
 * Pins how enum values turn into text and back. ToString joins the enum name and the value name,
 * while FromWireText accepts only the exact wire text and otherwise returns an error that lists
 * the supported ones. Order codes and keys follow a different rule and fall back to a fixed value
 * instead of failing.
 */
#include "app/model/enums.h"

#include <gtest/gtest.h>

namespace veyra::app::model {
namespace {

TEST(Enums, TextFormIsEnumNameDotValueName) {
  EXPECT_EQ(ToString(Mode::rule), "Mode.rule");
  EXPECT_EQ(ToString(OrderType::new_), "OrderType.new_");
  // The trailing underscore is dropped here but kept for new_ above, so the printed name cannot be
  // derived from the enumerator by one rule.
  EXPECT_EQ(ToString(ChipType::delete_), "ChipType.delete");
  EXPECT_EQ(ToString(DnsMode::fakeIp), "DnsMode.fakeIp");
  EXPECT_EQ(EnumCount<ActionMethod>(), 37u);
  EXPECT_EQ(ValueName(ActionMethod::getCurrentProfileName), "getCurrentProfileName");
  EXPECT_EQ(EnumCount<DashboardWidget>(), 8u);
}

TEST(Enums, WireTextsAreExactAndOverriddenWhereGiven) {
  EXPECT_EQ(FromWireText<DnsMode>("fake-ip").value(), DnsMode::fakeIp);
  // Once a value has its own wire text, the enumerator's name no longer decodes.
  EXPECT_FALSE(FromWireText<DnsMode>("fakeIp"));
  EXPECT_EQ(WireText(ExternalControllerStatus::close), "");
  EXPECT_EQ(FromWireText<ExternalControllerStatus>("").value(), ExternalControllerStatus::close);
  EXPECT_EQ(FromWireText<ExternalControllerStatus>("127.0.0.1:9090").value(),
            ExternalControllerStatus::open);
  EXPECT_FALSE(FromWireText<GroupType>("selector"));
  EXPECT_EQ(FromWireText<GroupType>("Selector").value(), GroupType::Selector);
}

TEST(Enums, ErrorsListWireTextsInDeclarationOrder) {
  // The capital R alone makes this fail, since matching is case-sensitive.
  auto bad = FromWireText<Mode>("Rule");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "`Rule` is not one of the supported values: rule, global, direct");
  ASSERT_NE(bad.error().As<EnumDecodeError>(), nullptr);
  EXPECT_EQ(bad.error().As<EnumDecodeError>()->enumName, "Mode");

  EXPECT_EQ(FromWireText<DashboardWidget>("x").error().Message(),
            "`x` is not one of the supported values: networkSpeed, outboundMode, trafficUsage, "
            "networkDetection, tunButton, systemProxyButton, intranetIp, memoryInfo");
  EXPECT_EQ(MissingEnumValue("HotAction", kWireTexts<HotAction>).Message(),
            "A value must be provided. Supported values: start, view, mode, proxy, tun");
}

TEST(Enums, OrderDataFallsBackForUnknownCodes) {
  EXPECT_EQ(OrderStatusFromCode(3), OrderStatus::completed);
  // There is no error to check here: a caller cannot tell code 99 from a real pending.
  EXPECT_EQ(OrderStatusFromCode(99), OrderStatus::pending);
  EXPECT_EQ(OrderTypeFromCode(-1), OrderType::new_);
  EXPECT_EQ(OrderPeriodFromKey("half_year_price"), OrderPeriod::halfYear);
  EXPECT_EQ(OrderPeriodFromKey("weekly"), OrderPeriod::month);
  EXPECT_EQ(Info(OrderStatus::redeemed).text, "已折抵");
}

}  // namespace
}  // namespace veyra::app::model
