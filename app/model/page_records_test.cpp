/*
 * Checks that the page records and the paired value behave as plain values: two built apart but
 * with equal contents are equal, and a changed copy is not. The tests build small records in
 * place, derive variants through copyWith and compare them by equality, by hash or by their text
 * form. Callbacks are the exception, since they are equal only when they share one function
 * object. The IP readers are run over a table of JSON answers that holds both good and failing
 * ones.
 */
#include "app/model/page_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/model/app_state.h"
#include "app/model/value_pair.h"

namespace veyra::app::model {
namespace {

// Builds a new item on each call, so comparing against a second call tests contents and not one
// shared object. The braces fill the members by position and must follow their order of
// declaration.
NavigationItem LogsItem() {
  return {"list",
          PageLabel::logs,
          "logsDesc",
          "LogsPage",
          true,
          std::nullopt,
          {NavigationItemMode::desktop, NavigationItemMode::more}};
}

TEST(NavigationItem, TextEqualityAndCopies) {
  NavigationItem item = LogsItem();
  EXPECT_EQ(item.ToString(),
            "NavigationItem(icon: list, label: PageLabel.logs, description: logsDesc, fragment: "
            "LogsPage, keep: true, path: null, modes: [NavigationItemMode.desktop, "
            "NavigationItemMode.more])");
  EXPECT_EQ(item, LogsItem());
  EXPECT_EQ(item.Hash(), LogsItem().Hash());

  // Modes are a list: order counts.
  NavigationItem swapped = copyWith(item, [](NavigationItem& i) {
    i.modes = {NavigationItemMode::more, NavigationItemMode::desktop};
  });
  EXPECT_NE(swapped, item);
  // The edit works on the copy itself, so an optional member can be set back to none, which then
  // prints as null.
  NavigationItem cleared = copyWith(item, [](NavigationItem& i) { i.description.reset(); });
  EXPECT_NE(cleared.ToString().find("description: null"), std::string::npos);

  HomeState home{PageLabel::logs, {item}, ViewMode::desktop, "zh_CN"};
  EXPECT_EQ(home, (HomeState{PageLabel::logs, {LogsItem()}, ViewMode::desktop, "zh_CN"}));
  // The two home states differ only in the description of the nested item, so equality has to
  // reach into the list.
  EXPECT_NE(home, (HomeState{PageLabel::logs, {cleared}, ViewMode::desktop, "zh_CN"}));
  EXPECT_EQ(NavigationItemsState{{item}}, NavigationItemsState{{LogsItem()}});
  EXPECT_EQ(MoreToolsSelectorState{}.ToString(), "MoreToolsSelectorState(navigationItems: [])");
  EXPECT_EQ(NavigationItemsState{{item}}.ToString(),
            "NavigationItemsState(value: [" + item.ToString() + "])");
}

TEST(PageRecords, CallbacksCompareByIdentity) {
  FieldValidator notEmpty([](std::string_view t) -> std::optional<std::string> {
    if (t.empty()) return "empty";
    return std::nullopt;
  });
  // Both fields copy one SharedFunction, so they share its identity and come out equal with equal
  // hashes.
  Field a{"key", "v", notEmpty};
  Field b{"key", "v", notEmpty};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_EQ((*a.validator)(""), "empty");
  // A separately made callback breaks equality even though the label and the value still match.
  FieldValidator same([](std::string_view) -> std::optional<std::string> { return {}; });
  EXPECT_NE(a, (Field{"key", "v", same}));
  EXPECT_NE(a, (Field{"key", "v", std::nullopt}));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Field{"key", "v", std::nullopt}.ToString()),
            "Field(label: key, value: v, "
            "validator: null)");
  EXPECT_EQ(a.ToString(), "Field(label: key, value: v, validator: <function>)");

  std::string searched;
  // The lambda holds a reference to the local text, which must therefore outlive each call made
  // through the bar or its copies.
  SearchHandler onSearch([&](std::string_view t) { searched = t; });
  CommonAppBarState bar{{"add", "edit"}, onSearch, false};
  CommonAppBarState searching = copyWith(bar, [](CommonAppBarState& s) { s.searching = true; });
  EXPECT_NE(bar, searching);
  // Switching the flag on and off again gives back an equal record, because copyWith keeps the
  // same callback in each copy.
  EXPECT_EQ(bar, copyWith(searching, [](CommonAppBarState& s) { s.searching = false; }));
  (*searching.onSearch)("proxy");
  EXPECT_EQ(searched, "proxy");
  EXPECT_EQ(CommonAppBarState{}.ToString(),
            "CommonAppBarState(actions: [], onSearch: null, searching: false)");
}

