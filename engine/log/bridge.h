// Lets the networking layers log through the engine's path with their value-list calls. The
// values are joined as they are, not read as a format.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>

#include "engine/log/log.h"

namespace veyra::log {

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>;

// Default text forms, with one blank between neighbours only when neither is a text.
template <class... A>
std::string SprintValues(const A&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&](const auto& v) {
    constexpr bool text = kIsText<decltype(v)>;
    if (!first && !text && !prevText) out += ' ';
    gofmt::Value(out, v, FmtSpec{});
    prevText = text;
    first = false;
  };
  (one(args), ...);
  return out;
}
}  // namespace detail

class PlatformLogBridge {
 public:
  template <class... A>
  void Trace(const A&... a) const {
    detail::Emit(LogLevel::Debug, detail::SprintValues(a...));
  }
  template <class C, class... A>
  void TraceContext(const C&, const A&... a) const {
    Trace(a...);
  }
  template <class... A>
  void Debug(const A&... a) const {
    detail::Emit(LogLevel::Debug, detail::SprintValues(a...));
  }
  template <class C, class... A>
  void DebugContext(const C&, const A&... a) const {
    Debug(a...);
  }
  template <class... A>
  void Info(const A&... a) const {
    detail::Emit(LogLevel::Info, detail::SprintValues(a...));
  }
  template <class C, class... A>
  void InfoContext(const C&, const A&... a) const {
    Info(a...);
  }
  template <class... A>
  void Warn(const A&... a) const {
    detail::Emit(LogLevel::Warning, detail::SprintValues(a...));
  }
  template <class C, class... A>
  void WarnContext(const C&, const A&... a) const {
    Warn(a...);
  }
  template <class... A>
  void Error(const A&... a) const {
    detail::Emit(LogLevel::Error, detail::SprintValues(a...));
  }
  template <class C, class... A>
  void ErrorContext(const C&, const A&... a) const {
    Error(a...);
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    detail::Fatal(detail::SprintValues(a...));
  }
  template <class C, class... A>
  [[noreturn]] void FatalContext(const C&, const A&... a) const {
    Fatal(a...);
  }
  // Logs at the error level, then throws the message: the caller cannot go on.
  template <class... A>
  [[noreturn]] void Panic(const A&... a) const {
    std::string msg = detail::SprintValues(a...);
    detail::Emit(LogLevel::Error, msg);
    throw std::runtime_error(msg);
  }
  template <class C, class... A>
  [[noreturn]] void PanicContext(const C&, const A&... a) const {
    Panic(a...);
  }
};

// The one bridge value handed to every layer that takes a logger.
inline const PlatformLogBridge kPlatformLogBridge{};

}  // namespace veyra::log
