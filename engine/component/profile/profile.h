// Process-wide switches of the stored profile state.
#pragma once

#include <atomic>

namespace veyra::component::profile {

// Whether the cache file records the member selected in each group. On from the start.
extern std::atomic<bool> StoreSelected;

}  // namespace veyra::component::profile
