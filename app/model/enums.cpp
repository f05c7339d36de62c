/*
 * Builds the errors for failed enum reads and holds the data behind the order enums. Each Info
 * switch is the single source for its enum, and the reverse lookups search it value by value, so a
 * code or key is written in one place only. Input that matches nothing yields the enum's first
 * value, not an error.
 */
#include "app/model/enums.h"

namespace veyra::app::model {
namespace {

// The separator goes before every item but the first, so one item gets no comma and an empty list
// gives "".
std::string JoinTexts(std::span<const std::string_view> texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += texts[i];
  }
  return out;
}

}  // namespace

// The payload copies both texts, so the error does not depend on the caller's buffers.
Error UnsupportedEnumValue(std::string_view enumName, std::string_view text,
                           std::span<const std::string_view> wireTexts) {
  std::string msg = "`";
  msg += text;
  msg += "` is not one of the supported values: ";
  msg += JoinTexts(wireTexts);
  return Error::WithPayload(std::move(msg),
                            EnumDecodeError{std::string(enumName), std::string(text)});
}

// The empty value in the payload marks that no text was given.
Error MissingEnumValue(std::string_view enumName, std::span<const std::string_view> wireTexts) {
  return Error::WithPayload("A value must be provided. Supported values: " + JoinTexts(wireTexts),
                            EnumDecodeError{std::string(enumName), {}});
}

OrderStatusInfo Info(OrderStatus v) {
  switch (v) {
    case OrderStatus::pending:
      return {0, "待支付", 0xFFFF9800};
    case OrderStatus::paid:
      return {1, "已支付", 0xFF2196F3};
    case OrderStatus::cancelled:
      return {2, "已取消", 0xFF9E9E9E};
    case OrderStatus::completed:
      return {3, "已完成", 0xFF4CAF50};
    case OrderStatus::redeemed:
      return {4, "已折抵", 0xFF9C27B0};
  }
  // Reached only by a value outside the enumerators, which a cast can produce; it repeats the
  // pending row.
  return {0, "待支付", 0xFFFF9800};
}

// Code 3 gives completed, while 9 or -1 gives pending.
OrderStatus OrderStatusFromCode(std::int64_t code) {
  for (OrderStatus v : EnumValues<OrderStatus>())
    if (Info(v).code == code) return v;
  return OrderStatus::pending;
}

// These codes start at 1, one above the enum position, so a code must not be cast to the enum
// directly.
OrderTypeInfo Info(OrderType v) {
  switch (v) {
    case OrderType::new_:
      return {1, "新购"};
    case OrderType::renewal:
      return {2, "续费"};
    case OrderType::upgrade:
      return {3, "升级"};
    case OrderType::reset:
      return {4, "重置"};
  }
  return {1, "新购"};
}

OrderType OrderTypeFromCode(std::int64_t code) {
  for (OrderType v : EnumValues<OrderType>())
    if (Info(v).code == code) return v;
  return OrderType::new_;
}

OrderPeriodInfo Info(OrderPeriod v) {
  switch (v) {
    case OrderPeriod::month:
      return {"month_price", "月付"};
    case OrderPeriod::quarter:
      return {"quarter_price", "季付"};
    case OrderPeriod::halfYear:
      return {"half_year_price", "半年付"};
    case OrderPeriod::year:
      return {"year_price", "年付"};
    case OrderPeriod::twoYear:
      return {"two_year_price", "两年付"};
    case OrderPeriod::threeYear:
      return {"three_year_price", "三年付"};
    case OrderPeriod::oneTime:
      return {"onetime_price", "一次性"};
  }
  return {"month_price", "月付"};
}

// Compares whole keys: "year_price" finds year and never halfYear, whose key merely ends in it.
OrderPeriod OrderPeriodFromKey(std::string_view key) {
  for (OrderPeriod v : EnumValues<OrderPeriod>())
    if (Info(v).key == key) return v;
  return OrderPeriod::month;
}

}  // namespace veyra::app::model
