/*
 * Turns a finished message into an event and a printed line. Emit publishes to the subscribers
 * first and only then applies the level, so a message that is not printed still reaches them.
 * Print builds the whole line in one string and hands it to the sink if one is set, else to
 * standard output. The level and the sink flag are atomics, while the sink pointer itself needs
 * sinkMu. Fatal goes straight to Print and ends the process.
 */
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
// Mirrors whether sink is set, so that Print takes the mutex only when there is a sink to fetch.
std::atomic<bool> hasSink{false};

bool UseColor() {
  // Decided once per process, so later changes to the environment have no effect. A CLICOLOR_FORCE
  // other than empty or "0" wins over CLICOLOR=0, which wins over the terminal check.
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
    case LogLevel::Debug:
      return "\x1b[37m";
    case LogLevel::Info:
      return "\x1b[36m";
    case LogLevel::Warning:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

// The zone offset changes at most at an hour boundary; look it up once per second and thread.
long LocalOffset(std::time_t secs) {
  thread_local std::time_t cachedSecs = -1;
  thread_local long cachedOffset = 0;
  if (secs != cachedSecs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    cachedOffset = tm.tm_gmtoff;
    cachedSecs = secs;
  }
  return cachedOffset;
}

// Go-style double-quoted text: quotes, backslashes and control bytes escaped; other bytes,
// UTF-8 included, kept as they are.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // First byte not yet copied; plain runs are appended in one piece. For a"b the quote at index 1
  // flushes a and moves start to 2, and the append after the loop adds b.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// Needs v in 0 to 99: 7 gives "07", while a larger value would yield a character that is no digit.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void Print(LogLevel l, bool fatal, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  std::string line;
  line.reserve(64 + message.size());
  line += "time=\"";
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
  AppendQuoted(line, message);
  line += '\n';
  if (hasSink.load(std::memory_order_acquire)) {
    std::shared_ptr<const Sink> s;
    {
      std::lock_guard lock(sinkMu);
      // Copy the pointer under the lock and call outside it: the sink may then call SetOutput
      // itself without deadlock, and a sink replaced meanwhile lives until this call returns.
      s = sink;
    }
    // Null when SetOutput(nullptr) ran after the flag was read; the line then goes to standard
    // output.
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
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // frac -1, which becomes secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // With the offset already added, gmtime_r yields the local fields without consulting the process
  // time zone.
  std::time_t local = static_cast<std::time_t>(secs + utcOffsetSeconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  std::string out;
  out.reserve(36);
  int year = tm.tm_year + 1900;
  Append2(out, year / 100);
  Append2(out, year % 100);
  out += '-';
  Append2(out, tm.tm_mon + 1);
  out += '-';
  Append2(out, tm.tm_mday);
  out += 'T';
  Append2(out, tm.tm_hour);
  out += ':';
  Append2(out, tm.tm_min);
  out += ':';
  Append2(out, tm.tm_sec);
  out += '.';
  char digits[9];
  for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  out.append(digits, 9);
  if (utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    long off = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
    out += utcOffsetSeconds < 0 ? '-' : '+';
    // For -19800 seconds, off is 19800: 5 hours, then 330 % 60 = 30 minutes, giving "-05:30".
    Append2(out, static_cast<int>(off / 3600));
    out += ':';
    Append2(out, static_cast<int>((off / 60) % 60));
  }
  return out;
}

namespace detail {

void Emit(LogLevel level, std::string message) {
  auto& events = Events();
  // A current level of Silent (4) is above Error (3), so it stops every line. The range checks
  // also stop a message that itself carries Silent, which would pass 4 < 4.
  if (static_cast<int>(level) < currentLevel.load(std::memory_order_relaxed) ||
      level > LogLevel::Error || level < LogLevel::Debug) {
    if (events.Subscribers() > 0) events.Publish(Event{level, std::move(message)});
    return;
  }
  // Copies the message because Print still needs it; the branch above can move it.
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
