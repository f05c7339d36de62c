/*
 * Reads the time through an atomic function pointer, using the system clock while the pointer is
 * null.
 */
#include "engine/common/clock/clock.h"

#include <atomic>

namespace veyra::clock {

namespace {
std::atomic<NowFunc> source{nullptr};
}

Time Now() {
  NowFunc f = source.load(std::memory_order_acquire);
  return f ? f() : std::chrono::system_clock::now();
}

void SetNow(NowFunc f) { source.store(f, std::memory_order_release); }

}  // namespace veyra::clock
