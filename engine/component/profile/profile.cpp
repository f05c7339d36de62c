/*
 * Defines the switch once; being atomic, threads may share it.
 */
#include "engine/component/profile/profile.h"

namespace veyra::component::profile {

std::atomic<bool> StoreSelected{true};

}  // namespace veyra::component::profile