TEST(PageRecords, PageTransitionStartsWithTheFlagOff) {
  CommonPageTransition t(0x33000000, "slideIn", "slideAside", "ProxiesPage");
  EXPECT_FALSE(t.linearTransition);
  EXPECT_EQ(t.child, "ProxiesPage");
  EXPECT_EQ(t, CommonPageTransition(0x33000000, "slideIn", "slideAside", "ProxiesPage"));
}

TEST(IpInfo, ReadersOfTheServiceAnswers) {
  struct Case {
    const char* answer;
    bool countryCode;  // which reader
    // A null here marks an answer that the reader must refuse; the expected code is then not
    // looked at.
    const char* ip;    // nullptr: fails
    const char* code;
  } cases[] = {
      {R"({"ip":"1.2.3.4","country_code":"DE","country":"Germany"})", true, "1.2.3.4", "DE"},
      {R"({"ip":"1.2.3.4","country_code":"DE","country":"Germany"})", false, "1.2.3.4", "Germany"},
      {R"({"ip":"::1","country":"NL"})", false, "::1", "NL"},
      {R"({"ip":"1.2.3.4","country":"NL"})", true, nullptr, nullptr},  // wrong member
      {R"({"ip":5,"country_code":"DE"})", true, nullptr, nullptr},     // not a text
      {R"({"country_code":"DE"})", true, nullptr, nullptr},
      {R"(["1.2.3.4","DE"])", true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Json j = Json::parse(c.answer);
    // The first two cases read one answer both ways: the code reader takes "DE", the other takes
    // "Germany" just as it stands.
    auto r = c.countryCode ? ipInfoFromCountryCode(j) : ipInfoFromCountry(j);
    if (!c.ip) {
      ASSERT_FALSE(r) << c.answer;
      // A missing member, a number in place of text and an array all end in the same message.
      EXPECT_EQ(r.error().Message(), "invalid json");
      continue;
    }
    ASSERT_TRUE(r) << c.answer;
    EXPECT_EQ(r->ip, c.ip);
    EXPECT_EQ(r->countryCode, c.code);
  }
}

TEST(ValuePair, KindsTakePartInEqualityAndText) {
  ValuePair<std::int64_t, std::int64_t> ints{1, 2};
  ValuePair<double, double> reals{1, 2};
  // 1 and 1.0 are equal as numbers, yet the pairs differ because their element types count too.
  EXPECT_FALSE(ints == reals);
  EXPECT_EQ(ints, (ValuePair<std::int64_t, std::int64_t>{1, 2}));
  EXPECT_EQ(ints.ToString(), "VM2<int, int>(a: 1, b: 2)");
  EXPECT_EQ(reals.ToString(), "VM2<double, double>(a: 1, b: 2)");

  using Lists = ValuePair<std::vector<std::string>, std::optional<Mode>>;
  Lists x{{"a", "b"}, Mode::global};
  EXPECT_EQ(x, (Lists{{"a", "b"}, Mode::global}));  // by contents
  EXPECT_EQ(x.Hash(), (Lists{{"a", "b"}, Mode::global}.Hash()));
  EXPECT_NE(x, (Lists{{"b", "a"}, Mode::global}));
  EXPECT_EQ(x.ToString(), "VM2<List<String>, Mode?>(a: [a, b], b: Mode.global)");
  EXPECT_EQ((Lists{{}, std::nullopt}.ToString()), "VM2<List<String>, Mode?>(a: [], b: null)");

  using Maps = ValuePair<OrderedMap<std::string>, bool>;
  // Unlike the lists above, maps compare without regard to insertion order, so the hash must not
  // depend on that order either.
  EXPECT_EQ((Maps{{{"k1", "1"}, {"k2", "2"}}, true}), (Maps{{{"k2", "2"}, {"k1", "1"}}, true}));
  EXPECT_EQ((Maps{{{"k1", "1"}, {"k2", "2"}}, true}.Hash()),
            (Maps{{{"k2", "2"}, {"k1", "1"}}, true}.Hash()));
}

}  // namespace
}  // namespace veyra::app::model
