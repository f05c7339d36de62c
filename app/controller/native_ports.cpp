/*
 * Keeps text handlers by port number and moves posted texts to the UI thread before running them.
 * post checks only open_, which mu_ guards, while handlers_ and names_ have no lock and so belong
 * to the UI thread. deliver looks the port up again, because it can close between the queueing and
 * the call.
 */
#include "app/controller/native_ports.h"

namespace veyra::app::controller {

NativePorts& NativePorts::instance() {
  static NativePorts* ports = new NativePorts;  // lives as long as the process
  return *ports;
}

std::int64_t NativePorts::open(Handler handler) {
  // Numbers count up from 1 and are not reused, so a text still queued for a closed port cannot
  // reach a later one.
  const std::int64_t port = next_++;
  handlers_[port] = std::move(handler);
  std::lock_guard lock(mu_);
  open_.insert(port);
  return port;
}

void NativePorts::close(std::int64_t port) {
  handlers_.erase(port);
  std::lock_guard lock(mu_);
  open_.erase(port);
}

bool NativePorts::isOpen(std::int64_t port) const {
  std::lock_guard lock(mu_);
  return open_.count(port) > 0;
}

bool NativePorts::post(std::int64_t port, std::string text) {
  if (!isOpen(port)) return false;
  QMetaObject::invokeMethod(
      this, [this, port, text = std::move(text)] { deliver(port, text); }, Qt::QueuedConnection);
  return true;
}

void NativePorts::deliver(std::int64_t port, const std::string& text) {
  auto it = handlers_.find(port);
  if (it == handlers_.end()) return;
  Handler handler = it->second;  // the handler may close its own port
  handler(text);
}

void NativePorts::registerPortWithName(std::int64_t port, std::string name) {
  names_[std::move(name)] = port;
}

void NativePorts::removePortNameMapping(std::string_view name) {
  if (auto it = names_.find(name); it != names_.end()) names_.erase(it);
}

std::optional<std::int64_t> NativePorts::lookupPortByName(std::string_view name) const {
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace veyra::app::controller
