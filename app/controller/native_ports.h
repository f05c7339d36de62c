// The process's receive ports for the engine inside this process, and the registry of named
// ports. A port is a number with a handler on the UI thread; a text posted to it from any thread
// reaches the handler on a later turn of the UI thread's event loop, in the order posted. A text
// for a port that is closed by then is dropped.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace veyra::app::controller {

class NativePorts final : public QObject {
 public:
  using Handler = std::function<void(const std::string& text)>;

  // Made on first use, on the UI thread.
  static NativePorts& instance();

  // UI thread.
  std::int64_t open(Handler handler);
  void close(std::int64_t port);
  bool isOpen(std::int64_t port) const;

  // Any thread; false when the port is not open now.
  bool post(std::int64_t port, std::string text);

  // The registry; a name holds one port (UI thread).
  void registerPortWithName(std::int64_t port, std::string name);
  void removePortNameMapping(std::string_view name);
  std::optional<std::int64_t> lookupPortByName(std::string_view name) const;

 private:
  void deliver(std::int64_t port, const std::string& text);

  std::map<std::int64_t, Handler> handlers_;
  std::map<std::string, std::int64_t, std::less<>> names_;
  std::int64_t next_ = 1;
  mutable std::mutex mu_;
  std::set<std::int64_t> open_;  // under mu_: what post may read from any thread
};

}  // namespace veyra::app::controller
