// Texts whose key the caller computes from a value. Each passes the key as its own default, so
// where no table serves the current locale the bare key shows ("rule", "routeMode_config").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/l10n/locale.h"
#include "app/model/enums.h"

namespace veyra::app::l10n {

// The value's name is the key (rule, expand, tab, dashboard, ...).
std::string ModeText(model::Mode mode);
std::string ProxyCardTypeText(model::ProxyCardType type);
std::string ProxiesTypeText(model::ProxiesType type);
std::string PageLabelText(model::PageLabel label);

// A navigation entry's description is itself a key (logsDesc).
std::string NavigationDescriptionText(std::string_view description);

// "routeMode_" followed by the value's name.
std::string RouteModeText(model::RouteMode mode);

// A language picker's entry: a locale's name is the key (en, zh_CN); no locale stands for the
// system's language and shows the text of defaultText.
std::string LocaleText(const std::optional<Locale>& locale);

}  // namespace veyra::app::l10n
