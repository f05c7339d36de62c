/*
 * Translates group kinds to and from their configuration spelling and lists the fields from which
 * ProxyGroup's JSON reader and writer are made. The type field goes through its own reader and
 * writer, so the JSON carries a name such as "url-test". Both directions search the same table, so
 * a kind listed there reads back as it was written, and an unknown name ends as an error, not as a
 * default.
 */
#include "app/model/proxy_group.h"

#include <array>
#include <utility>

#include "app/model/field_table.h"

namespace veyra::app::model {
namespace {

// In the order the lookup tries them.
constexpr std::array<std::pair<std::string_view, GroupType>, 5> kConfigNames{{
    {"url-test", GroupType::URLTest},
    {"select", GroupType::Selector},
    {"fallback", GroupType::Fallback},
    {"load-balance", GroupType::LoadBalance},
    {"relay", GroupType::Relay},
}};

// A null pointer and a non-string value both become a type error, so Selector, the member's
// initial value, is not used as a silent default. The output is assigned only on success.
Result<void> ReadType(const Json* v, GroupType& out, const JsonContext&) {
  if (!v || !v->is_string()) return Unexpected(detail::TypeError("a text", v));
  auto t = groupTypeFromConfigName(v->get_ref<const std::string&>());
  if (!t) return Unexpected(t.error());
  out = *t;
  return {};
}

std::optional<Json> WriteType(const GroupType& v, const JsonContext&) {
  return Json(std::string(ConfigName(v)));
}

}  // namespace

std::string_view ConfigName(GroupType type) {
  for (const auto& [name, t] : kConfigNames)
    if (t == type) return name;
  // Reached only by a value without a row in the table; it would be written as "select" and read
  // back as Selector.
  return "select";
}

Result<GroupType> groupTypeFromConfigName(std::string_view name) {
  for (const auto& [n, t] : kConfigNames)
    if (n == name) return t;
  // This list only feeds the error, so a new kind needs an entry here as well as a row in the
  // lookup table.
  static constexpr std::array<std::string_view, 5> kInDeclarationOrder{
      "select", "url-test", "fallback", "load-balance", "relay"};
  return Unexpected(UnsupportedEnumValue(EnumName<GroupType>(), name, kInDeclarationOrder));
}

// clang-format off
VEYRA_MODEL_FIELDS(ProxyGroup,
                   F("name", &ProxyGroup::name, kRequired),
                   F("type", &ProxyGroup::type).With(ReadType, WriteType),
                   F("proxies", &ProxyGroup::proxies),
                   F("use", &ProxyGroup::use),
                   F("interval", &ProxyGroup::interval),
                   F("lazy", &ProxyGroup::lazy),
                   F("url", &ProxyGroup::url),
                   F("timeout", &ProxyGroup::timeout),
                   F("maxFailedTimes", "max-failed-times", &ProxyGroup::maxFailedTimes),
                   F("filter", &ProxyGroup::filter),
                   F("excludeFilter", "exclude-filter", &ProxyGroup::excludeFilter),
                   F("excludeType", "exclude-type", &ProxyGroup::excludeType),
                   F("expectedStatus", "expected-status", &ProxyGroup::expectedStatus),
                   F("hidden", &ProxyGroup::hidden),
                   F("icon", &ProxyGroup::icon));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(ProxyGroup)

}  // namespace veyra::app::model
