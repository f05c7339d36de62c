// Process-wide TCP keep-alive settings, applied to every dialer, listen configuration and
// accepted connection they reach. A zero idle time or interval means 15 s, set explicitly: the
// kernel's own defaults (7200 s idle, 75 s interval) are far too long for proxied connections.
#pragma once

#include <chrono>
#include <memory>

#include "engine/common/errors/error.h"
#include "engine/common/utils/callback.h"
#include "engine/constant/conn.h"

namespace veyra::component::keepalive {

using Duration = std::chrono::nanoseconds;
constexpr Duration kDefaultPeriod = std::chrono::seconds(15);

struct KeepAliveConfig {
  bool Enable = false;
  Duration Idle{0};
  Duration Interval{0};
  int Count = 0;  // 0: the kernel's default probe count
};

// The keep-alive fields of a stream dialer or a listen configuration.
struct Settings {
  Duration KeepAlive{0};  // negative: off
  KeepAliveConfig Config;
};

void SetKeepAliveIdle(Duration d);
void SetKeepAliveInterval(Duration d);
// Emits the new value on KeepAliveChanged() every time.
void SetDisableKeepAlive(bool off);
Duration KeepAliveIdle();
Duration KeepAliveInterval();
bool DisableKeepAlive();
utils::Callback<bool>& KeepAliveChanged();

void SetNetDialer(Settings& d);
void SetNetListenConfig(Settings& lc);
// Acts only on a plain TCP connection (one with a socket descriptor).
void TCPKeepAlive(constant::Stream& c);

// Sets SO_KEEPALIVE and the probe timing on a TCP socket: the configuration when enabled, else
// the plain period (negative: off, 0: 15 s).
Result<void> ApplyToSocket(int fd, const Settings& s);

}  // namespace veyra::component::keepalive
