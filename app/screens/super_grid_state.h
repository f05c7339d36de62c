// The drag-sort grid's state: its items, the cards that can be added, edit mode, the drag with
// its debounced reorder and the places the other cards glide to, the drop, the removal of a card
// and the save after edit mode. The views measure the cards and animate; this decides.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "app/controller/debouncer.h"
#include "app/model/dashboard_widget.h"
#include "app/screens/grid_layout.h"
#include "app/screens/widgets/screen_state.h"

namespace veyra::app::screens {

class SuperGridState : public ScreenState {
  Q_OBJECT
  Q_PROPERTY(bool isEditing READ isEditing WRITE setEditing NOTIFY editingChanged)
  Q_PROPERTY(bool showAdd READ showAdd NOTIFY showAddChanged)
  Q_PROPERTY(int draggedIndex READ draggedIndex NOTIFY dragChanged)
  Q_PROPERTY(bool isDropping READ isDropping NOTIFY dragChanged)
  Q_PROPERTY(int count READ count NOTIFY itemsChanged)

 public:
  using Item = const model::GridItem*;
  using Items = std::vector<Item>;
  using AddedItemsBuilder = std::function<Items(const Items&)>;
  using OnSave = std::function<void(const Items&)>;

  static constexpr controller::Millis kShiftDuration{300};
  static constexpr controller::Millis kRemoveDuration{300};
  static constexpr controller::Millis kSaveDelay{300};

  // What the views measure at the start of a drag or a removal: each card's size and offset
  // (relative to the grid), in item order, and the grid's size.
  struct Measure {
    std::vector<GridSize> sizes;
    std::vector<GridPoint> offsets;
    GridSize grid;
  };

  SuperGridState(Items children, controller::Debouncer& debouncer, OnSave onSave = {},
                 AddedItemsBuilder addedItemsBuilder = {},
                 controller::Clock& clock = controller::SystemClock::instance(),
                 QObject* parent = nullptr);
  // A save still waiting (the page went within 300 ms of leaving edit mode) runs now.
  ~SuperGridState() override;

  const Items& items() const { return items_; }
  const Items& addableItems() const { return addable_; }
  int count() const { return static_cast<int>(items_.size()); }
  // The owner's Add button: only while editing with something to add.
  bool showAdd() const { return editing_ && !addable_.empty(); }
  bool isEditing() const { return editing_; }
  int draggedIndex() const { return draggedIndex_; }
  bool isDropping() const { return dropping_; }
  const std::vector<int>& order() const { return order_; }
  int currentSlot() const { return currentSlot_; }
  GridPoint homeOffset() const { return homeOffset_; }
  // Where each item (by index) is drawn moved to; zero for a card without a shift.
  const std::vector<GridPoint>& shifts() const { return shifts_; }

  // The owner flips edit mode; switching it off saves (after a pending drop, then 300 ms).
  void setEditing(bool editing);
  // The add sheet's action: the item goes to the end.
  void add(Item item);
  // The owner's new children (its stored list changed): taken outside edit mode when they
  // differ from the items.
  void setChildren(Items children);

  void dragStart(int index, Measure measure);
  // The dragged card entered card `target`: the reorder toward it runs after 600 ms unless
  // another card is entered or the card is dropped first.
  Q_INVOKABLE void dragEnter(int target);
  // Drag end, accepted or not: the card flies home (the view calls landed() when it is there).
  Q_INVOKABLE void drop();
  Q_INVOKABLE void landed();
  // The remove button of card `index`: the others glide into the gap, the item leaves after
  // the card has faded (300 ms).
  void remove(int index, Measure measure);

 signals:
  void itemsChanged();
  void addableItemsChanged();
  void showAddChanged();
  void editingChanged();
  void dragChanged();  // draggedIndex, currentSlot, homeOffset or isDropping
  void shiftsChanged();

 private:
  void SetItems(Items items);
  // `showed`: showAdd before the change that asks for it.
  void RecomputeAddable(bool showed);
  void Reset();
  void Reorder(int target);
  void PackShifts(const std::vector<int>& order);
  void ScheduleSave();

  controller::Debouncer& debouncer_;
  OnSave onSave_;
  AddedItemsBuilder builder_;
  Items items_;
  Items addable_;
  bool editing_ = false;
  int draggedIndex_ = -1;
  bool dropping_ = false;
  bool saveAfterDrop_ = false;
  bool savePending_ = false;
  std::vector<int> order_;
  int currentSlot_ = -1;
  GridPoint homeOffset_;
  Measure measure_;
  std::vector<GridPoint> shifts_;
  Items removing_;  // fading out, leaving the items when their fade ends
};

}  // namespace veyra::app::screens
