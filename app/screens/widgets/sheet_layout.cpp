/*
 * Decides how a sheet or side page opens from the view width alone, then computes where the moving
 * panel and its barrier stand. The free functions return a typed plan, and the SheetLayout methods
 * turn that plan into a map for QML. Mobile widths return early with most plan defaults intact;
 * wider ones fill in the side-sheet fields.
 */
#include "app/screens/widgets/sheet_layout.h"

#include "app/controller/derived_providers.h"
#include "app/screens/widgets/motion_curves.h"

namespace veyra::app::screens {
namespace {

bool mobile(double viewWidth) {
  return controller::viewModeOf(viewWidth) == model::ViewMode::mobile;
}

QVariantMap toMap(const SheetPlan& p) {
  // Indexed by the enum's value, so the names must keep the order of SheetPlan::Kind.
  static const char* kKinds[] = {"bottomSheet", "sideSheet", "fullRoute"};
  return {{QStringLiteral("kind"), QString::fromLatin1(kKinds[static_cast<int>(p.kind)])},
          {QStringLiteral("width"), p.width},
          {QStringLiteral("barrier"), p.barrier},
          {QStringLiteral("blur"), p.blur},
          {QStringLiteral("closeAction"), p.closeAction},
          {QStringLiteral("implyLeading"), p.implyLeading}};
}

}  // namespace

SheetPlan sheetPlan(double viewWidth, double width) {
  SheetPlan p;
  if (mobile(viewWidth)) {
    p.kind = SheetPlan::Kind::bottomSheet;
    return p;
  }
  // Zero, negative and NaN widths all fail this test and get the default of 320.
  p.width = width > 0 ? width : kSheetDefaultWidth;
  p.closeAction = true;
  return p;
}

SheetPlan extendPagePlan(double viewWidth, double width, bool implyLeading, bool blur) {
  SheetPlan p;
  if (mobile(viewWidth)) {
    // On mobile the caller's width, blur and implyLeading are ignored: width stays 0, and the back
    // button is always on.
    p.kind = SheetPlan::Kind::fullRoute;
    p.implyLeading = true;
    return p;
  }
  p.width = width > 0 ? width : kExtendPageDefaultWidth;
  p.barrier = kExtendPageBarrier;
  p.blur = blur;
  // Exactly one way out is shown, the close action or the page's own leading button.
  p.closeAction = !implyLeading;
  p.implyLeading = implyLeading;
  return p;
}

double sideSheetLeft(double available, double sheetWidth, double routeValue) {
  // Built on the first call and reused, as this runs for each position of the animation.
  static const QEasingCurve curve = curves::sideSheet();
  return available - sheetWidth * curve.valueForProgress(routeValue);
}

double barrierOpacity(double barrier, double routeValue) {
  static const QEasingCurve curve = curves::ease();
  return barrier * curve.valueForProgress(routeValue);
}

QVariantMap SheetLayout::sheetPlan(double viewWidth, double width) {
  // The qualifier is needed: inside the class the plain name finds this method, not the free
  // function.
  return toMap(screens::sheetPlan(viewWidth, width));
}

QVariantMap SheetLayout::extendPagePlan(double viewWidth, double width, bool implyLeading,
                                        bool blur) {
  return toMap(screens::extendPagePlan(viewWidth, width, implyLeading, blur));
}

}  // namespace veyra::app::screens
