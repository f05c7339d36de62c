// The message centre: the transient notices of the app as a list model on the GlobalState's
// Clock. A message is listed from its arrival; its card exists only while messageOffset is not
// (0, 0) (the navigation has reported its size). A card leaves a fixed 3 s after it appeared
// (not the message's duration): `leaving` turns on, the card runs its entrance backwards
// (450 ms), then the message is removed. The GlobalState's notices feed it.
#pragma once

#include <QAbstractListModel>
#include <QPointF>
#include <QProperty>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <vector>

#include "app/controller/clock.h"
#include "app/model/app_state.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::controller {
class GlobalState;
}

namespace veyra::app::screens {

class MessageCentre : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool cardsShown READ cardsShown NOTIFY cardsShownChanged)
  Q_PROPERTY(QPointF offset READ offset NOTIFY cardsShownChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  static constexpr controller::Millis kStay{3000};
  static constexpr controller::Millis kMotion{450};  // 300 ms x 1.5
  enum Role { IdRole = Qt::UserRole + 1, TextRole, LeavingRole };

  // Installs itself as the state's notice sink.
  explicit MessageCentre(controller::GlobalState& state, QObject* parent = nullptr);
  ~MessageCentre() override;
  // The centre over the process's GlobalState.
  static MessageCentre* instance();
  static MessageCentre* create(QQmlEngine*, QJSEngine*);

  // Appends a message of 3 s with a new version-4 id.
  Q_INVOKABLE void addCommonMessage(const QString& text);
  void add(model::CommonMessage message);
  // Removes the first message equal to `message` from a copy of the list.
  void removeCommonMessage(const model::CommonMessage& message);
  std::vector<model::CommonMessage> messages() const;

  bool cardsShown() const { return shown_; }
  QPointF offset() const;
  int count() const { return static_cast<int>(entries_.size()); }

  // The entrance at linear progress t in [0, 1]: the slide (ease-out (0, 0)(0.58, 1) over the
  // whole time) and the opacity (ease-in (0.42, 0)(1, 1) over the first 20 %).
  Q_INVOKABLE static qreal slideAt(qreal t);
  Q_INVOKABLE static qreal opacityAt(qreal t);

  // QAbstractListModel
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void cardsShownChanged();
  void countChanged();

 private:
  struct Entry {
    model::CommonMessage message;
    bool leaving = false;
    std::unique_ptr<controller::Timer> timer;  // stay, then motion; none without a card
  };
  void OffsetChanged();
  void StartCard(Entry& entry);
  void Leave(Entry* entry);
  void RemoveEntry(const Entry* entry);
  int RowOf(const Entry* entry) const;

  controller::GlobalState& state_;
  QPropertyNotifier offsetNotifier_;
  bool shown_ = false;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace veyra::app::screens
