// The proxies page's list style: the items of the list (group headers, spacers, rows of cards)
// with their fixed extents and header offsets, the pinned header's position as pure functions
// of the distance scrolled, the locate target, and the view-model that rebuilds the items from
// the page's providers.
#pragma once

#include <QAbstractListModel>
#include <QJSValue>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/app_settings.h"
#include "app/model/app_state.h"
#include "app/model/engine_views.h"
#include "app/screens/proxies_model.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

struct ListItem {
  enum Kind { header, spacer, row } kind = spacer;
  std::string group;
  bool unfolded = false;            // header
  std::vector<model::Proxy> cells;  // row
  int emptyCells = 0;               // row: padding of a short last row
};

struct ListBuild {
  std::vector<ListItem> items;
  std::map<std::string, std::vector<model::Proxy>> members;  // unfolded groups, as sorted
};

// Per shown name with a group record: header and spacer; an unfolded group adds its members
// (ordered by `sortMembers`) in rows of `columns`, a spacer between rows and one after.
ListBuild buildListItems(const std::vector<std::string>& groupNames,
                         const std::vector<model::Group>& groups,
                         const model::OrderedSet<std::string>& unfoldSet, int columns,
                         const std::function<std::vector<model::Proxy>(const model::Group&)>&
                             sortMembers);

double groupHeaderHeight(double titleMediumLine, double bodyMediumLine);

struct ListExtents {
  std::vector<double> extents;
  std::vector<double> headerOffsets;  // running sum before each header
  std::vector<double> itemOffsets;    // running sum before each item
};
ListExtents itemExtents(const std::vector<ListItem>& items, double headerHeight,
                        double cardHeight);

// -1 for no offsets or p below the first; the last index at or past the last offset; else the
// index whose offset is at or below p while the next one is above it.
int lastHeaderIndexAt(const std::vector<double>& offsets, double p);

// (push, index) at p, the distance scrolled from rest: the next header pushes the pinned one
// up over its last groupHeaderHeight + 8 before its offset.
model::ProxiesListHeaderSelectorState updateStickyHeader(const std::vector<double>& offsets,
                                                         double p, double headerHeight);

// r = floor(k / columns) for the choice's position k among the members (0 when absent);
// r·cardHeight + (r − 1)·8.
double selectedRowOffset(const std::vector<model::Proxy>& members,
                         const std::optional<std::string>& choice, int columns,
                         double cardHeight);

// Where locate scrolls: none when the list cannot scroll, else min(H + 8 + rowOffset, max).
std::optional<double> locateTarget(double maxExtent, double headerOffset, double rowOffset);

// The first iconMap value whose key matches the group name, else the group's icon.
std::string groupIconSource(const model::OrderedMap<std::string>& iconMap,
                            const std::string& groupName, const std::string& groupIcon);

class ProxiesListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int count READ count NOTIFY itemsChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY itemsChanged)
  Q_PROPERTY(double groupHeaderHeight READ headerHeight NOTIFY itemsChanged)
  Q_PROPERTY(double cardHeight READ cardHeight NOTIFY itemsChanged)
  Q_PROPERTY(int columns READ columns NOTIFY itemsChanged)
  Q_PROPERTY(QVariantList headerOffsets READ headerOffsets NOTIFY itemsChanged)
  // The sum of every item's extent.
  Q_PROPERTY(double totalExtent READ totalExtent NOTIFY itemsChanged)
  Q_PROPERTY(double headerPush READ headerPush NOTIFY headerChanged)
  Q_PROPERTY(int headerIndex READ headerIndex NOTIFY headerChanged)
  // The group of the pinned header ("" for none).
  Q_PROPERTY(QString pinnedGroup READ pinnedGroup NOTIFY headerChanged)
  Q_PROPERTY(QString iconStyle READ iconStyle NOTIFY styleChanged)
  Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)

 public:
  enum Role { KindRole = Qt::UserRole + 1, GroupRole, UnfoldedRole, CellsRole, ExtentRole };
  explicit ProxiesListModel(QObject* parent = nullptr);
  ~ProxiesListModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(build_.items.size()); }
  bool empty() const { return shownNames_.empty(); }
  double headerHeight() const { return headerHeight_; }
  double cardHeight() const { return cardHeight_; }
  int columns() const { return columns_; }
  QVariantList headerOffsets() const;
  double totalExtent() const;
  double headerPush() const { return header_.offset; }
  int headerIndex() const { return static_cast<int>(header_.currentIndex); }
  QString pinnedGroup() const;
  QString iconStyle() const;
  int revision() const { return revision_; }

  // The sum of the extents before a row; the row at distance p (bisection, clamped).
  Q_INVOKABLE double itemOffset(int row) const;
  Q_INVOKABLE int itemAt(double p) const;
  // p: the distance scrolled from rest; the header state changes only when (push, index) do.
  Q_INVOKABLE void updateStickyHeader(double p);
  // Writes the profile's unfold set with the name added or removed; the pinned header is
  // recomputed after the next frame.
  Q_INVOKABLE void toggleUnfold(const QString& group);
  Q_INVOKABLE bool isUnfolded(const QString& group) const;
  // The locate target, -1 for nothing.
  Q_INVOKABLE double locateTarget(const QString& group, double maxExtent) const;
  Q_INVOKABLE bool hasGroup(const QString& group) const;
  // The kind's name and, with an effective choice, " · " and the choice.
  Q_INVOKABLE QString subtitle(const QString& group) const;
  Q_INVOKABLE QString iconSource(const QString& group) const;
  // The group test; `done` is called when it has finished.
  Q_INVOKABLE void testGroup(const QString& group, const QJSValue& done);

  ScreenState& screenState() { return state_; }

 signals:
  void itemsChanged();
  void headerChanged();
  void styleChanged();
  void revisionChanged();

 private:
  void Rebuild();
  const model::Group* Find(const std::string& name) const;

  ProxiesContext& context_;
  controller::ProxiesController& proxies_;
  ScreenState state_;
  ListBuild build_;
  ListExtents extents_;
  std::vector<std::string> shownNames_;
  double headerHeight_ = 0;
  double cardHeight_ = 0;
  int columns_ = 1;
  double lastP_ = 0;
  model::ProxiesListHeaderSelectorState header_;
  int revision_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veyra::app::screens
