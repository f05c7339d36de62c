/*
 * Edits lists of texts and pairs by value, and turns a whole new list into the fewest kinds of row
 * change a view needs. Each edit unwraps its input into a new list, finds its target through
 * Matches and returns the result; the caller then hands that to the model's setItems. The model
 * compares row keys built from textForm, not the items themselves, and holds items_ and keys_ in
 * step, index by index.
 */
#include "app/screens/widgets/key_value_list_edit.h"

#include <QHash>
#include <QJSValue>
#include <QSet>
#include <QQmlEngine>

namespace veyra::app::screens {
namespace {

// Items from JavaScript may arrive wrapped as script values.
QVariant Plain(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QJSValue>()) return v.value<QJSValue>().toVariant();
  return v;
}

QVariantList Plain(const QVariantList& items) {
  QVariantList out;
  for (const QVariant& v : items) out.append(Plain(v));
  return out;
}

// Unwraps first, because a wrapped script object reports the type QJSValue and not a map.
bool IsPair(const QVariant& v) { return Plain(v).typeId() == QMetaType::QVariantMap; }

qsizetype FirstMatch(const QVariantList& items, const QVariant& item) {
  for (qsizetype i = 0; i < items.size(); ++i)
    if (KeyValueListEdit::Matches(items[i], item)) return i;
  return -1;
}

// Row keys: the text form, numbered among equal forms so that equal items stay apart.
QStringList Keys(const QVariantList& items) {
  QStringList out;
  QHash<QString, int> seen;
  for (const QVariant& item : items) {
    const QString form = KeyValueListEdit::textForm(item);
    // Two texts "a" get the numbers 0 and 1. The null character keeps text and number apart:
    // without it the twelfth "a" and the second "a1" would both become "a11".
    out.append(form + QChar(0) + QString::number(seen[form]++));
  }
  return out;
}

}  // namespace

KeyValueListEdit* KeyValueListEdit::create(QQmlEngine*, QJSEngine*) {
  return new KeyValueListEdit;
}

QVariantList KeyValueListEdit::add(const QVariantList& items, const QVariant& item) {
  QVariantList out = Plain(items);
  out.append(Plain(item));
  return out;
}

QVariantList KeyValueListEdit::edit(const QVariantList& items, const QVariant& edited,
                                    const QVariant& item) {
  QVariantList out = Plain(items);
  // For pairs the key alone decides, so editing {b, other} replaces {b, 2}. The new item may
  // repeat a key that another pair already has.
  if (const qsizetype i = FirstMatch(out, edited); i >= 0) out[i] = Plain(item);
  return out;
}

QVariantList KeyValueListEdit::remove(const QVariantList& items, const QVariant& item) {
  QVariantList out = Plain(items);
  if (const qsizetype i = FirstMatch(out, item); i >= 0) out.removeAt(i);
  return out;
}

bool KeyValueListEdit::Matches(const QVariant& a, const QVariant& b) {
  // A text never matches a pair, even when it equals the pair's key.
  if (IsPair(a) != IsPair(b)) return false;
  if (IsPair(a))
    return Plain(a).toMap().value("key").toString() == Plain(b).toMap().value("key").toString();
  return Plain(a).toString() == Plain(b).toString();
}

QString KeyValueListEdit::textForm(const QVariant& item) {
  if (!IsPair(item)) return Plain(item).toString();
  const QVariantMap m = Plain(item).toMap();
  return m.value("key").toString() + ": " + m.value("value").toString();
}

QVariantMap KeyValueListEdit::pair(const QString& key, const QString& value) {
  return {{"key", key}, {"value", value}};
}

// Works in two passes: rows whose key is gone are removed, then the new order is built from the
// top by moves and inserts. From a, b, c to a, x, c this removes b and inserts x at row 1, while a
// and c are left alone.
void KeyValueListModel::setItems(const QVariantList& given) {
  const QVariantList items = Plain(given);
  const QStringList keys = Keys(items);
  const QSet<QString> wanted(keys.begin(), keys.end());
  // Runs from the end, so that a removal does not shift the rows still to be visited.
  for (qsizetype i = keys_.size() - 1; i >= 0; --i) {
    if (wanted.contains(keys_[i])) continue;
    beginRemoveRows(QModelIndex(), int(i), int(i));
    keys_.removeAt(i);
    items_.removeAt(i);
    endRemoveRows();
  }
  for (qsizetype i = 0; i < keys.size(); ++i) {
    if (i < keys_.size() && keys_[i] == keys[i]) continue;
    // Rows before i are already final and keys are distinct, so the key lies further down or is
    // absent (-1). Moves therefore only go upwards, which keeps the target row i valid for
    // beginMoveRows.
    const qsizetype from = keys_.indexOf(keys[i], i);
    if (from > i) {
      beginMoveRows(QModelIndex(), int(from), int(from), QModelIndex(), int(i));
      keys_.move(from, i);
      items_.move(from, i);
      endMoveRows();
    } else {
      beginInsertRows(QModelIndex(), int(i), int(i));
      keys_.insert(i, keys[i]);
      items_.insert(i, items[i]);
      endInsertRows();
    }
  }
  items_ = items;  // equal keys, the caller's values
  emit itemsChanged();
}

int KeyValueListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: only the invisible root has rows.
  return parent.isValid() ? 0 : count();
}

QVariant KeyValueListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  if (role == ItemRole) return items_[index.row()];
  if (role == KeyRole) return keys_[index.row()];
  return {};
}

QHash<int, QByteArray> KeyValueListModel::roleNames() const {
  return {{ItemRole, "item"}, {KeyRole, "itemKey"}};
}

}  // namespace veyra::app::screens
