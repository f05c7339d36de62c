// The engine's one wall-clock hook: protocols with timestamps (Shadowsocks 2022, VMess, mieru
// and the servers) read Now(), which is the system time until time synchronisation installs
// its own source.
#pragma once

#include <chrono>

namespace veyra::clock {

using Time = std::chrono::system_clock::time_point;
using NowFunc = Time (*)();

Time Now();
// Replaces the source (null restores the system clock); safe from any thread.
void SetNow(NowFunc f);

}  // namespace veyra::clock
