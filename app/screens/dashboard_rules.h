// The dashboard's small rules: its column count, the run-time text of the start button, the
// start button's press and width, the card grid's tile layout data and its edge auto-scroller.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

namespace veyra::app::screens {

// 4 columns per started 350 px of view width, never fewer than 8.
int dashboardColumns(double viewWidth);

// "HH:MM:SS" of a run time in milliseconds; none is "00:00:00", 100 hours and more "99:59:59".
QString formatRunTime(std::optional<std::int64_t> milliseconds);

// What a grid tile writes into its child's layout data.
class GridTileData {
 public:
  // Takes both counts; true when either changed, so the grid lays out again.
  bool Set(std::optional<std::int64_t> crossAxisCellCount, std::optional<double> mainAxisCellCount);
  std::optional<std::int64_t> crossAxisCellCount() const { return cross_; }
  std::optional<double> mainAxisCellCount() const { return main_; }
  // "crossAxisCellCount=4; mainAxisCellCount=null;"
  std::string Text() const;

 private:
  std::optional<std::int64_t> cross_;
  std::optional<double> main_;
};

// One step of scrolling toward the edge the dragged card passes.
struct ScrollStep {
  double offset = 0;   // the scroll position to animate to
  int durationMs = 0;  // linear, 1000 / velocity factor
};

// Scrolls the enclosing area while the dragged card's rectangle passes its start or end edge:
// each step goes at least 20 px (or as far as the rectangle passes the edge) within the scroll
// range, over 1000 / velocity factor ms; the owner asks again after every step.
class EdgeAutoScroller {
 public:
  static constexpr double kVelocityFactor = 40;
  static constexpr double kMinStep = 20;

  explicit EdgeAutoScroller(double velocityFactor = kVelocityFactor)
      : velocityFactor_(velocityFactor) {}

  // Extents along the scroll axis on screen: the area's visible start and end and the dragged
  // rectangle's start and end; `position` within [minPosition, maxPosition]. None when the
  // rectangle is inside the area or the area cannot scroll that way (by at least 1 px).
  std::optional<ScrollStep> Step(double viewStart, double viewEnd, double rectStart, double rectEnd,
                                 double position, double minPosition, double maxPosition) const;

 private:
  double velocityFactor_;
};

// The start button's own idea of whether the proxy runs, and its press rule.
class StartButtonState {
 public:
  static constexpr double kHeight = 56;
  static constexpr double kStoppedWidth = 120;
  static constexpr double kRunningWidth = 150;

  // Both inputs of the visibility: initialised, and profiles with groups to show.
  static bool Visible(bool isInit, bool hasProfile) { return isInit && hasProfile; }

  explicit StartButtonState(bool runTimePresent) : isStart_(runTimePresent) {}

  bool isStart() const { return isStart_; }
  double width() const { return isStart_ ? kRunningWidth : kStoppedWidth; }

  // The run time appeared or went: true when `isStart` followed it (the icon animates).
  bool RunTimeChanged(bool present);

  // A press: the value to hand to setRunning, or none when the previous press has not reached
  // the run time yet.
  std::optional<bool> Press(bool runTimePresent);

 private:
  bool isStart_;
};

}  // namespace veyra::app::screens
