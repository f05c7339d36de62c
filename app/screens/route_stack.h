// The root navigator: the stack of routes the app root shows, bottom first, as a list model for
// the root view (role "route"); only the top route is shown.
#pragma once

#include <QAbstractListModel>
#include <memory>
#include <string>
#include <vector>

#include "app/controller/navigation.h"

namespace veyra::app::screens {

class RouteStack final : public QAbstractListModel, public controller::RouteNavigator {
  Q_OBJECT
  Q_PROPERTY(int depth READ count NOTIFY depthChanged)
  Q_PROPERTY(QString top READ top NOTIFY depthChanged)

 public:
  explicit RouteStack(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  ~RouteStack() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  std::size_t depth() const override { return entries_.size(); }
  std::string routeAt(std::size_t index) const override { return entries_[index].route; }
  void removeAt(std::size_t index) override;
  std::shared_ptr<controller::OneShot<QVariant>> push(std::string route) override;

  int count() const { return static_cast<int>(entries_.size()); }
  QString top() const;
  // Closes the top route with `result`; the last route stays.
  Q_INVOKABLE bool pop(const QVariant& result = {});
  Q_INVOKABLE void pushRoute(const QString& route) { push(route.toStdString()); }
  // Pushes and removes every route below (the sign-in and sign-out replacements).
  Q_INVOKABLE void replaceAll(const QString& route);

 signals:
  void depthChanged();

 private:
  struct Entry {
    std::string route;
    std::shared_ptr<controller::OneShot<QVariant>> done;
  };
  std::vector<Entry> entries_;
};

}  // namespace veyra::app::screens
