/*
 * Turns engine messages, queued as JSON text, into typed records for the registered listeners.
 * Queue posts a Drain to the event loop, Drain takes texts from the front, and Dispatch checks the
 * envelope before it reads the record. A text that cannot be read is dropped without stopping
 * those behind it. The queue, the flag and the listener list have no lock, so calls belong on the
 * dispatcher's own thread.
 */
#include "app/controller/message_dispatcher.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/model/bridge.h"
#include "app/model/utils.h"

namespace veyra::app::controller {
namespace {

using model::Json;

// WrongShape("loaded", "a text") reads "message of type loaded: data is not a text".
Error WrongShape(std::string_view type, std::string_view expected) {
  return Error::New(
      std::string("message of type ").append(type).append(": data is not ").append(expected));
}

}  // namespace

MessageDispatcher& MessageDispatcher::instance() {
  static MessageDispatcher* dispatcher = new MessageDispatcher;  // lives as long as the process
  return *dispatcher;
}

void MessageDispatcher::addListener(AppMessageListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
    listeners_.push_back(listener);
}

void MessageDispatcher::removeListener(AppMessageListener* listener) {
  std::erase(listeners_, listener);
}

void MessageDispatcher::Queue(std::string text) {
  queue_.push_back(std::move(text));
  // One posted Drain serves all texts queued before it runs, so three calls in one turn post a
  // single event.
  if (drainPosted_) return;
  drainPosted_ = true;
  QMetaObject::invokeMethod(
      this, [this] { Drain(); }, Qt::QueuedConnection);
}

void MessageDispatcher::Drain() {
  // Cleared before the handlers run, so that a Queue call made by one of them posts a fresh Drain.
  drainPosted_ = false;
  // Only what was queued before this turn; what the handlers cause waits for the next one.
  std::size_t n = queue_.size();
  // A handler that spins a nested event loop can let an inner Drain empty the queue, so the count
  // alone does not prove that a front element exists.
  for (std::size_t i = 0; i < n && !queue_.empty(); ++i) {
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    Dispatch(text);
  }
  if (!queue_.empty() && !drainPosted_) {
    drainPosted_ = true;
    QMetaObject::invokeMethod(
        this, [this] { Drain(); }, Qt::QueuedConnection);
  }
}

void MessageDispatcher::Dispatch(const std::string& text) {
  if (text.empty()) return;
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    model::appLog("engine message is not a JSON object: " + text);
    return;
  }
  auto message = model::AppMessage::fromJson(json);
  if (!message) {
    model::appLog("engine message: " + message.error().Message());
    return;
  }
  const Json& data = message->data.Get();
  // A listener may remove another (or itself) while it runs: the removed are skipped.
  const std::vector<AppMessageListener*> snapshot = listeners_;
  for (AppMessageListener* listener : snapshot) {
    // The live list is searched by address before each call, so a pointer removed by an earlier
    // handler is not followed. A listener added meanwhile is not in the snapshot and starts with
    // the next message.
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
    Error failure;
    switch (message->type) {
      case model::AppMessageType::log: {
        if (!data.is_object()) {
          failure = WrongShape("log", "an object");
          break;
        }
        // Read anew for each listener, so two listeners do not share a record; with no listeners
        // the data is not checked at all.
        auto log = model::Log::fromJson(data);
        if (!log)
          failure = log.error();
        else
          listener->onLog(*log);
        break;
      }
      case model::AppMessageType::delay: {
        if (!data.is_object()) {
          failure = WrongShape("delay", "an object");
          break;
        }
        auto delay = model::Delay::fromJson(data);
        if (!delay)
          failure = delay.error();
        else
          listener->onDelay(*delay);
        break;
      }
      case model::AppMessageType::request: {
        if (!data.is_object()) {
          failure = WrongShape("request", "an object");
          break;
        }
        auto connection = model::Connection::fromJson(data);
        if (!connection)
          failure = connection.error();
        else
          listener->onRequest(*connection);
        break;
      }
      case model::AppMessageType::loaded:
        if (!data.is_string())
          failure = WrongShape("loaded", "a text");
        else
          listener->onLoaded(data.get<std::string>());
        break;
    }
    if (!failure.IsNil()) {
      // The listeners after the failure are not called for this message.
      model::appLog("engine message: " + failure.Message());
      return;
    }
  }
}

}  // namespace veyra::app::controller
