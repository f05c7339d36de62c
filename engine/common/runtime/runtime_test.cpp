#include "engine/common/runtime/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "engine/common/runtime/sync.h"

namespace veyra::runtime {
namespace {

asio::awaitable<std::pair<std::thread::id, std::thread::id>> Hop() {
  auto worker = co_await OnCpu([] { return std::this_thread::get_id(); });
  co_return std::pair{worker, std::this_thread::get_id()};
}

TEST(CpuWorker, RunsOffTheCallersThreadAndComesBack) {
  auto strand = Runtime::Default().NewStrand();
  auto [worker, after] = RunSync(Hop(), strand);
  EXPECT_NE(worker, after);
  // The caller resumes on its own executor.
  auto here = RunSync(
      []() -> asio::awaitable<bool> {
        co_await OnCpu([] { return 0; });
        co_return (co_await asio::this_coro::executor) != asio::any_io_executor();
      }(),
      strand);
  EXPECT_TRUE(here);
}

TEST(CpuWorker, ExceptionsReachTheCaller) {
  auto task = []() -> asio::awaitable<int> {
    co_return co_await OnCpu([]() -> int { throw std::runtime_error("boom"); });
  };
  EXPECT_THROW(RunSync(task()), std::runtime_error);
}

}  // namespace
}  // namespace veyra::runtime
