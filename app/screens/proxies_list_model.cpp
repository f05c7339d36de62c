/*
 * Flattens the proxy groups into one list of headers, spacers and card rows and computes where
 * each item starts, so that the pinned header and the jump to a selected proxy need no views to
 * measure. Free functions do the arithmetic on plain values, and the model feeds them from the
 * providers it listens to. Those changes lead to Rebuild, which replaces only the differing part
 * of the list; scroll positions come in through updateStickyHeader. Items and extents are renewed
 * together, because a row number indexes both.
 */
#include "app/screens/proxies_list_model.h"

#include <algorithm>
#include <cmath>

#include "app/controller/proxies_rules.h"
#include "app/screens/app_root.h"
#include "app/screens/view_controller.h"

namespace veyra::app::screens {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }
// The extents, the header's push and the jump target line up only while they share this gap.
constexpr double kSpacer = 8;
}  // namespace

// Five members in two columns give header, spacer, row, spacer, row, spacer, row, spacer, the last
// row holding one card and one empty cell. A folded group, or one without members, is just header
// and spacer. Names without a group are skipped, and only unfolded groups get an entry in
// `members`.
ListBuild buildListItems(const std::vector<std::string>& groupNames,
                         const std::vector<model::Group>& groups,
                         const model::OrderedSet<std::string>& unfoldSet, int columns,
                         const std::function<std::vector<model::Proxy>(const model::Group&)>&
                             sortMembers) {
  ListBuild out;
  // At least one column, since a step of 0 would keep the row loop from ending.
  const auto cols = static_cast<std::size_t>(std::max(1, columns));
  for (const auto& name : groupNames) {
    const auto* group = controller::findGroup(groups, name);
    if (!group) continue;
    const bool unfolded = unfoldSet.Contains(name);
    out.items.push_back({ListItem::header, name, unfolded, {}, 0});
    out.items.push_back({ListItem::spacer, name, false, {}, 0});
    if (!unfolded) continue;
    auto& members = out.members[name] = sortMembers(*group);
    for (std::size_t i = 0; i < members.size(); i += cols) {
      if (i > 0) out.items.push_back({ListItem::spacer, name, false, {}, 0});
      ListItem row{ListItem::row, name, false, {}, 0};
      const auto end = std::min(members.size(), i + cols);
      row.cells.assign(members.begin() + static_cast<std::ptrdiff_t>(i),
                       members.begin() + static_cast<std::ptrdiff_t>(end));
      row.emptyCells = static_cast<int>(cols - (end - i));
      out.items.push_back(std::move(row));
    }
    if (!members.empty()) out.items.push_back({ListItem::spacer, name, false, {}, 0});
  }
  return out;
}

double groupHeaderHeight(double titleMediumLine, double bodyMediumLine) {
  return titleMediumLine + 24 + 4 + bodyMediumLine;
}

// Each offset is the sum of the extents before it, so the offsets ascend, as the binary searches
// need. With a header of 60 and cards of 50, header, spacer, row and spacer start at 0, 60, 68 and
// 118, and the next header at 126.
ListExtents itemExtents(const std::vector<ListItem>& items, double headerHeight,
                        double cardHeight) {
  ListExtents out;
  out.extents.reserve(items.size());
  double sum = 0;
  for (const auto& item : items) {
    double extent = kSpacer;
    if (item.kind == ListItem::header) {
      out.headerOffsets.push_back(sum);
      extent = headerHeight;
    } else if (item.kind == ListItem::row) {
      extent = cardHeight;
    }
    out.extents.push_back(extent);
    out.itemOffsets.push_back(sum);
    sum += extent;
  }
  return out;
}

// Offsets 0 and 126 give -1 for p = -1, 0 for p = 125 and 1 for p = 126. `offsets` must be
// ascending.
int lastHeaderIndexAt(const std::vector<double>& offsets, double p) {
  if (offsets.empty() || p < offsets.front()) return -1;
  // The first offset above p, one back.
  const auto it = std::upper_bound(offsets.begin(), offsets.end(), p);
  return static_cast<int>(it - offsets.begin()) - 1;
}

// The push is how far the next header has driven the pinned one out. With headers at 0 and 200 and
// a height of 60 it begins at 200 - 60 - 8 = 132: p = 150 gives 18, and at p = 200 the next header
// takes over with 0. The last header is not pushed.
model::ProxiesListHeaderSelectorState updateStickyHeader(const std::vector<double>& offsets,
                                                         double p, double headerHeight) {
  const int i = lastHeaderIndexAt(offsets, p);
  double push = 0;
  if (i >= 0 && static_cast<std::size_t>(i) + 1 < offsets.size()) {
    const double next = offsets[static_cast<std::size_t>(i) + 1];
    const double start = next - headerHeight - kSpacer;
    if (start < p && p < next) push = p - start;
  }
  return {std::max(0.0, push), i};
}

