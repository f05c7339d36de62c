/*
 * Joins the dashboard's parts into one object for the views and converts between their variant
 * values and the typed grid code. Build creates the card model, the grid over its tiles and the
 * start button, then forwards their signals. An edit travels from the grid through the model's
 * save into the stored settings, and a changed stored list comes back through tilesChanged into
 * setChildren. The model has to outlive the grid, whose callbacks point at it. The GridGeometry
 * functions keep no state: they unpack their arguments, call the layout, scroll or spring code and
 * pack the result.
 */
#include "app/screens/dashboard_page.h"

#include <QQmlEngine>

#include "app/screens/dashboard_rules.h"
#include "app/screens/drop_spring.h"
#include "app/screens/grid_layout.h"

namespace veyra::app::screens {
namespace {

// An absent count becomes an invalid QVariant, whose isNull() is true, so it stays distinct from a
// count of 0.
QVariant CountOf(const std::optional<int>& n) { return n ? QVariant(*n) : QVariant(); }
QVariant CountOf(const std::optional<double>& n) { return n ? QVariant(*n) : QVariant(); }

QVariantList TileList(const SuperGridState::Items& items) {
  QVariantList out;
  for (const model::GridItem* item : items) {
    QVariantMap m;
    m.insert(QStringLiteral("view"), QString::fromUtf8(item->view.data(),
                                                       static_cast<qsizetype>(item->view.size())));
    m.insert(QStringLiteral("crossAxisCellCount"), CountOf(item->crossAxisCellCount));
    m.insert(QStringLiteral("mainAxisCellCount"), CountOf(item->mainAxisCellCount));
    out.push_back(m);
  }
  return out;
}

// Position is the only link between a rectangle and its card, so rects must be in item order. A
// missing key reads as 0.
SuperGridState::Measure MeasureOf(const QVariantList& rects, double gridWidth, double gridHeight) {
  SuperGridState::Measure m;
  for (const QVariant& r : rects) {
    const QVariantMap rect = r.toMap();
    m.sizes.push_back({rect.value("width").toDouble(), rect.value("height").toDouble()});
    m.offsets.push_back({rect.value("x").toDouble(), rect.value("y").toDouble()});
  }
  m.grid = {gridWidth, gridHeight};
  return m;
}

// A JavaScript null arrives as a valid QVariant that is null, so both tests are needed. A value
// that cannot be converted gives T's default, not nullopt.
template <class T>
std::optional<T> OptionalOf(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return v.value<T>();
}

}  // namespace

DashboardPageModel::DashboardPageModel(QObject* parent)
    : DashboardPageModel(AppRoot::instance()->state(), AppRoot::instance()->navigation(),
                         AppRoot::instance()->hooks(), model::IsOffered, parent) {}

DashboardPageModel::DashboardPageModel(controller::GlobalState& state,
                                       controller::Navigation& navigation,
                                       const AppRootHooks& hooks,
                                       DashboardModel::OfferTest offered, QObject* parent)
    : ScreenState(state.clock(), parent) {
  Build(state, navigation, hooks, std::move(offered));
}

// ownCurrent_ is left to the implicit member destruction, which runs after this body, so the flag
// outlives the model watching it.
DashboardPageModel::~DashboardPageModel() {
  // The states give their registrations back before the providers they watch go.
  start_.reset();
  // The grid's callbacks hold a raw pointer to the model, so the grid must go first.
  grid_.reset();
  model_.reset();
  release();
}

void DashboardPageModel::Build(controller::GlobalState& state, controller::Navigation& navigation,
                               const AppRootHooks& hooks, DashboardModel::OfferTest offered) {
  auto& p = state.providers();
  // An empty hook and a hook that returns null both lead to the page's own flag, computed from the
  // current page label.
  current_ = hooks.isCurrentPage ? hooks.isCurrentPage(model::PageLabel::dashboard) : nullptr;
  if (!current_) {
    // The lambda keeps a reference to the providers, so the state must outlive this page.
    ownCurrent_ = std::make_unique<controller::Derived<bool>>(
        [&p] { return p.currentPageLabelProvider.Read() == model::PageLabel::dashboard; });
    ownCurrent_->watch(p.currentPageLabelProvider);
    current_ = ownCurrent_.get();
  }
  model_ = std::make_unique<DashboardModel>(p, std::move(offered), state.clock());
  DashboardModel* m = model_.get();
  grid_ = std::make_unique<SuperGridState>(
      m->tiles(), state.debouncer(),
      [m](const SuperGridState::Items& items) { m->save(items); },
      [m](const SuperGridState::Items& items) { return m->addableTiles(items); }, state.clock());
  // setRunning is copied into the callback, so the button does not depend on the lifetime of
  // hooks. With no hook set, a press calls nothing outside.
  start_ = std::make_unique<StartButtonModel>(
      p, [setRunning = hooks.setRunning](bool isStart) {
        if (setRunning) setRunning(isStart);
      },
      state.clock());

  connect(m, &DashboardModel::columnsChanged, this, &DashboardPageModel::columnsChanged);
  // This also runs after the grid's own save, since that save changes the stored list the model
  // follows.
  connect(m, &DashboardModel::tilesChanged, this, [this] { grid_->setChildren(model_->tiles()); });
  connect(m, &DashboardModel::becameCurrent, this, &DashboardPageModel::becameCurrent);
  SuperGridState* g = grid_.get();
  connect(g, &SuperGridState::itemsChanged, this, &DashboardPageModel::tilesChanged);
  connect(g, &SuperGridState::addableItemsChanged, this, &DashboardPageModel::addableChanged);
  connect(g, &SuperGridState::shiftsChanged, this, &DashboardPageModel::shiftsChanged);
  connect(g, &SuperGridState::dragChanged, this, &DashboardPageModel::dragChanged);

  auto& groups = navigation.currentGroupsStateProvider;
  // The groups present now are read directly, so the button is right from the start and not only
  // after the next change.
  start_->setHasGroups(!groups.Read().value.empty());
  listen(groups, [this](const model::GroupsState&, const model::GroupsState& next) {
    start_->setHasGroups(!next.value.empty());
  });
  // Must come after the connections, because it signals at once if the dashboard is already
  // current. Nobody can be connected to this page during its construction, so a view calls
  // viewReady() to get that first signal.
  model_->watchCurrent(*current_);
}

QVariantList DashboardPageModel::tiles() const { return TileList(grid_->items()); }
QVariantList DashboardPageModel::addable() const { return TileList(grid_->addableItems()); }

QVariantList DashboardPageModel::shifts() const {
  QVariantList out;
  for (const GridPoint& s : grid_->shifts()) out.push_back(QPointF(s.x, s.y));
  return out;
}

QPointF DashboardPageModel::homeOffset() const {
  return {grid_->homeOffset().x, grid_->homeOffset().y};
}

void DashboardPageModel::add(int index) {
  const auto& addable = grid_->addableItems();
  // An index outside the current list is ignored; with one addable card, add(3) does nothing.
  if (index < 0 || static_cast<std::size_t>(index) >= addable.size()) return;
  grid_->add(addable[static_cast<std::size_t>(index)]);
}

void DashboardPageModel::dragStart(int index, const QVariantList& rects, double gridWidth,
                                   double gridHeight) {
  grid_->dragStart(index, MeasureOf(rects, gridWidth, gridHeight));
}

void DashboardPageModel::remove(int index, const QVariantList& rects, double gridWidth,
                                double gridHeight) {
  grid_->remove(index, MeasureOf(rects, gridWidth, gridHeight));
}

void DashboardPageModel::viewReady() {
  // Reads the flag at the time of the call and emits on each call while it is true, so receivers
  // must accept repeats.
  if (current_->Read()) emit becameCurrent();
}

QVariantMap GridGeometry::layout(double width, int columns, const QVariantList& spans,
                                 const QVariantList& ownHeights) {
  std::vector<GridSpan> tiles;
  for (const QVariant& s : spans) {
    const QVariantMap span = s.toMap();
    tiles.push_back({OptionalOf<int>(span.value("crossAxisCellCount")),
                     OptionalOf<double>(span.value("mainAxisCellCount"))});
  }
  const auto result = GridLayout::Layout(width, columns, tiles, [&](std::size_t i, double) {
    // A tile with no entry in ownHeights counts as 0 high, so a list shorter than spans is
    // accepted.
    return i < static_cast<std::size_t>(ownHeights.size()) ? ownHeights[static_cast<qsizetype>(i)].toDouble()
                                                           : 0.0;
  });
  QVariantList places;
  for (const GridRect& r : result.places)
    places.push_back(QVariantMap{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}});
  return {{"pitch", result.pitch},
          {"width", result.width},
          {"height", result.height},
          {"places", places}};
}

