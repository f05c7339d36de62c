/*
 * Keeps the open routes as rows of a list model, each with a one-shot that carries the route's
 * result to whoever pushed it. Both ways of removing a row keep hold of its one-shot, erase the
 * entry, and complete it after endRemoveRows, so whatever runs on completion finds the stack and
 * the view already in step. Routes still open at destruction are abandoned instead of completed.
 */
#include "app/screens/route_stack.h"

namespace veyra::app::screens {

RouteStack::~RouteStack() {
  for (auto& e : entries_) e.done->Abandon();
}

int RouteStack::rowCount(const QModelIndex& parent) const {
  // A flat list has no rows below an item, so a valid parent gives 0.
  return parent.isValid() ? 0 : count();
}

QVariant RouteStack::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count() || role != Qt::UserRole) return {};
  return QString::fromStdString(entries_[static_cast<std::size_t>(index.row())].route);
}

QHash<int, QByteArray> RouteStack::roleNames() const { return {{Qt::UserRole, "route"}}; }

void RouteStack::removeAt(std::size_t index) {
  if (index >= entries_.size()) return;
  const int row = static_cast<int>(index);
  beginRemoveRows({}, row, row);
  auto done = entries_[index].done;
  entries_.erase(entries_.begin() + row);
  endRemoveRows();
  // A route removed this way finishes with an invalid QVariant, where pop passes on its caller's
  // result.
  done->Set(QVariant());
  emit depthChanged();
}

std::shared_ptr<controller::OneShot<QVariant>> RouteStack::push(std::string route) {
  const int row = count();
  beginInsertRows({}, row, row);
  entries_.push_back({std::move(route), std::make_shared<controller::OneShot<QVariant>>()});
  endInsertRows();
  emit depthChanged();
  return entries_.back().done;
}

QString RouteStack::top() const {
  return entries_.empty() ? QString() : QString::fromStdString(entries_.back().route);
}

bool RouteStack::pop(const QVariant& result) {
  if (entries_.size() < 2) return false;
  const int row = count() - 1;
  beginRemoveRows({}, row, row);
  auto done = entries_.back().done;
  entries_.pop_back();
  endRemoveRows();
  done->Set(result);
  emit depthChanged();
  return true;
}

void RouteStack::replaceAll(const QString& route) {
  // The predicate accepts no route, so none below the new one is kept. The qualified name matters:
  // the member pushRoute only pushes.
  controller::pushRoute(*this, route.toStdString(), [](const std::string&) { return false; });
}

}  // namespace veyra::app::screens
