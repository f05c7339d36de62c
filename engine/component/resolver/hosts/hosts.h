// The operating system's hosts file, read with a 5 s cache.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace veyra::component::resolver::hosts {

// The address texts of `host` and its canonical name, or nothing.
std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host);
// Points the reader at another file (tests); resets the cache.
void SetHostsPathForTest(std::string path);

}  // namespace veyra::component::resolver::hosts

namespace veyra::component::resolver::hosts {
// Replaces the clock the cache ages by (tests); nullptr restores the steady clock.
void SetClockForTest(std::chrono::steady_clock::time_point (*now)());
}  // namespace veyra::component::resolver::hosts
