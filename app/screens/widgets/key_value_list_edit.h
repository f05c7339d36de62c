// The edits of KeyValueEditor on a copy of its list, and the list as a model whose rows are
// keyed by the item's text form, so a card keeps its view while others come and go. Items are
// texts or pairs {key, value}; pairs match by key, texts by text, and an edit or a delete acts
// on the first match (no match, no change). The given list is never changed.
#pragma once

#include <QAbstractListModel>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

class KeyValueListEdit : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static KeyValueListEdit* create(QQmlEngine*, QJSEngine*);

  // A copy of `items` with `item` appended.
  Q_INVOKABLE static QVariantList add(const QVariantList& items, const QVariant& item);
  // A copy with the first element that matches `edited` replaced by `item`.
  Q_INVOKABLE static QVariantList edit(const QVariantList& items, const QVariant& edited,
                                       const QVariant& item);
  // A copy without the first element that matches `item`.
  Q_INVOKABLE static QVariantList remove(const QVariantList& items, const QVariant& item);
  // Pairs match when their keys are equal, texts when they are equal.
  static bool Matches(const QVariant& a, const QVariant& b);
  // The item's text form: the text, or "key: value".
  Q_INVOKABLE static QString textForm(const QVariant& item);
  // A pair item.
  Q_INVOKABLE static QVariantMap pair(const QString& key, const QString& value);
};

class KeyValueListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList items READ items WRITE setItems NOTIFY itemsChanged)
  Q_PROPERTY(int count READ count NOTIFY itemsChanged)

 public:
  enum Role { ItemRole = Qt::UserRole + 1, KeyRole };
  using QAbstractListModel::QAbstractListModel;

  QVariantList items() const { return items_; }
  // Rows whose key stays keep their place in the model; the others are removed, moved or
  // inserted.
  void setItems(const QVariantList& items);
  int count() const { return static_cast<int>(items_.size()); }

  // QAbstractListModel
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void itemsChanged();

 private:
  QVariantList items_;
  QStringList keys_;
};

}  // namespace veyra::app::screens
