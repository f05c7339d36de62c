// Headers precompiled once for every library and program of the project (cmake/veyra.cmake).
// Only outside headers that nearly every translation unit parses anyway belong here: loading a
// precompiled header costs about 60% of parsing it (g++ 12), so a header that few files use (Beast,
// yaml-cpp, OpenSSL, nlohmann) makes all the others slower, and a project header would rebuild the
// whole tree on each change.
#pragma once

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
