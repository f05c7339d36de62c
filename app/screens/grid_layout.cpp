/*
 * Places cards by tracking how far down each part of the grid is filled and putting the next card
 * at the lowest level where its whole width fits. Layout keeps one height per column, while Pack
 * works on free pixel widths with a skyline of segments; the same tolerance and left-first scan
 * make both agree on unchanged cards. Reorder only permutes indices, through Moved.
 */
#include "app/screens/grid_layout.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace veyra::app::screens {

GridLayoutResult GridLayout::Layout(double width, int columns, std::span<const GridSpan> tiles,
                                    const OwnHeight& ownHeight) {
  GridLayoutResult out;
  out.width = width;
  // At least one column, or the division below and max_element over the heights would have nothing
  // to work on.
  columns = std::max(columns, 1);
  // The last column has no gap after it, so one spacing is added first: 784 in 4 columns gives 800
  // / 4 = 200, and a span of 2 is 384 wide.
  const double g = (width + kGridSpacing) / columns;
  out.pitch = g;
  std::vector<double> heights(static_cast<std::size_t>(columns), 0.0);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const int n = std::clamp(tiles[i].crossAxisCellCount.value_or(1), 1, columns);
    const double w = n * g - kGridSpacing;
    const double h = tiles[i].mainAxisCellCount ? *tiles[i].mainAxisCellCount * g - kGridSpacing
                                                : (ownHeight ? ownHeight(i, w) : 0.0);
    double best = std::numeric_limits<double>::infinity();
    int bestColumn = 0;
    for (double candidate : heights) {
      // A later level must be lower by at least the tolerance, so near-equal columns keep the
      // leftmost place.
      if (!(best - candidate >= kGridTolerance)) continue;
      int run = 0;
      for (int c = 0; c < columns; ++c) {
        if (heights[static_cast<std::size_t>(c)] < candidate + kGridTolerance) {
          if (++run == n) {
            best = candidate;
            bestColumn = c - n + 1;
            break;
          }
        } else {
          run = 0;
          // Too few columns remain to the right for a new run.
          if (columns - (c + 1) < n) break;
        }
      }
    }
    out.places.push_back({bestColumn * g, best, w, h});
    for (int c = bestColumn; c < bestColumn + n; ++c)
      heights[static_cast<std::size_t>(c)] = best + h + kGridSpacing;
  }
  const double highest = *std::max_element(heights.begin(), heights.end());
  // Each column height ends with a spacing, which is taken off the bottom; with no tiles this
  // would be -16, hence the floor at 0.
  out.height = std::max(0.0, highest - kGridSpacing);
  return out;
}

namespace {

// A level stretch of the skyline, starting where the previous segment ends, or at 0 for the first.
struct Segment {
  double end;
  double height;
};

}  // namespace

std::vector<GridPoint> GridLayout::Pack(double gridWidth, double gridHeight,
                                        std::span<const GridSize> sizes) {
  std::vector<Segment> skyline{{gridWidth, 0.0}};
  std::vector<GridPoint> out;
  out.reserve(sizes.size());
  for (const GridSize& size : sizes) {
    const double w = size.width;
    double best = std::numeric_limits<double>::infinity();
    double bestX = 0;
    for (const Segment& level : skyline) {
      const double d = level.height;
      if (!(best - d >= kGridTolerance)) continue;
      bool inRun = false;
      double runStart = 0;
      for (std::size_t j = 0; j < skyline.size(); ++j) {
        const double start = j == 0 ? 0.0 : skyline[j - 1].end;
        if (skyline[j].height >= d + kGridTolerance) {
          inRun = false;
          continue;
        }
        if (!inRun) {
          inRun = true;
          runStart = start;
        }
        const double need = runStart + w;
        // Later runs start further right, so this level cannot fit the card either.
        if (need - gridWidth >= kGridTolerance) break;
        // The last segment also accepts a card that sticks out by less than the tolerance.
        if (skyline[j].end >= need || j + 1 == skyline.size()) {
          best = d;
          bestX = runStart;
          break;
        }
      }
    }
    if (best == std::numeric_limits<double>::infinity()) {
      // Wider than the grid: at the left, above everything.
      best = std::accumulate(skyline.begin(), skyline.end(), 0.0,
                             [](double m, const Segment& s) { return std::max(m, s.height); });
      bestX = 0;
    }
    out.push_back({bestX, best});

    // The gap is part of the raised stretch: a 384 x 84 card at 0 in a 784 grid leaves segments
    // ending at 400 (height 100) and 784 (height 0).
    const double newEnd = std::min(gridWidth, bestX + w + kGridSpacing);
    const double newHeight = std::min(gridHeight, best + size.height + kGridSpacing);
    std::vector<Segment> next;
    double start = 0;
    bool inserted = false;
    for (const Segment& s : skyline) {
      if (s.end <= bestX) {
        next.push_back(s);
      } else {
        // The segment under the card's left edge keeps the part before it.
        if (start < bestX) next.push_back({bestX, s.height});
        if (!inserted && s.end >= newEnd) {
          next.push_back({newEnd, newHeight});
          inserted = true;
        }
        if (s.end > newEnd) next.push_back(s);
      }
      start = s.end;
    }
    if (!inserted) next.push_back({newEnd, newHeight});
    skyline = std::move(next);
  }
  return out;
}

bool GridLayout::Reorder(std::vector<int>& order, int& currentSlot, int draggedIndex, int target,
                         std::size_t itemCount) {
  if (draggedIndex < 0 || static_cast<std::size_t>(draggedIndex) >= itemCount) return false;
  const auto it = std::find(order.begin(), order.end(), target);
  if (it == order.end()) return false;
  // Looked up in the order as it is now, since earlier moves have already shifted the cards.
  const int targetSlot = static_cast<int>(it - order.begin());
  if (targetSlot == currentSlot || currentSlot < 0 ||
      static_cast<std::size_t>(currentSlot) >= order.size())
    return false;
  order = Moved(std::move(order), static_cast<std::size_t>(currentSlot),
                static_cast<std::size_t>(targetSlot));
  currentSlot = targetSlot;
  return true;
}

}  // namespace veyra::app::screens
