#include "app/model/page_records.h"

#include "app/model/field_table.h"

namespace veyra::app::model {

// clang-format off
VEYRA_MODEL_FIELDS(NavigationItem,
                   F("icon", &NavigationItem::icon),
                   F("label", &NavigationItem::label),
                   F("description", &NavigationItem::description),
                   F("fragment", &NavigationItem::fragment),
                   F("keep", &NavigationItem::keep),
                   F("path", &NavigationItem::path),
                   F("modes", &NavigationItem::modes));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(NavigationItem)

// clang-format off
VEYRA_MODEL_FIELDS(NavigationItemsState, F("value", &NavigationItemsState::value));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(NavigationItemsState)

// clang-format off
VEYRA_MODEL_FIELDS(HomeState,
                   F("pageLabel", &HomeState::pageLabel),
                   F("navigationItems", &HomeState::navigationItems),
                   F("viewMode", &HomeState::viewMode),
                   F("locale", &HomeState::locale));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(HomeState)

// clang-format off
VEYRA_MODEL_FIELDS(MoreToolsSelectorState,
                   F("navigationItems", &MoreToolsSelectorState::navigationItems));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(MoreToolsSelectorState)

// clang-format off
VEYRA_MODEL_FIELDS(Field,
                   F("label", &Field::label),
                   F("value", &Field::value),
                   F("validator", &Field::validator));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(Field)

// clang-format off
VEYRA_MODEL_FIELDS(CommonAppBarState,
                   F("actions", &CommonAppBarState::actions),
                   F("onSearch", &CommonAppBarState::onSearch),
                   F("searching", &CommonAppBarState::searching));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(CommonAppBarState)

CommonPageTransition::CommonPageTransition(std::int64_t shadow, std::string primary,
                                           std::string secondary, std::string content)
    : shadowColor(shadow),
      primaryAnimation(std::move(primary)),
      secondaryAnimation(std::move(secondary)),
      child(std::move(content)),
      linearTransition(false) {}

// clang-format off
VEYRA_MODEL_FIELDS(CommonPageTransition,
                   F("shadowColor", &CommonPageTransition::shadowColor),
                   F("primaryAnimation", &CommonPageTransition::primaryAnimation),
                   F("secondaryAnimation", &CommonPageTransition::secondaryAnimation),
                   F("child", &CommonPageTransition::child),
                   F("linearTransition", &CommonPageTransition::linearTransition));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(CommonPageTransition)

}  // namespace veyra::app::model
