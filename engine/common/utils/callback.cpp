/*
 * Keeps the process-wide function that starts callbacks and hands each callback to it, or to a
 * detached thread when none is installed.
 */
#include "engine/common/utils/callback.h"

#include <mutex>
#include <thread>

namespace veyra::utils {

namespace {
std::mutex spawnerMu;
std::function<void(std::function<void()>)> spawner;
}  // namespace

void SetCallbackSpawner(std::function<void(std::function<void()>)> s) {
  std::lock_guard lock(spawnerMu);
  spawner = std::move(s);
}

void SpawnCallback(std::function<void()> fn) {
  std::function<void(std::function<void()>)> s;
  {
    // Copied under the lock but called after it is released, so a spawner may itself call
    // SetCallbackSpawner without deadlocking.
    std::lock_guard lock(spawnerMu);
    s = spawner;
  }
  if (s) return s(std::move(fn));
  std::thread(std::move(fn)).detach();
}

}  // namespace veyra::utils
