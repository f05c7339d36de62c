// Entries keyed by consecutive packet numbers: slot i holds packet `firstPacket` + i, and
// skipped numbers are absent slots. Packets are appended in increasing order only.
#pragma once

#include <cstdint>

#include "engine/transport/tuic/congestion_v2/ring_buffer.h"

namespace veyra::transport::tuic::congestion_v2 {

// Keeps per-packet records in a ring so that finding one is a subtraction, at the cost of a slot
// for each skipped number. Emplace appends, GetEntry looks up and RemoveUpTo drops the oldest. The
// ring, the count of present entries and the first number must change together. A pointer from
// GetEntry does not survive a later Emplace that grows the ring.
template <class T>
class PacketNumberIndexedQueue {
 public:
  using PacketNumber = std::int64_t;

  PacketNumberIndexedQueue() : entries_(256) {}

  // False for a number at or below the last slot, which is never stored.
  bool Emplace(PacketNumber pn, const T* entry) {
    if (pn == -1 || entry == nullptr) return false;
    // With nothing present the queue restarts at any number, even a lower one: after 5 is removed,
    // 3 is accepted.
    if (numberOfPresentEntries_ == 0) {
      while (!entries_.Empty()) entries_.PopFront();
      entries_.PushBack({true, *entry});
      numberOfPresentEntries_ = 1;
      firstPacket_ = pn;
      return true;
    }
    const PacketNumber last = firstPacket_ + static_cast<PacketNumber>(entries_.Len()) - 1;
    if (pn <= last) return false;
    // With only 10 stored, adding 13 first pushes absent slots for 11 and 12: four slots, two
    // present.
    for (PacketNumber gap = last + 1; gap < pn; ++gap) entries_.PushBack({false, T{}});
    entries_.PushBack({true, *entry});
    ++numberOfPresentEntries_;
    return true;
  }

  T* GetEntry(PacketNumber pn) {
    if (pn == -1 || entries_.Empty() || pn < firstPacket_ ||
        pn >= firstPacket_ + static_cast<PacketNumber>(entries_.Len()))
      return nullptr;
    auto& w = entries_.At(static_cast<std::size_t>(pn - firstPacket_));
    return w.present ? &w.entry : nullptr;
  }

  // Keeps `pn` itself. With 10 and 13 stored, RemoveUpTo(11) drops 10, then Clearup drops the
  // absent 11 and 12, leaving 13 first.
  void RemoveUpTo(PacketNumber pn) {
    while (!entries_.Empty() && firstPacket_ < pn) {
      if (entries_.PopFront().present) --numberOfPresentEntries_;
      ++firstPacket_;
    }
    Clearup();
  }

  std::size_t NumberOfPresentEntries() const { return numberOfPresentEntries_; }
  PacketNumber FirstPacket() const { return firstPacket_; }
  std::size_t Slots() const { return entries_.Len(); }
  std::size_t Capacity() const { return entries_.Capacity(); }

 private:
  struct EntryWrapper {
    bool present = false;
    T entry{};
  };

  void Clearup() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++firstPacket_;
    }
    if (entries_.Empty()) firstPacket_ = -1;
  }

  RingBuffer<EntryWrapper> entries_;
  std::size_t numberOfPresentEntries_ = 0;
  PacketNumber firstPacket_ = -1;
};

}  // namespace veyra::transport::tuic::congestion_v2
