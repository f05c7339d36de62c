// Pushed engine messages: the link queues each message text, and the dispatcher reads it on a
// later turn of the event loop and hands a typed record to every listener, in order of arrival.
#pragma once

#include <QObject>
#include <deque>
#include <string>
#include <vector>

#include "app/model/engine_views.h"

namespace veyra::app::controller {

// Receives the engine's pushes; every handler gets its own copy of the record.
class AppMessageListener {
 public:
  virtual ~AppMessageListener() = default;
  virtual void onLog(const model::Log& log) = 0;
  virtual void onDelay(const model::Delay& delay) = 0;
  virtual void onRequest(const model::Connection& connection) = 0;
  virtual void onLoaded(const std::string& providerName) = 0;
};

class MessageDispatcher final : public QObject {
 public:
  static MessageDispatcher& instance();
  MessageDispatcher() = default;

  // Listeners are called in registration order; one added twice is called once. A listener
  // removes itself before it is destroyed.
  void addListener(AppMessageListener* listener);
  void removeListener(AppMessageListener* listener);
  std::size_t listenerCount() const { return listeners_.size(); }

  // Queues the JSON text of one message; it is dispatched on a later turn of the event loop.
  void Queue(std::string text);

 private:
  void Drain();
  void Dispatch(const std::string& text);

  std::vector<AppMessageListener*> listeners_;
  std::deque<std::string> queue_;
  bool drainPosted_ = false;
};

}  // namespace veyra::app::controller
