// What the dashboard's views read and call: the page's model with its card grid and start
// button over the app's state, and the grid geometry helpers the grid views draw with.
#pragma once

#include <QObject>
#include <QPointF>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <memory>

#include "app/controller/derived.h"
#include "app/controller/global_state.h"
#include "app/controller/navigation.h"
#include "app/screens/app_root.h"
#include "app/screens/dashboard_model.h"
#include "app/screens/start_button_model.h"
#include "app/screens/super_grid_state.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

// The dashboard page's state: the card grid over the stored card list (saved when edit mode
// ends), the start button, the column count, and `becameCurrent` each time the dashboard
// becomes the current page.
class DashboardPageModel : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int columns READ columns NOTIFY columnsChanged)
  Q_PROPERTY(QObject* grid READ grid CONSTANT)
  Q_PROPERTY(QObject* startButton READ startButton CONSTANT)
  // The grid's items and the cards that can be added, as {view, crossAxisCellCount,
  // mainAxisCellCount} maps (a count absent is null).
  Q_PROPERTY(QVariantList tiles READ tiles NOTIFY tilesChanged)
  Q_PROPERTY(QVariantList addable READ addable NOTIFY addableChanged)
  // Per item, where it is drawn moved to ({x, y}), and the dragged card's landing place.
  Q_PROPERTY(QVariantList shifts READ shifts NOTIFY shiftsChanged)
  Q_PROPERTY(QPointF homeOffset READ homeOffset NOTIFY dragChanged)

 public:
  // Over the installed (or standalone) root.
  explicit DashboardPageModel(QObject* parent = nullptr);
  DashboardPageModel(controller::GlobalState& state, controller::Navigation& navigation,
                     const AppRootHooks& hooks,
                     DashboardModel::OfferTest offered = model::IsOffered,
                     QObject* parent = nullptr);
  ~DashboardPageModel() override;

  int columns() const { return model_->columns(); }
  QObject* grid() const { return grid_.get(); }
  QObject* startButton() const { return start_.get(); }
  SuperGridState& gridState() const { return *grid_; }
  StartButtonModel& startButtonModel() const { return *start_; }
  QVariantList tiles() const;
  QVariantList addable() const;
  QVariantList shifts() const;
  QPointF homeOffset() const;

  // The add sheet's action: the addable card at `index` goes to the end of the items.
  Q_INVOKABLE void add(int index);
  // A drag or a removal with what the views measured: each card's rectangle relative to the
  // grid ({x, y, width, height}, in item order) and the grid's size.
  Q_INVOKABLE void dragStart(int index, const QVariantList& rects, double gridWidth,
                             double gridHeight);
  Q_INVOKABLE void remove(int index, const QVariantList& rects, double gridWidth,
                          double gridHeight);
  // Asks for `becameCurrent` now when the dashboard is current (the view is ready for it).
  Q_INVOKABLE void viewReady();

 signals:
  void columnsChanged();
  void tilesChanged();
  void addableChanged();
  void shiftsChanged();
  void dragChanged();
  void becameCurrent();

 private:
  void Build(controller::GlobalState& state, controller::Navigation& navigation,
             const AppRootHooks& hooks, DashboardModel::OfferTest offered);

  std::unique_ptr<controller::Derived<bool>> ownCurrent_;
  controller::Derived<bool>* current_ = nullptr;
  std::unique_ptr<DashboardModel> model_;
  std::unique_ptr<SuperGridState> grid_;
  std::unique_ptr<StartButtonModel> start_;
};

// The grid views' arithmetic: the column-height layout, the edge auto-scroller's step, the drop
// spring and the tile's layout data text.
class GridGeometry : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  static GridGeometry* create(QQmlEngine*, QJSEngine*) { return new GridGeometry; }

  // `spans`: per tile {crossAxisCellCount, mainAxisCellCount} (absent or null: none);
  // `ownHeights`: per tile its own height (read for tiles without a row span). Returns
  // {pitch, width, height, places: [{x, y, width, height}]}.
  Q_INVOKABLE static QVariantMap layout(double width, int columns, const QVariantList& spans,
                                        const QVariantList& ownHeights);
  // Along the scroll axis: {offset, duration} to animate the scroll position to, or null.
  Q_INVOKABLE static QVariant scrollStep(double viewStart, double viewEnd, double rectStart,
                                         double rectEnd, double position, double minPosition,
                                         double maxPosition);
  // The drop spring's progress (0 at the release, 1 at the place) and its settling time.
  Q_INVOKABLE static double springPosition(double seconds);
  Q_INVOKABLE static double springSettleSeconds();
  Q_INVOKABLE static QString tileDataText(const QVariant& crossAxisCellCount,
                                          const QVariant& mainAxisCellCount);
};

}  // namespace veyra::app::screens
