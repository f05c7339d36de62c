/*
 * Checks that work given to the CPU pool leaves the caller's thread and brings its result or
 * exception back, and that the processor count follows the affinity mask. RunSync drives the
 * coroutines and blocks the test thread until they finish.
 */
#include "engine/common/runtime/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <stdexcept>
#include <thread>

#include "engine/common/runtime/sync.h"

namespace veyra::runtime {
namespace {

asio::awaitable<std::pair<std::thread::id, std::thread::id>> Hop() {
  auto worker = co_await OnCpu([] { return std::this_thread::get_id(); });
  // Read after the co_await, so this id is of the thread the coroutine resumed on.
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
  // The exception crosses twice: from the pool into the coroutine, then through RunSync's future.
  EXPECT_THROW(RunSync(task()), std::runtime_error);
}

// A process held to fewer processors than the machine has counts those it may run on.
TEST(Runtime, HardwareThreadsFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // Pid 0 means the calling thread, so threads already running keep their masks.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  int narrowed = HardwareThreads();
  // Restored before the checks, so the last one counts the full mask again.
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(narrowed, 1);
  EXPECT_EQ(HardwareThreads(), CPU_COUNT(&saved));
}

}  // namespace
}  // namespace veyra::runtime