// A missing or unknown choice counts as the first member. Index 5 in two columns is row 2, so
// cards of 50 give 2 * 50 + 8 = 108. Row 0 gives -8, which cancels the spacer that locateTarget
// adds.
double selectedRowOffset(const std::vector<model::Proxy>& members,
                         const std::optional<std::string>& choice, int columns,
                         double cardHeight) {
  std::size_t k = 0;
  if (choice) {
    const auto it = std::find_if(members.begin(), members.end(),
                                 [&](const model::Proxy& m) { return m.name == *choice; });
    if (it != members.end()) k = static_cast<std::size_t>(it - members.begin());
  }
  const double r = std::floor(static_cast<double>(k) / std::max(1, columns));
  return r * cardHeight + (r - 1) * kSpacer;
}

// The header's own height is left out, so the target lies one header and one gap above the
// selected row, which leaves room for the pinned header. Nullopt means there is nothing to scroll.
std::optional<double> locateTarget(double maxExtent, double headerOffset, double rowOffset) {
  if (maxExtent <= 0) return std::nullopt;
  return std::min(headerOffset + kSpacer + rowOffset, maxExtent);
}

// The first matching pattern in the map's order wins over the group's own icon.
std::string groupIconSource(const model::OrderedMap<std::string>& iconMap,
                            const std::string& groupName, const std::string& groupIcon) {
  for (const auto& [key, value] : iconMap)
    if (controller::matchesIconPattern(key, groupName)) return value;
  return groupIcon;
}

// The view-model.

namespace {
double LineHeight(const QString& style) {
  const double h = AppRoot::instance()->textHeight(style);
  if (h > 0) return h;
  static ScreenViewController measure;
  return measure.textHeight(style);
}
}  // namespace

ProxiesListModel::ProxiesListModel(QObject* parent)
    : QAbstractListModel(parent),
      context_(proxiesContext()),
      proxies_(*context_.proxies),
      state_(context_.state->clock()) {
  auto& providers = context_.state->providers();
  state_.listen(proxies_.proxiesListSelectorStateProvider,
                [this](const auto&, const auto&) { Rebuild(); });
  state_.listen(providers.groupsProvider, [this](const auto&, const auto&) {
    Rebuild();
    // Subtitles and icons are looked up on request, so the revision is the sign that their answers
    // may have changed.
    ++revision_;
    emit revisionChanged();
  });
  state_.listen(providers.proxiesStyleSettingProvider,
                [this](const model::ProxiesStyle& a, const model::ProxiesStyle& b) {
                  if (a.iconStyle != b.iconStyle || !(a.iconMap == b.iconMap)) emit styleChanged();
                });
  state_.listen(providers.profilesProvider, [this](const auto&, const auto&) {
    ++revision_;
    emit revisionChanged();
  });
  Rebuild();
}

// Callbacks still waiting from toggleUnfold and testGroup share this flag and check it before they
// go on.
ProxiesListModel::~ProxiesListModel() {
  *alive_ = false;
  state_.release();
}

// The pointer leads into the provider's current list, so it must not be kept across a change of
// the groups.
const model::Group* ProxiesListModel::Find(const std::string& name) const {
  return controller::findGroup(context_.state->providers().groupsProvider.Read(), name);
}

