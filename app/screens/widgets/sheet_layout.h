// How sheets and side pages open for a width, and where a side sheet stands while it moves.
#pragma once

#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

inline constexpr double kSideSheetBarrier = 0.54;    // black, a plain side sheet
inline constexpr double kExtendPageBarrier = 0.38;   // black, a page opened beside
inline constexpr double kSheetDefaultWidth = 320;    // showSheet
inline constexpr double kExtendPageDefaultWidth = 300;
inline constexpr double kBlurDeviation = 5;

struct SheetPlan {
  enum class Kind { bottomSheet, sideSheet, fullRoute };
  Kind kind = Kind::sideSheet;
  double width = 0;         // the side sheet's width (its maximum for showSheet)
  double barrier = kSideSheetBarrier;  // opacity of the black barrier
  bool blur = false;
  bool closeAction = false;   // a 56 x 56 close button at the title bar's end
  bool implyLeading = false;  // the frame's automatic back button
};

// showSheet: a bottom sheet (no title) up to the mobile width, else a side sheet of at most
// `width` with a header and its close button.
SheetPlan sheetPlan(double viewWidth, double width = kSheetDefaultWidth);
// showExtendPage: a full route with a back button on mobile, else a side sheet `width` wide
// (300 when not above 0) with a dimmer barrier, the blur when asked and a close action unless
// the page implies its own leading.
SheetPlan extendPagePlan(double viewWidth, double width, bool implyLeading, bool blur);

// The panel's left edge: the available width less its own width times the route value
// through the side-sheet curve; it may lie left of 0 for a panel wider than the window.
double sideSheetLeft(double available, double sheetWidth, double routeValue);
// The barrier's opacity for the route value (faded in along the ease curve).
double barrierOpacity(double barrier, double routeValue);

class SheetLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double blurDeviation READ blurDeviation CONSTANT)
  Q_PROPERTY(double sideSheetBarrier READ sideSheetBarrier CONSTANT)

 public:
  using QObject::QObject;
  static double blurDeviation() { return kBlurDeviation; }
  static double sideSheetBarrier() { return kSideSheetBarrier; }
  // {kind: "bottomSheet" | "sideSheet" | "fullRoute", width, barrier, blur, closeAction,
  //  implyLeading}
  Q_INVOKABLE static QVariantMap sheetPlan(double viewWidth, double width);
  Q_INVOKABLE static QVariantMap extendPagePlan(double viewWidth, double width,
                                                bool implyLeading, bool blur);
  Q_INVOKABLE static double sideSheetLeft(double available, double sheetWidth,
                                          double routeValue) {
    return screens::sideSheetLeft(available, sheetWidth, routeValue);
  }
  Q_INVOKABLE static double barrierOpacity(double barrier, double routeValue) {
    return screens::barrierOpacity(barrier, routeValue);
  }
};

}  // namespace veyra::app::screens
