// Records of the page frame and its navigation: the pages offered, the state of the home frame
// and the app bar, the inputs of the entry editor and the page transition. Members that belong to
// the user-interface toolkit (icons, page views, controls, animations) are held as plain
// identifiers the screens resolve; callbacks as SharedFunction, compared by identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/callable.h"
#include "app/model/record.h"

namespace veyra::app::model {

// One page of the navigation.
struct NavigationItem {
  std::string icon;  // the icon's name in the app's icon set
  PageLabel label = PageLabel::dashboard;
  std::optional<std::string> description;  // key of the text catalogue
  std::string fragment;                    // identifier of the page's view
  bool keep = false;                       // the page stays alive while hidden
  std::optional<std::string> path;         // never set
  std::vector<NavigationItemMode> modes;

  VEYRA_MODEL_VALUE(NavigationItem);
};

struct NavigationItemsState {
  std::vector<NavigationItem> value;
  VEYRA_MODEL_VALUE(NavigationItemsState);
};

struct HomeState {
  PageLabel pageLabel = PageLabel::dashboard;
  std::vector<NavigationItem> navigationItems;
  ViewMode viewMode = ViewMode::mobile;
  std::optional<std::string> locale;  // "en", "zh_CN"; none follows the system
  VEYRA_MODEL_VALUE(HomeState);
};

struct MoreToolsSelectorState {
  std::vector<NavigationItem> navigationItems;
  VEYRA_MODEL_VALUE(MoreToolsSelectorState);
};

// Checks an input text; returns the complaint to show, or none when the text is fine.
using FieldValidator = SharedFunction<std::optional<std::string>(std::string_view)>;

// One labelled input of the entry editor, holding its current text.
struct Field {
  std::string label;
  std::string value;
  std::optional<FieldValidator> validator;  // nothing in the app sets one

  VEYRA_MODEL_VALUE(Field);
};

using SearchHandler = SharedFunction<void(std::string_view)>;

// The app bar of the current page.
struct CommonAppBarState {
  std::vector<std::string> actions;       // identifiers of the action controls, in order
  std::optional<SearchHandler> onSearch;  // gets the search text
  bool searching = false;

  VEYRA_MODEL_VALUE(CommonAppBarState);
};

// The page-transition control: what the page it brings in is made of. The build context
// contributes only its theme's shadow colour (for the incoming page's edge); the animations and
// the page content are identifiers of the screens' objects.
struct CommonPageTransition {
  std::int64_t shadowColor = 0;    // ARGB
  std::string primaryAnimation;    // brings the page in
  std::string secondaryAnimation;  // moves the page aside when another covers it
  std::string child;               // the page content
  bool linearTransition = false;   // set false by the constructor; nothing reads it

  CommonPageTransition(std::int64_t shadowColor, std::string primaryAnimation,
                       std::string secondaryAnimation, std::string child);
  VEYRA_MODEL_VALUE(CommonPageTransition);
};

}  // namespace veyra::app::model