void ProxiesListModel::Rebuild() {
  const auto& list = proxies_.proxiesListSelectorStateProvider.Read();
  const auto& style = context_.state->providers().proxiesStyleSettingProvider.Read();
  shownNames_ = list.groupNames;
  columns_ = static_cast<int>(std::max<std::int64_t>(1, list.columns));
  const double headerHeight = groupHeaderHeight(LineHeight(QStringLiteral("titleMedium")),
                                                LineHeight(QStringLiteral("bodyMedium")));
  const double cardHeight = proxies_.proxyCardHeight(style.cardType);
  auto next = buildListItems(shownNames_, context_.state->providers().groupsProvider.Read(),
                             list.currentUnfoldSet, columns_, [this](const model::Group& g) {
                               return proxies_.sortProxies(g.all, g.testUrl);
                             });
  // Items that stay keep their views (a header's arrow turns): only the changed middle is
  // removed and inserted; the rest is told its data changed.
  const auto same = [](const ListItem& a, const ListItem& b) {
    // `unfolded` is not compared, so a toggled header counts as the same item and gets its new
    // state through dataChanged. Cells are compared by the two values that data() hands out.
    if (a.kind != b.kind || a.group != b.group || a.emptyCells != b.emptyCells ||
        a.cells.size() != b.cells.size())
      return false;
    for (std::size_t i = 0; i < a.cells.size(); ++i)
      if (a.cells[i].name != b.cells[i].name || a.cells[i].type != b.cells[i].type) return false;
    return true;
  };
  const auto& old = build_.items;
  const std::size_t n = old.size(), m = next.items.size();
  std::size_t head = 0, tail = 0;
  // After a height change no item is kept, and the whole list is removed and inserted.
  if (headerHeight == headerHeight_ && cardHeight == cardHeight_) {
    while (head < n && head < m && same(old[head], next.items[head])) ++head;
    // The bounds keep an item from counting in both head and tail. Unfolding the first of two
    // folded groups, with one row, turns 4 items into 6: head and tail are 2 each, nothing is
    // removed, and rows 2 and 3 are inserted.
    while (tail < n - head && tail < m - head && same(old[n - 1 - tail], next.items[m - 1 - tail]))
      ++tail;
  }
  headerHeight_ = headerHeight;
  cardHeight_ = cardHeight;
  if (n - head - tail > 0) {
    beginRemoveRows({}, static_cast<int>(head), static_cast<int>(n - tail - 1));
    build_.items.erase(build_.items.begin() + static_cast<std::ptrdiff_t>(head),
                       build_.items.begin() + static_cast<std::ptrdiff_t>(n - tail));
    // Extents are renewed before the end call, because views may read data as soon as it signals.
    extents_ = itemExtents(build_.items, headerHeight_, cardHeight_);
    endRemoveRows();
  }
  if (m - head - tail > 0) {
    beginInsertRows({}, static_cast<int>(head), static_cast<int>(m - tail - 1));
    build_ = std::move(next);
    extents_ = itemExtents(build_.items, headerHeight_, cardHeight_);
    endInsertRows();
  } else {
    // The items match, but their flags, the cells' other fields and the members may still be new.
    build_ = std::move(next);
    extents_ = itemExtents(build_.items, headerHeight_, cardHeight_);
  }
  if (m > 0) emit dataChanged(index(0), index(static_cast<int>(m) - 1));
  emit itemsChanged();
  emit headerChanged();  // the pinned group may have changed
}

int ProxiesListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant ProxiesListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const auto& item = build_.items[static_cast<std::size_t>(index.row())];
  switch (role) {
    case KindRole: {
      // The order must follow the values of ListItem's kinds, which index this array.
      static const char* kinds[] = {"header", "spacer", "row"};
      return QString::fromLatin1(kinds[item.kind]);
    }
    case GroupRole:
      return Q(item.group);
    case UnfoldedRole:
      return item.unfolded;
    case CellsRole: {
      QVariantList cells;
      for (const auto& m : item.cells)
        cells.push_back(QVariantMap{{QStringLiteral("name"), Q(m.name)},
                                    {QStringLiteral("type"), Q(m.type)}});
      // Null entries fill the row up to the column count: one card in three columns gives one map
      // and two nulls.
      for (int i = 0; i < item.emptyCells; ++i) cells.push_back(QVariant());
      return cells;
    }
    case ExtentRole:
      return extents_.extents[static_cast<std::size_t>(index.row())];
    default:
      return {};
  }
}

QHash<int, QByteArray> ProxiesListModel::roleNames() const {
  return {{KindRole, "kind"},
          {GroupRole, "groupName"},
          {UnfoldedRole, "unfolded"},
          {CellsRole, "cells"},
          {ExtentRole, "extent"}};
}

QVariantList ProxiesListModel::headerOffsets() const {
  QVariantList out;
  for (double o : extents_.headerOffsets) out.push_back(o);
  return out;
}

double ProxiesListModel::itemOffset(int row) const {
  if (row < 0 || row >= count()) return 0;
  return extents_.itemOffsets[static_cast<std::size_t>(row)];
}

// With offsets 0, 60 and 68, p = 67 gives 1 and p = 68 gives 2. A position before the list gives
// 0, one past its end the last row; -1 means an empty list.
int ProxiesListModel::itemAt(double p) const {
  const auto& o = extents_.itemOffsets;
  if (o.empty()) return -1;
  const auto it = std::upper_bound(o.begin(), o.end(), p);
  return std::max(0, static_cast<int>(it - o.begin()) - 1);
}

double ProxiesListModel::totalExtent() const {
  double sum = 0;
  for (double e : extents_.extents) sum += e;
  return sum;
}

