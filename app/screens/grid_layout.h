// The card grid's geometry: the column-height layout of its tiles, the skyline packing that gives
// the places the cards glide to while one is dragged or removed, and the reorder of the visual
// order. Plain numbers in logical pixels; the grid's views only draw what these return.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace veyra::app::screens {

// Two lengths closer than this are equal for the grid (a pixel, not a rounding epsilon).
inline constexpr double kGridTolerance = 1.0000000001;
// The grid's spacing between rows and between columns.
inline constexpr double kGridSpacing = 16;

// One tile's spans: columns (none is 1) and square rows (none is the card's own height).
struct GridSpan {
  std::optional<int> crossAxisCellCount;
  std::optional<double> mainAxisCellCount;
};

struct GridRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct GridLayoutResult {
  double pitch = 0;              // column pitch: (width + spacing) / columns
  std::vector<GridRect> places;  // one per tile, in tile order
  double width = 0, height = 0;  // the grid's own size
};

struct GridSize {
  double width = 0, height = 0;
};

struct GridPoint {
  double x = 0, y = 0;
};

class GridLayout {
 public:
  // The card's own height at the given width, asked only for tiles without a row span.
  using OwnHeight = std::function<double(std::size_t index, double width)>;

  // Each tile at the lowest height where its columns fit, leftmost among equal heights.
  static GridLayoutResult Layout(double width, int columns, std::span<const GridSpan> tiles,
                                 const OwnHeight& ownHeight);

  // Places for cards of the given sizes, in that order, within a grid of the given size: each at
  // the lowest skyline height where it fits, leftmost among equal heights.
  static std::vector<GridPoint> Pack(double gridWidth, double gridHeight,
                                     std::span<const GridSize> sizes);

  // The debounced reorder: the dragged card (`draggedIndex` into the items, now at `currentSlot`
  // of `order`) moves to the slot of item `target`; the cards between move one place toward the
  // slot it left. False, nothing changed, when no card is dragged or the slot is the same.
  static bool Reorder(std::vector<int>& order, int& currentSlot, int draggedIndex, int target,
                      std::size_t itemCount);

  // The items after a drop: the item at `from` removed and inserted at `to`.
  template <typename T>
  static std::vector<T> Moved(std::vector<T> items, std::size_t from, std::size_t to) {
    if (from >= items.size() || to >= items.size() || from == to) return items;
    T moved = std::move(items[from]);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(from));
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
    return items;
  }
};

}  // namespace veyra::app::screens
