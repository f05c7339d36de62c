#include "engine/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace veyra::log {

namespace {

using Sink = std::function<void(std::string_view)>;

std::atomic<int> currentLevel{static_cast<int>(LogLevel::Info)};

observable::Observable<Event>& Events() {
  // Never destroyed: any thread may log while the process exits.
  static auto* events = new observable::Observable<Event>();
  return *events;
}

std::mutex sinkMu;
std::shared_ptr<const Sink> sink;  // guarded by sinkMu; null means standard output
std::atomic<bool> hasSink{false};

bool UseColor() {
  static const bool color = [] {
    const char* force = std::getenv("CLICOLOR_FORCE");
    if (force && *force && std::string_view(force) != "0") return true;
    const char* cli = std::getenv("CLICOLOR");
    if (cli && std::string_view(cli) == "0") return false;
    return isatty(STDOUT_FILENO) == 1;
  }();
  return color;
}

std::string_view LevelWord(LogLevel l, bool fatal) {
  if (fatal) return "fatal";
  return ToString(l);
}

std::string_view LevelColor(LogLevel l, bool fatal) {
  if (fatal) return "\x1b[35m";
  switch (l) {
    case LogLevel::Debug: return "\x1b[37m";
    case LogLevel::Info: return "\x1b[36m";
    case LogLevel::Warning: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

long LocalOffset(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

void Print(LogLevel l, bool fatal, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  std::string line = "time=\"";
  line += FormatTimestamp(now, LocalOffset(secs));
  line += "\" level=";
  if (UseColor() && !hasSink.load(std::memory_order_acquire)) {
    line += LevelColor(l, fatal);
    line += LevelWord(l, fatal);
    line += "\x1b[0m";
  } else {
    line += LevelWord(l, fatal);
  }
  line += " msg=";
  line += Quote(message);
  line += '\n';
  if (hasSink.load(std::memory_order_acquire)) {
    std::shared_ptr<const Sink> s;
    {
      std::lock_guard lock(sinkMu);
      s = sink;
    }
    if (s) return (*s)(line);
  }
  // One call per line: stdio locks the stream, so lines of different threads never mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

void SetLevel(LogLevel l) { currentLevel.store(static_cast<int>(l), std::memory_order_relaxed); }
LogLevel Level() { return static_cast<LogLevel>(currentLevel.load(std::memory_order_relaxed)); }

Subscription Subscribe() {
  // The log source never ends, so this cannot fail.
  return *Events().Subscribe();
}

void UnSubscribe(const Subscription& sub) { Events().UnSubscribe(sub); }

void SetOutput(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMu);
  sink = s ? std::make_shared<const Sink>(std::move(s)) : nullptr;
  hasSink.store(sink != nullptr, std::memory_order_release);
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t, long utcOffsetSeconds) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t local = static_cast<std::time_t>(secs + utcOffsetSeconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lld", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<long long>(frac));
  std::string out(buf, static_cast<std::size_t>(n));
  if (utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    long off = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", utcOffsetSeconds < 0 ? '-' : '+', off / 3600,
                  (off / 60) % 60);
    out += buf;
  }
  return out;
}

namespace detail {

void Emit(LogLevel level, std::string message) {
  auto& events = Events();
  if (static_cast<int>(level) < currentLevel.load(std::memory_order_relaxed) ||
      level > LogLevel::Error || level < LogLevel::Debug) {
    if (events.Subscribers() > 0) events.Publish(Event{level, std::move(message)});
    return;
  }
  if (events.Subscribers() > 0) events.Publish(Event{level, message});
  Print(level, false, message);
}

void Fatal(std::string message) {
  Print(LogLevel::Error, true, message);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace detail

}  // namespace veyra::log
