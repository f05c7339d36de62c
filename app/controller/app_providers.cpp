/*
 * Replaces the first stored provider with a matching name by setting a changed copy of the list;
 * without a match nothing is set, so no listener is notified.
 */
#include "app/controller/app_providers.h"

namespace veyra::app::controller {

void setProvider(model::AppStateProvider<std::vector<model::ExternalProvider>>& provider,
                 const std::optional<model::ExternalProvider>& value) {
  if (!value) return;
  const auto& list = provider.Read();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].name != value->name) continue;
    auto copy = list;
    copy[i] = *value;
    provider.Set(std::move(copy));
    return;
  }
}

}  // namespace veyra::app::controller