QVariant GridGeometry::scrollStep(double viewStart, double viewEnd, double rectStart,
                                  double rectEnd, double position, double minPosition,
                                  double maxPosition) {
  // The default scroller is used, so a step lasts 1000 / 40 = 25 ms. No step becomes an invalid
  // QVariant.
  const auto step = EdgeAutoScroller().Step(viewStart, viewEnd, rectStart, rectEnd, position,
                                            minPosition, maxPosition);
  if (!step) return {};
  return QVariantMap{{"offset", step->offset}, {"duration", step->durationMs}};
}

double GridGeometry::springPosition(double seconds) { return DropSpring::position(seconds); }

double GridGeometry::springSettleSeconds() {
  // Tries times 1/240 s apart until the spring has landed, so the answer can be up to one step
  // late. The limit of 5 s ends the loop even if landed() stays false.
  double t = 0;
  while (!DropSpring::landed(t) && t < 5) t += 1.0 / 240;
  return t;
}

QString GridGeometry::tileDataText(const QVariant& crossAxisCellCount,
                                   const QVariant& mainAxisCellCount) {
  GridTileData data;
  // qint64 is a type QVariant converts to by itself; Set takes the same 64-bit range as
  // std::int64_t.
  data.Set(OptionalOf<qint64>(crossAxisCellCount), OptionalOf<double>(mainAxisCellCount));
  return QString::fromStdString(data.Text());
}

}  // namespace veyra::app::screens