// A negative index means that no header is pinned. An index too large for the current names falls
// back to the first, and a name whose group is gone gives an empty string.
QString ProxiesListModel::pinnedGroup() const {
  if (header_.currentIndex < 0 || shownNames_.empty()) return {};
  auto i = static_cast<std::size_t>(header_.currentIndex);
  if (i >= shownNames_.size()) i = 0;
  return Find(shownNames_[i]) ? Q(shownNames_[i]) : QString();
}

QString ProxiesListModel::iconStyle() const {
  return Q(std::string(model::ValueName(
      context_.state->providers().proxiesStyleSettingProvider.Read().iconStyle)));
}

// The position is stored even when nothing changes, because toggleUnfold replays it. The free
// function needs its qualifier, as this method's name hides it.
void ProxiesListModel::updateStickyHeader(double p) {
  lastP_ = p;
  const auto next = screens::updateStickyHeader(extents_.headerOffsets, p, headerHeight_);
  if (next == header_) return;
  header_ = next;
  emit headerChanged();
}

// A newly unfolded group goes to the end of the set: from A, B, toggling A twice gives B, then B,
// A.
void ProxiesListModel::toggleUnfold(const QString& group) {
  const auto name = S(group);
  const auto current = proxies_.unfoldSetProvider.Read();
  model::OrderedSet<std::string> next;
  for (const auto& n : current)
    if (n != name) next.Insert(n);
  if (!current.Contains(name)) next.Insert(name);
  proxies_.updateCurrentUnfoldSet(next);
  // Folding moves the headers without a scroll, so the pinned one is worked out again from the
  // last position. The callback may outlive the model, hence the copied flag.
  context_.state->renderPause().afterNextFrame([this, alive = alive_] {
    if (*alive) updateStickyHeader(lastP_);
  });
}

bool ProxiesListModel::isUnfolded(const QString& group) const {
  return proxies_.unfoldSetProvider.Read().Contains(S(group));
}

double ProxiesListModel::locateTarget(const QString& group, double maxExtent) const {
  const auto name = S(group);
  // The group's own header; a group not shown uses the first one.
  double header = extents_.headerOffsets.empty() ? 0 : extents_.headerOffsets.front();
  std::size_t h = 0;
  for (const auto& item : build_.items) {
    if (item.kind != ListItem::header) continue;
    if (item.group == name) {
      header = extents_.headerOffsets[h];
      break;
    }
    ++h;
  }
  static const std::vector<model::Proxy> none;
  // A folded group has no entry here; the empty list counts as row 0, which makes its header the
  // target.
  const auto it = build_.members.find(name);
  const double row = selectedRowOffset(it == build_.members.end() ? none : it->second,
                                       proxies_.getSelectedProxyName(name),
                                       static_cast<int>(proxies_.getProxiesColumns()),
                                       cardHeight_);
  return screens::locateTarget(maxExtent, header, row).value_or(-1);
}

bool ProxiesListModel::hasGroup(const QString& group) const { return Find(S(group)) != nullptr; }

QString ProxiesListModel::subtitle(const QString& group) const {
  const auto* g = Find(S(group));
  if (!g) return {};
  QString text = Q(std::string(model::ValueName(g->type)));
  const auto choice = proxies_.getSelectedProxyNameProvider(S(group)).Read();
  if (choice && !choice->empty()) text += QStringLiteral(" · ") + Q(*choice);
  return text;
}

QString ProxiesListModel::iconSource(const QString& group) const {
  const auto* g = Find(S(group));
  if (!g) return {};
  return Q(groupIconSource(context_.state->providers().proxiesStyleSettingProvider.Read().iconMap,
                           g->name, g->icon));
}

// An unknown group calls `done` at once; otherwise it follows the batches, unless the model is
// gone by then. The coroutine outlives this call, so it takes its values as parameters: the lambda
// object dies, and the groups may be replaced during the test.
void ProxiesListModel::testGroup(const QString& group, const QJSValue& done) {
  const auto* g = Find(S(group));
  if (!g) {
    if (done.isCallable()) done.call();
    return;
  }
  [](controller::ProxiesController* p, std::vector<model::Proxy> members,
     std::optional<std::string> url, QJSValue callback,
     std::shared_ptr<bool> alive) -> QCoro::Task<> {
    co_await p->testProxiesInBatches(std::move(members), std::move(url));
    if (*alive && callback.isCallable()) callback.call();
  }(&proxies_, g->all, g->testUrl, done, alive_);
}

}  // namespace veyra::app::screens
