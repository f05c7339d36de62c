/*
 * Keeps short notices as rows of a Qt list model and moves each through stay, leaving and removal
 * with one timer slot per entry. Notices come in through the sink set on the GlobalState or
 * through addCommonMessage, and both end in add. StartCard, Leave and RemoveEntry then follow one
 * another by timer, while OffsetChanged starts or cancels that chain for the whole list when the
 * offset leaves or returns to (0, 0).
 */
#include "app/screens/widgets/message_centre.h"

#include <QEasingCurve>
#include <QQmlEngine>
#include <algorithm>

#include "app/controller/global_state.h"

namespace veyra::app::screens {

using controller::GlobalState;

MessageCentre::MessageCentre(GlobalState& state, QObject* parent)
    : QAbstractListModel(parent), state_(state) {
  shown_ = state_.messageOffset.value() != QPointF(0, 0);
  // Added after shown_ is read, so the first notification is compared with the real starting
  // state.
  offsetNotifier_ = state_.messageOffset.addNotifier([this] { OffsetChanged(); });
  state_.setNoticeSink([this](const model::CommonMessage& m) { add(m); });
}

// The sink captures this, so it must be cleared before the object is gone.
MessageCentre::~MessageCentre() { state_.setNoticeSink(nullptr); }

MessageCentre* MessageCentre::instance() {
  static MessageCentre* centre = new MessageCentre(GlobalState::instance());
  return centre;
}

MessageCentre* MessageCentre::create(QQmlEngine*, QJSEngine*) {
  MessageCentre* c = instance();
  // Without this the QML engine would own the object that create returns and could delete it,
  // leaving instance with a dangling pointer.
  QQmlEngine::setObjectOwnership(c, QQmlEngine::CppOwnership);
  return c;
}

QPointF MessageCentre::offset() const { return state_.messageOffset.value(); }

void MessageCentre::addCommonMessage(const QString& text) {
  add(model::CommonMessage{controller::newMessageId(), text.toStdString(),
                           std::chrono::seconds(3)});
}

void MessageCentre::add(model::CommonMessage message) {
  const int row = count();
  beginInsertRows(QModelIndex(), row, row);
  auto entry = std::make_unique<Entry>();
  entry->message = std::move(message);
  // Without cards the entry stays untimed; OffsetChanged starts it later.
  if (shown_) StartCard(*entry);
  entries_.push_back(std::move(entry));
  endInsertRows();
  emit countChanged();
}

void MessageCentre::removeCommonMessage(const model::CommonMessage& message) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e->message == message; });
  if (it != entries_.end()) RemoveEntry(it->get());
}

std::vector<model::CommonMessage> MessageCentre::messages() const {
  std::vector<model::CommonMessage> out;
  for (const auto& e : entries_) out.push_back(e->message);
  return out;
}

void MessageCentre::OffsetChanged() {
  const bool shown = state_.messageOffset.value() != QPointF(0, 0);
  // A move between two non-zero offsets, such as (80, 0) to (72, 0), leaves running timers alone
  // and only signals the new offset.
  if (shown != shown_) {
    shown_ = shown;
    // Cards come into being together, each with its own 3 s; without cards no timer runs.
    for (auto& e : entries_) {
      // A card hidden after 2 s, or already leaving, starts over with a full 3 s when shown again.
      e->leaving = false;
      e->timer.reset();
      if (shown_) StartCard(*e);
    }
    if (!entries_.empty()) emit dataChanged(index(0), index(count() - 1), {LeavingRole});
  }
  emit cardsShownChanged();
}

void MessageCentre::StartCard(Entry& entry) {
  // Entries are held by unique_ptr, so this address stays valid when the vector grows or earlier
  // rows are erased.
  Entry* e = &entry;
  entry.timer = state_.clock().Start(kStay, [this, e] { Leave(e); });
}

void MessageCentre::Leave(Entry* entry) {
  entry->leaving = true;
  // The row is looked up when the timer fires, as earlier removals may have shifted it.
  const int row = RowOf(entry);
  emit dataChanged(index(row), index(row), {LeavingRole});
  // The card removes its own message once its backwards entrance is over.
  entry->timer = state_.clock().Start(kMotion, [this, entry] { RemoveEntry(entry); });
}

void MessageCentre::RemoveEntry(const Entry* entry) {
  const int row = RowOf(entry);
  if (row < 0) return;
  beginRemoveRows(QModelIndex(), row, row);
  // The list is replaced, never changed in place: the entry goes with its timer.
  std::unique_ptr<Entry> gone = std::move(entries_[row]);
  entries_.erase(entries_.begin() + row);
  endRemoveRows();
  emit countChanged();
}

int MessageCentre::RowOf(const Entry* entry) const {
  for (int i = 0; i < count(); ++i)
    if (entries_[i].get() == entry) return i;
  return -1;
}

qreal MessageCentre::slideAt(qreal t) {
  static const QEasingCurve curve = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return c;
  }();
  return curve.valueForProgress(std::clamp<qreal>(t, 0, 1));
}

qreal MessageCentre::opacityAt(qreal t) {
  static const QEasingCurve curve = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(1, 1), QPointF(1, 1));
    return c;
  }();
  // Dividing by 0.2 squeezes the curve into the first fifth: t = 0.1 reads it at 0.5, and from t =
  // 0.2 on the result stays 1.
  return curve.valueForProgress(std::clamp<qreal>(t / 0.2, 0, 1));
}

int MessageCentre::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant MessageCentre::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const Entry& e = *entries_[index.row()];
  switch (role) {
    case IdRole: return QString::fromStdString(e.message.id);
    case TextRole: return QString::fromStdString(e.message.text);
    case LeavingRole: return e.leaving;
    default: return {};
  }
}

QHash<int, QByteArray> MessageCentre::roleNames() const {
  return {{IdRole, "messageId"}, {TextRole, "text"}, {LeavingRole, "leaving"}};
}

}  // namespace veyra::app::screens
