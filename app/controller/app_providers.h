// The small write operations on the stored providers that the screens and the controller use.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/state_providers.h"

namespace veyra::app::controller {

// Reads the value, applies `fn` and writes the result.
template <class R, class V, class F>
void updateProviderState(model::FieldProvider<R, V>& provider, F&& fn) {
  provider.Set(std::forward<F>(fn)(provider.Read()));
}

// Adds one item to a ring provider: the new value shares the storage and has a new identity, so
// it notifies once and every earlier holder sees the item.
template <class T>
void appendRing(model::AppStateProvider<model::SharedList<T>>& provider, T item) {
  provider.Set(provider.Read().Append(std::move(item)));
}

// Replaces the provider of the same name; none, or a name not in the list, changes nothing.
void setProvider(model::AppStateProvider<std::vector<model::ExternalProvider>>& provider,
                 const std::optional<model::ExternalProvider>& value);

}  // namespace veyra::app::controller
