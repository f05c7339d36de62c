/*
 * Tests the list edits through a table of cases and the model through the row signals it sends.
 * The model test runs one model through a replacement, a reordering and a list with equal items,
 * so each step starts from the rows the step before left.
 */
#include "app/screens/widgets/key_value_list_edit.h"

#include <gtest/gtest.h>

#include <QPersistentModelIndex>

namespace veyra::app::screens {
namespace {

QVariant P(const char* k, const char* v) { return KeyValueListEdit::pair(k, v); }
QVariantList L(std::initializer_list<QVariant> items) { return QVariantList(items); }

TEST(KeyValueListEditTest, EditsActOnACopyAtTheFirstMatch) {
  struct Case {
    const char* name;
    QVariantList items;
    std::function<QVariantList(const QVariantList&)> edit;
    QVariantList want;
  };
  // The cases with repeated keys show that position decides. Deleting {k, 2} from {k, 1}, {k, 2}
  // takes out {k, 1}, the first pair with key k, and leaves {k, 2}.
  const std::vector<Case> cases = {
      {"add appends", L({"a"}), [](auto& l) { return KeyValueListEdit::add(l, "b"); },
       L({"a", "b"})},
      {"editing a key to another pair's key keeps both", L({P("a", "1"), P("b", "2")}),
       [](auto& l) { return KeyValueListEdit::edit(l, P("b", "2"), P("a", "3")); },
       L({P("a", "1"), P("a", "3")})},
      {"pairs match by key", L({P("a", "1"), P("b", "2")}),
       [](auto& l) { return KeyValueListEdit::edit(l, P("b", "other"), P("b", "9")); },
       L({P("a", "1"), P("b", "9")})},
      {"editing the second of two equal texts replaces the first", L({"a", "a"}),
       [](auto& l) { return KeyValueListEdit::edit(l, "a", "z"); }, L({"z", "a"})},
      {"no match, no change", L({"a"}), [](auto& l) { return KeyValueListEdit::edit(l, "x", "y"); },
       L({"a"})},
      {"delete removes the first match", L({P("k", "1"), P("k", "2")}),
       [](auto& l) { return KeyValueListEdit::remove(l, P("k", "2")); }, L({P("k", "2")})},
      {"deleting the only item", L({"a"}), [](auto& l) { return KeyValueListEdit::remove(l, "a"); },
       L({})},
      {"delete without a match", L({"a"}),
       [](auto& l) { return KeyValueListEdit::remove(l, "b"); }, L({"a"})},
  };
  for (const Case& c : cases) {
    // Kept to prove that the edit worked on its own copy and left its argument as it was.
    const QVariantList before = c.items;
    EXPECT_EQ(c.edit(c.items), c.want) << c.name;
    EXPECT_EQ(c.items, before) << c.name << ": the given list changed";
  }
}

TEST(KeyValueListEditTest, TheModelKeepsTheRowsWhoseItemsStay) {
  KeyValueListModel model;
  model.setItems(L({"a", "b", "c"}));
  // Persistent indexes follow their rows through the model's insert, remove and move notices, so
  // they show whether a row survived; a reset or a removal would make them invalid.
  QPersistentModelIndex a = model.index(0), c = model.index(2);
  int inserted = 0, removed = 0;
  QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
  QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++removed; });
  // The key of "b" goes and that of "x" comes, hence one removal and one insertion at row 1, with
  // "a" and "c" untouched.
  model.setItems(KeyValueListEdit::edit(model.items(), "b", "x"));
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(a.row(), 0);
  EXPECT_EQ(c.row(), 2);
  EXPECT_EQ(model.data(model.index(1), KeyValueListModel::ItemRole).toString(), "x");

  // From a, x, c a single move of "c" from row 2 to row 0 already gives the wanted order.
  model.setItems(L({"c", "a", "x"}));  // reordered: moves, no new rows
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(c.row(), 0);
  EXPECT_EQ(model.items(), L({"c", "a", "x"}));

  // Row "a" numbered 0 stays, "c" and "x" go, and a second "a" numbered 1 is inserted.
  model.setItems(L({"a", "a"}));  // equal items stay two rows
  EXPECT_EQ(model.rowCount(), 2);
  EXPECT_NE(model.data(model.index(0), KeyValueListModel::KeyRole),
            model.data(model.index(1), KeyValueListModel::KeyRole));
}

}  // namespace
}  // namespace veyra::app::screens
