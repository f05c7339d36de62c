#include "engine/common/runtime/runtime.h"

#include <openssl/crypto.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <mutex>

namespace veyra::runtime {

namespace {
// The runtime's threads run until the process ends. OpenSSL's own clean-up at exit would free
// the random generator and ciphers they may still be using (a crash at exit, seen with a QUIC
// endpoint answering a datagram), so it is turned off before any other OpenSSL call.
[[maybe_unused]] const bool noOpensslAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
std::mutex handlerMu;
std::function<void(const std::string&, const std::string&)> unhandled;
// The single-threaded context this thread runs, if any.
thread_local asio::io_context* currentSingle = nullptr;
}  // namespace

int HardwareThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

struct Runtime::Single {
  asio::io_context io{1};
  // The context's reactor (its epoll, eventfd and timerfd descriptors) is made now, by a timer.
  // Made at the first connection dealt to the context, it could meet the descriptor limit there,
  // and the exception would end the process.
  bool reactorMade = [this] {
    asio::steady_timer t(io);
    return true;
  }();
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] {
    currentSingle = &io;
    io.run();
  }};
};

Runtime::Runtime(int threads) : threads_(threads > 0 ? threads : std::max(2, HardwareThreads())) {
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_.get_executor());
  pool_.reserve(threads_);
  for (int i = 0; i < threads_; ++i) pool_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { Stop(); }

asio::any_io_executor Runtime::NewStrand() { return asio::make_strand(io_.get_executor()); }

namespace {

void Join(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() != std::this_thread::get_id())
    t.join();
  else
    t.detach();
}

}  // namespace

void Runtime::Stop() {
  {
    std::lock_guard lock(singlesMu_);
    for (auto& s : singles_) {
      s->work.reset();
      s->io.stop();
      Join(s->thread);
    }
    // Kept, not destroyed: coroutines may still hold their executors.
  }
  if (pool_.empty()) return;
  work_.reset();
  io_.stop();
  for (auto& t : pool_) Join(t);
  pool_.clear();
}

Runtime& Runtime::Default() {
  // Never destroyed: coroutines may still hold executors while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

asio::any_io_executor Runtime::NextSingleThreaded() {
  std::lock_guard lock(singlesMu_);
  MakeSingles();
  unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % singles_.size();
  return singles_[i]->io.get_executor();
}

std::vector<asio::any_io_executor> Runtime::SingleThreaded() {
  std::lock_guard lock(singlesMu_);
  MakeSingles();
  std::vector<asio::any_io_executor> all;
  for (auto& s : singles_) all.push_back(s->io.get_executor());
  return all;
}

void Runtime::MakeSingles() {
  if (singles_.empty())
    for (int i = 0; i < threads_; ++i) singles_.push_back(std::make_unique<Single>());
}

asio::any_io_executor CpuExecutor() {
  // Never destroyed, like the default runtime.
  static asio::thread_pool* pool =
      new asio::thread_pool(static_cast<std::size_t>(std::max(1, HardwareThreads() / 2)));
  return pool->get_executor();
}

asio::any_io_executor ConnectionExecutor() { return Runtime::Default().NextSingleThreaded(); }

std::vector<asio::any_io_executor> ConnectionExecutors() {
  return Runtime::Default().SingleThreaded();
}

asio::any_io_executor CurrentExecutor() {
  if (currentSingle) return currentSingle->get_executor();
  return DefaultExecutor();
}

bool IsCurrentThreadOf(const asio::execution_context& ctx) { return currentSingle == &ctx; }

bool RunsSerially(const asio::any_io_executor& ex) {
  if (!ex) return false;
  if (currentSingle && &asio::query(ex, asio::execution::context) == currentSingle) return true;
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    return s->running_in_this_thread();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->running_in_this_thread();
  return false;
}

void SetUnhandledHandler(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(handlerMu);
  unhandled = std::move(fn);
}

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string what) {
  asio::co_spawn(ex, std::move(task), [what = std::move(what)](std::exception_ptr ep) {
    if (!ep) return;
    std::string text;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown exception";
    }
    std::function<void(const std::string&, const std::string&)> fn;
    {
      std::lock_guard lock(handlerMu);
      fn = unhandled;
    }
    if (fn) fn(what, text);
    else std::fprintf(stderr, "[runtime] %s: uncaught exception: %s\n", what.c_str(), text.c_str());
  });
}

void SpawnStrand(asio::awaitable<void> task, std::string what) {
  Spawn(Runtime::Default().NewStrand(), std::move(task), std::move(what));
}

}  // namespace veyra::runtime
