/*
 * Keeps the process-wide settings in atomics and turns them into socket options. Current takes a
 * snapshot of them as Settings, which the dialer and listener setters store for their caller and
 * ApplyToSocket writes to a descriptor. A change therefore reaches later snapshots, not sockets
 * already configured.
 */
#include "engine/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace veyra::component::keepalive {

namespace {

std::atomic<Duration::rep> idle{0};
std::atomic<Duration::rep> interval{0};
std::atomic<bool> disabled{false};

// Switching off needs both fields: ApplyToSocket looks at a negative KeepAlive only when Enable is
// false.
Settings Current(Settings s) {
  if (DisableKeepAlive()) {
    s.KeepAlive = Duration(-1);
    s.Config.Enable = false;
  } else {
    s.Config = KeepAliveConfig{true, KeepAliveIdle(), KeepAliveInterval(), 0};
  }
  return s;
}

// The options take whole seconds of at least 1: 0 s gives 15, 500 ms truncates to 0 and is raised
// to 1, 1900 ms gives 1.
int Seconds(Duration d) {
  if (d <= Duration(0)) d = kDefaultPeriod;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<int>(s);
}

Result<void> Set(int fd, int level, int opt, int v) {
  if (::setsockopt(fd, level, opt, &v, sizeof v) != 0)
    return Unexpected(Error::FromCode(std::error_code(errno, std::system_category())));
  return {};
}

}  // namespace

void SetKeepAliveIdle(Duration d) { idle.store(d.count()); }
void SetKeepAliveInterval(Duration d) { interval.store(d.count()); }
void SetDisableKeepAlive(bool off) {
  // Stored before the emit, so a subscriber that asks DisableKeepAlive() does not find the old
  // value.
  disabled.store(off);
  KeepAliveChanged().Emit(off);
}
Duration KeepAliveIdle() { return Duration(idle.load()); }
Duration KeepAliveInterval() { return Duration(interval.load()); }
bool DisableKeepAlive() { return disabled.load(); }

utils::Callback<bool>& KeepAliveChanged() {
  static utils::Callback<bool> cb;
  return cb;
}

void SetNetDialer(Settings& d) { d = Current(d); }
void SetNetListenConfig(Settings& lc) { lc = Current(lc); }

void TCPKeepAlive(constant::Stream& c) {
  int fd = c.NativeHandle();
  if (fd < 0) return;
  (void)ApplyToSocket(fd, Current({}));
}

Result<void> ApplyToSocket(int fd, const Settings& s) {
  Duration idleTime = s.Config.Idle, intervalTime = s.Config.Interval;
  int count = s.Config.Count;
  if (!s.Config.Enable) {
    if (s.KeepAlive < Duration(0)) return Set(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
    idleTime = intervalTime = s.KeepAlive;
    count = 0;
  }
  // The first failing option ends the sequence; those set before it stay in force.
  if (auto r = Set(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (auto r = Set(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(idleTime)); !r) return r;
  if (auto r = Set(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(intervalTime)); !r) return r;
  if (count > 0) return Set(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
  return {};
}

}  // namespace veyra::component::keepalive
