// The screens' text measurer: the height of one line ("X") in each text style of the theme,
// measured once per style and text scale and kept.
#pragma once

#include <QHash>
#include <QString>

#include "app/controller/global_state.h"

namespace veyra::app::screens {

class ScreenViewController final : public controller::ViewController {
 public:
  explicit ScreenViewController(double textScaleFactor = 1.0) : scale_(textScaleFactor) {}
  double textScaleFactor() const { return scale_; }
  // `style`: a type-scale role of the Theme ("bodyMedium"); 0 for an unknown one.
  double textHeight(const QString& style);

 private:
  double scale_;
  QHash<QString, double> heights_;
};

}  // namespace veyra::app::screens
