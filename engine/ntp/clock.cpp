/*
 * Adds a stored offset to the system time while the applied flag is on. Three process-wide atomics
 * hold the state, so any thread can read the time without a lock. Offset and flag are independent:
 * turning the flag off leaves the offset in place.
 */
#include "engine/ntp/clock.h"

#include <atomic>

namespace veyra::ntp {

namespace {
std::atomic<std::int64_t> offsetNs{0};
std::atomic<bool> applied{false};
std::atomic<Time (*)()> systemNow{nullptr};
}  // namespace

Time SystemNow() {
  // Loaded once, so a reset to null cannot fall between the check and the call.
  auto f = systemNow.load(std::memory_order_acquire);
  return f ? f() : std::chrono::system_clock::now();
}

Time Now() {
  auto t = SystemNow();
  if (!applied.load(std::memory_order_acquire)) return t;
  auto d = offsetNs.load(std::memory_order_acquire);
  if (d == 0) return t;
  return t + std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(d));
}

std::chrono::nanoseconds Offset() {
  return std::chrono::nanoseconds(offsetNs.load(std::memory_order_acquire));
}
void SetOffset(std::chrono::nanoseconds d) { offsetNs.store(d.count(), std::memory_order_release); }
void SetApplied(bool on) { applied.store(on, std::memory_order_release); }
bool Applied() { return applied.load(std::memory_order_acquire); }

void SetSystemClockForTest(Time (*now)()) { systemNow.store(now, std::memory_order_release); }

}  // namespace veyra::ntp
