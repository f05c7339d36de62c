/*
 * Keeps the cards in `items_` and, while one is dragged, a separate list of their indexes in
 * `order_`. Entering a card schedules a reorder, which changes only `order_` and the shifts the
 * views draw; `items_` itself changes when the view reports the landing. Removal works the same
 * way: the shifts come first and the item goes when its timer fires. Each change of the items
 * passes through SetItems, which clears the drag and rebuilds the addable cards.
 */
#include "app/screens/super_grid_state.h"

#include <QPointer>
#include <algorithm>
#include <numeric>

namespace veyra::app::screens {

using model::DebounceTag;

SuperGridState::SuperGridState(Items children, controller::Debouncer& debouncer, OnSave onSave,
                               AddedItemsBuilder addedItemsBuilder, controller::Clock& clock,
                               QObject* parent)
    : ScreenState(clock, parent),
      debouncer_(debouncer),
      onSave_(std::move(onSave)),
      builder_(std::move(addedItemsBuilder)),
      items_(std::move(children)) {
  Reset();
  RecomputeAddable(showAdd());
}

SuperGridState::~SuperGridState() {
  if (!savePending_ || !onSave_) return;
  // Saves the list as if running animations had ended: a flying card counts as landed and fading
  // cards are left out. The move comes first because its positions refer to the full `items_`.
  Items kept = dropping_ ? GridLayout::Moved(items_, static_cast<std::size_t>(draggedIndex_),
                                             static_cast<std::size_t>(currentSlot_))
                         : items_;
  std::erase_if(kept, [this](Item item) {
    return std::find(removing_.begin(), removing_.end(), item) != removing_.end();
  });
  onSave_(kept);
}

void SuperGridState::SetItems(Items items) {
  items_ = std::move(items);
  // The order and shifts get the new length before itemsChanged, so a view reacting to it can
  // index them by the new items.
  Reset();
  emit itemsChanged();
  RecomputeAddable(showAdd());
}

void SuperGridState::RecomputeAddable(bool showed) {
  Items next = builder_ ? builder_(items_) : Items{};
  if (next != addable_) {
    addable_ = std::move(next);
    emit addableItemsChanged();
  }
  if (showAdd() != showed) emit showAddChanged();
}

void SuperGridState::Reset() {
  draggedIndex_ = -1;
  currentSlot_ = -1;
  homeOffset_ = {};
  measure_ = {};
  order_.resize(items_.size());
  std::iota(order_.begin(), order_.end(), 0);
  shifts_.assign(items_.size(), GridPoint{});
  emit dragChanged();
  emit shiftsChanged();
}

void SuperGridState::setEditing(bool editing) {
  if (editing == editing_) return;
  // Must be read before `editing_` changes, since showAdd depends on it; afterwards the old value
  // is lost and showAddChanged could not be decided.
  const bool showed = showAdd();
  editing_ = editing;
  emit editingChanged();
  RecomputeAddable(showed);
  if (!editing_ && onSave_) ScheduleSave();
}

void SuperGridState::ScheduleSave() {
  savePending_ = true;
  // While a card flies, `items_` still has the old order, so landed() starts the timer instead.
  // `savePending_` is already set, which lets the destructor save if the grid goes first.
  if (dropping_) {
    saveAfterDrop_ = true;
    return;
  }
  after(kSaveDelay, [this] {
    savePending_ = false;
    onSave_(items_);
  });
}

void SuperGridState::add(Item item) {
  Items next = items_;
  next.push_back(item);
  SetItems(std::move(next));
}

void SuperGridState::setChildren(Items children) {
  if (editing_ || dropping_ || !removing_.empty() || children == items_) return;
  SetItems(std::move(children));
}

void SuperGridState::dragStart(int index, Measure measure) {
  if (dropping_ || index < 0 || static_cast<std::size_t>(index) >= items_.size()) return;
  Reset();
  measure_ = std::move(measure);
  // Missing measurements are filled with default values, so every item index is valid in both
  // lists.
  measure_.sizes.resize(items_.size());
  measure_.offsets.resize(items_.size());
  draggedIndex_ = index;
  currentSlot_ = index;
  homeOffset_ = measure_.offsets[static_cast<std::size_t>(index)];
  emit dragChanged();
}

void SuperGridState::dragEnter(int target) {
  // The debouncer belongs to the caller and can outlive the grid; the QPointer turns null then and
  // the call does nothing.
  debouncer_.debounce(DebounceTag::handleWill, [self = QPointer<SuperGridState>(this), target] {
    if (self) self->Reorder(target);
  });
}

void SuperGridState::Reorder(int target) {
  if (released()) return;
  if (!GridLayout::Reorder(order_, currentSlot_, draggedIndex_, target, items_.size())) return;
  PackShifts(order_);
  emit dragChanged();
}

void SuperGridState::PackShifts(const std::vector<int>& order) {
  std::vector<GridSize> sizes;
  for (int i : order) sizes.push_back(measure_.sizes[static_cast<std::size_t>(i)]);
  const auto places = GridLayout::Pack(measure_.grid.width, measure_.grid.height, sizes);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto i = static_cast<std::size_t>(order[k]);
    // A shift is the packed place minus the measured offset. With order {1, 2, 3, 0}, card 0 gets
    // the last place, (400, 100), from (0, 0) and shifts by (400, 100).
    shifts_[i] = {places[k].x - measure_.offsets[i].x, places[k].y - measure_.offsets[i].y};
    if (order[k] == draggedIndex_) homeOffset_ = places[k];
  }
  emit shiftsChanged();
}

void SuperGridState::drop() {
  // Cancelled first so that a late reorder cannot change the target slot while the card flies
  // home.
  debouncer_.cancelDebounce(DebounceTag::handleWill);
  if (draggedIndex_ < 0 || dropping_) return;
  dropping_ = true;
  emit dragChanged();
}

void SuperGridState::landed() {
  if (!dropping_) return;
  dropping_ = false;
  const auto from = static_cast<std::size_t>(draggedIndex_);
  const auto to = static_cast<std::size_t>(currentSlot_);
  SetItems(GridLayout::Moved(items_, from, to));
  if (saveAfterDrop_) {
    saveAfterDrop_ = false;
    after(kSaveDelay, [this] {
      savePending_ = false;
      onSave_(items_);
    });
  }
}

void SuperGridState::remove(int index, Measure measure) {
  if (dropping_ || draggedIndex_ >= 0 || index < 0 ||
      static_cast<std::size_t>(index) >= items_.size())
    return;
  measure_ = std::move(measure);
  measure_.sizes.resize(items_.size());
  measure_.offsets.resize(items_.size());
  // The item is remembered rather than its index, because another removal may end earlier and move
  // the indexes.
  const Item gone = items_[static_cast<std::size_t>(index)];
  removing_.push_back(gone);
  std::vector<int> rest;
  for (int i : order_) {
    const Item item = items_[static_cast<std::size_t>(i)];
    if (std::find(removing_.begin(), removing_.end(), item) == removing_.end()) rest.push_back(i);
  }
  PackShifts(rest);
  after(kRemoveDuration, [this, gone] {
    removing_.erase(std::find(removing_.begin(), removing_.end(), gone));
    Items next = items_;
    if (auto it = std::find(next.begin(), next.end(), gone); it != next.end()) next.erase(it);
    SetItems(std::move(next));
  });
}

}  // namespace veyra::app::screens
