// The process runtime: one io_context run by a pool of threads. Every coroutine of the engine
// runs here; each connection gets its own strand.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace veyra::runtime {

namespace asio = boost::asio;

// The processors this process may run on (its affinity mask, as a cpuset or `taskset` narrows
// it), at least 1: threads beyond them only take turns on the same processors.
int HardwareThreads();

class Runtime {
 public:
  // threads 0 means HardwareThreads(), at least 2.
  explicit Runtime(int threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& IoContext() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  // A new strand on this runtime's context.
  asio::any_io_executor NewStrand();
  int Threads() const { return threads_; }
  // One of this runtime's single-threaded contexts (as many as the pool has threads, made on
  // first use), handed out in turn.
  asio::any_io_executor NextSingleThreaded();
  // Every one of those contexts, in a fixed order (made now if not yet).
  std::vector<asio::any_io_executor> SingleThreaded();
  // Stops every context and joins the threads; idempotent.
  void Stop();

  // The process-wide runtime, started on first use.
  static Runtime& Default();

 private:
  asio::io_context io_;
  int threads_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> pool_;
  struct Single;
  void MakeSingles();  // under singlesMu_
  std::mutex singlesMu_;
  std::vector<std::unique_ptr<Single>> singles_;
  std::atomic<unsigned> next_{0};
};

inline asio::any_io_executor DefaultExecutor() { return Runtime::Default().Executor(); }

// An executor of one of the default runtime's single-threaded contexts, handed out in turn. Accepted connections run here: all a connection does stays on one thread, so a
// readiness event is handled where it was polled. On the shared context every event also wakes
// a second thread to take over polling, which halves the rate of small exchanges. Work here must
// not block its thread.
asio::any_io_executor ConnectionExecutor();
// Every connection context of the default runtime, once each: a listener that accepts on each
// of them keeps an accepted connection on the thread that took it.
std::vector<asio::any_io_executor> ConnectionExecutors();

// The single-threaded context running the calling thread, else the shared context. Timers and
// helpers made from inside a connection's work stay on its thread: a post or timer on the shared
// context from there wakes another thread each time.
asio::any_io_executor CurrentExecutor();

// Whether the calling thread is the one thread that runs `ctx` (a single-threaded context of
// the default runtime): its reactor reports readiness only here.
bool IsCurrentThreadOf(const asio::execution_context& ctx);

// Whether no handler of `ex` can run at the same time as the caller: `ex` is the single-threaded
// context running the calling thread, or a strand running in it. State touched only by such
// handlers and the caller needs no lock.
bool RunsSerially(const asio::any_io_executor& ex);

// The process-wide CPU worker: a pool of half the hardware's threads (at least one), apart from
// the I/O threads, for work that computes for long without waiting (parsing large rule sets and
// databases). Started on first use.
asio::any_io_executor CpuExecutor();

namespace detail {
template <class R, class F>
asio::awaitable<R> CallOnce(F fn) {
  co_return fn();
}
}  // namespace detail

// Runs `fn` on the CPU worker and resumes the caller on its own executor with the result (or
// the exception `fn` threw). The result type must be default-constructible.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> OnCpu(F fn) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(CpuExecutor(), detail::CallOnce<R, F>(std::move(fn)),
                                    asio::use_awaitable);
}

// What to do with an exception that escapes a spawned coroutine (default: print to stderr).
void SetUnhandledHandler(std::function<void(const std::string& what, const std::string& error)>);

// Spawns `task` on `ex` with a completion handler that reports what escapes it under `what`.
void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string what);
// Spawns on a new strand of the default runtime.
void SpawnStrand(asio::awaitable<void> task, std::string what);

}  // namespace veyra::runtime
