// The engine's one logging facility. Every line becomes an Event for each subscriber, whatever
// the level, and is printed to standard output when its level is at or above the current one.
// Any thread may log; logging never waits for a subscriber (a full subscriber queue drops the
// event for that subscriber only and counts it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/errors/gofmt.h"
#include "engine/common/observable/observable.h"
#include "engine/log/level.h"

namespace veyra::log {

struct Event {
  veyra::log::LogLevel LogLevel = veyra::log::LogLevel::Info;
  std::string Payload;

  std::string_view Type() const { return ToString(LogLevel); }
  friend bool operator==(const Event&, const Event&) = default;
};

using Subscription = observable::SubscriptionPtr<Event>;

void SetLevel(LogLevel l);
LogLevel Level();

// A new subscriber; its queue holds up to observable::kSubscriberCapacity unread events.
Subscription Subscribe();
// Removes the subscriber and closes its queue; a second call does nothing.
void UnSubscribe(const Subscription& sub);

namespace detail {
// Publishes the finished message, then prints it when the level allows.
void Emit(LogLevel level, std::string message);
[[noreturn]] void Fatal(std::string message);
}  // namespace detail

// Messages are formatted with Go verbs (veyra::Sprintf).
template <class... A>
void Debugln(std::string_view format, const A&... args) {
  detail::Emit(LogLevel::Debug, Sprintf(format, args...));
}
template <class... A>
void Infoln(std::string_view format, const A&... args) {
  detail::Emit(LogLevel::Info, Sprintf(format, args...));
}
template <class... A>
void Warnln(std::string_view format, const A&... args) {
  detail::Emit(LogLevel::Warning, Sprintf(format, args...));
}
template <class... A>
void Errorln(std::string_view format, const A&... args) {
  detail::Emit(LogLevel::Error, Sprintf(format, args...));
}
// Prints at the fatal level whatever the current level, publishes nothing, exits with status 1.
template <class... A>
[[noreturn]] void Fatalln(std::string_view format, const A&... args) {
  detail::Fatal(Sprintf(format, args...));
}

// Where printed lines go (each call gets one whole line with its newline); nullptr restores
// standard output. For tests and benchmarks.
void SetOutput(std::function<void(std::string_view line)> sink);

// RFC 3339 with nine fraction digits always shown; "Z" for a zero offset, else "+hh:mm".
std::string FormatTimestamp(std::chrono::system_clock::time_point t, long utcOffsetSeconds);

}  // namespace veyra::log
