/*
 * Works out the dashboard's column count, run-time text, tile layout data, edge scrolling and
 * start button presses. The first two are pure functions; the tile data and button keep a little
 * state and report whether it changed. Step moves nothing itself: its caller animates to the
 * target and asks again with the new position.
 */
#include "app/screens/dashboard_rules.h"

#include <algorithm>
#include <cmath>

#include "app/model/field_table.h"

namespace veyra::app::screens {

int dashboardColumns(double viewWidth) {
  // 1050 / 350 is exactly 3 and gives 12, while 1050.5 rounds up to 4 and gives 16. Negative
  // widths count as 0.
  return std::max(8, 4 * static_cast<int>(std::ceil(std::max(0.0, viewWidth) / 350)));
}

QString formatRunTime(std::optional<std::int64_t> milliseconds) {
  if (!milliseconds) return QStringLiteral("00:00:00");
  // Negative times count as 0. 3,723,000 ms is 3723 s: 1 hour, 62 whole minutes modulo 60 = 2, and
  // 3 seconds, so "01:02:03".
  const double s = static_cast<double>(std::max<std::int64_t>(*milliseconds, 0)) / 1000;
  const double hours = std::floor(s / 3600);
  if (hours > 99) return QStringLiteral("99:59:59");
  const double minutes = std::floor(std::fmod(s / 60, 60));
  const double seconds = std::floor(std::fmod(s, 60));
  auto two = [](double v) {
    return QStringLiteral("%1").arg(static_cast<int>(v), 2, 10, QChar('0'));
  };
  return two(hours) + ':' + two(minutes) + ':' + two(seconds);
}

bool GridTileData::Set(std::optional<std::int64_t> crossAxisCellCount,
                       std::optional<double> mainAxisCellCount) {
  // Compared before the fields are overwritten; an absent count differs from 0.
  const bool changed = cross_ != crossAxisCellCount || main_ != mainAxisCellCount;
  cross_ = crossAxisCellCount;
  main_ = mainAxisCellCount;
  return changed;
}

std::string GridTileData::Text() const {
  using model::detail::Codec;
  std::string out = "crossAxisCellCount=";
  Codec<std::optional<std::int64_t>>::Text(out, cross_);
  out += "; mainAxisCellCount=";
  Codec<std::optional<double>>::Text(out, main_);
  out += ';';
  return out;
}

std::optional<ScrollStep> EdgeAutoScroller::Step(double viewStart, double viewEnd, double rectStart,
                                                 double rectEnd, double position,
                                                 double minPosition, double maxPosition) const {
  double target = position;
  // The start edge is tested first, so it wins when the rectangle passes both edges and there is
  // room to scroll back.
  if (rectStart < viewStart && position > minPosition)
    target = std::max(minPosition, position - std::max(viewStart - rectStart, kMinStep));
  else if (rectEnd > viewEnd && position < maxPosition)
    target = std::min(maxPosition, position + std::max(rectEnd - viewEnd, kMinStep));
  // A remainder under 1 px counts as arrived, which ends the caller's repeated asking.
  if (std::abs(target - position) < 1) return std::nullopt;
  return ScrollStep{target, static_cast<int>(std::lround(1000 / velocityFactor_))};
}

bool StartButtonState::RunTimeChanged(bool present) {
  if (present == isStart_) return false;
  isStart_ = present;
  return true;
}

std::optional<bool> StartButtonState::Press(bool runTimePresent) {
  if (isStart_ != runTimePresent) return std::nullopt;
  // Flipped before the run time follows, so a second quick press finds the two unequal and returns
  // none.
  isStart_ = !isStart_;
  return isStart_;
}

}  // namespace veyra::app::screens
