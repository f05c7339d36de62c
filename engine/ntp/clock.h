// The NTP-corrected wall clock: the system time plus the offset the time service last measured,
// while that service runs. No dependencies, so every protocol with timestamps can read it.
#pragma once

#include <chrono>
#include <cstdint>

namespace veyra::ntp {

using Time = std::chrono::system_clock::time_point;

// The system time, corrected by the offset while the service runs.
Time Now();
// The system time as the service sees it (the system clock unless a test replaced it).
Time SystemNow();

// NTP time minus system time, as last measured; kept while the service is stopped.
std::chrono::nanoseconds Offset();
void SetOffset(std::chrono::nanoseconds d);
// Whether Now applies the offset (true while a service runs).
void SetApplied(bool on);
bool Applied();

// Replaces the system clock for tests; null restores it.
void SetSystemClockForTest(Time (*now)());

}  // namespace veyra::ntp
