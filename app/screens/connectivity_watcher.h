// Calls back on every change of the platform's network connectivity: each event is the list of
// connection kinds, and an event that repeats the previous list is skipped.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace veyra::app::screens {

class ConnectivityWatcher {
 public:
  using Kinds = std::vector<std::string>;  // "wifi", "ethernet", "mobile", "bluetooth", "none"
  // Subscribes `onEvent` to a stream of connectivity events; the result cancels.
  using Stream = std::function<std::function<void()>(std::function<void(Kinds)> onEvent)>;

  // QNetworkInformation's transport medium and reachability; no events without a backend.
  static Stream platformStream();

  explicit ConnectivityWatcher(std::function<void()> onChange, Stream stream = platformStream());
  ~ConnectivityWatcher();
  ConnectivityWatcher(const ConnectivityWatcher&) = delete;
  ConnectivityWatcher& operator=(const ConnectivityWatcher&) = delete;

 private:
  std::function<void()> onChange_;
  std::function<void()> cancel_;
  bool seen_ = false;
  Kinds last_;
};

}  // namespace veyra::app::screens
