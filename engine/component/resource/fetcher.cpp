/*
 * Supplies the parts of the fetcher that need no template: a lock that a coroutine can hold across
 * suspensions, file times, log lines and the timed pull loop. The loop reaches the fetcher just
 * through the function it is given, and it ends with its context.
 */
#include "engine/component/resource/fetcher.h"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/runtime/runtime.h"
#include "engine/log/log.h"

namespace veyra::component::resource::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using constant::Task;

// A channel of one slot: a send takes the lock, a receive hands it to the next sender.
struct AsyncLock::Impl {
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch{
      runtime::DefaultExecutor(), 1};
};

AsyncLock::AsyncLock() : impl_(std::make_unique<Impl>()) {}
AsyncLock::~AsyncLock() = default;

Task<void> AsyncLock::Lock() {
  // While the slot is full a second sender suspends here without blocking its thread. as_tuple
  // turns an error into a returned value, which is dropped, so no exception leaves Lock.
  co_await impl_->ch.async_send(boost::system::error_code(),
                                asio::as_tuple(asio::use_awaitable_t<constant::Executor>()));
}

void AsyncLock::Unlock() {
  impl_->ch.try_receive([](boost::system::error_code) {});
}

std::optional<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileInfo{std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since))};
}

// A null times argument means now, so an unchanged download still makes the copy count as fresh at
// the next start.
void Touch(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

void LogUpdate(const std::string& name, const Error* err, bool same) {
  if (err)
    log::Errorln("[Provider] %s pull error: %s", name, err->Message());
  else if (same)
    log::Debugln("[Provider] %s's content doesn't change", name);
  else
    log::Infoln("[Provider] %s's content update", name);
}

void Spawn(Task<void> task) { runtime::SpawnStrand(std::move(task), "provider update"); }

Task<void> Nothing() { co_return; }

namespace {

Task<void> PullLoop(context::Context ctx, std::string name, std::chrono::nanoseconds interval,
                    std::chrono::system_clock::time_point updatedAt, bool force,
                    std::function<Task<void>()> loggedUpdate) {
  auto since = std::chrono::system_clock::now() - updatedAt;
  if (force) {
    log::Warnln("[Provider] %s not updated for a long time, force refresh", name);
    co_await loggedUpdate();
  }
  // A copy 20 minutes old with a 60-minute interval waits 40 minutes. The upper bound covers a
  // modification time in the future, where since is negative. since was taken before a forced
  // refresh, so 2 h against 1 h gives -1 h: the timer fires at once and a second pull follows the
  // forced one.
  auto wait = std::min<std::chrono::nanoseconds>(
      interval - std::chrono::duration_cast<std::chrono::nanoseconds>(since), interval);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  constexpr auto kToken = asio::as_tuple(asio::use_awaitable_t<constant::Executor>());
  for (;;) {
    if (ctx.Done()) co_return;
    // The first wait to finish cancels the other; index 1 means the context ended.
    auto r = co_await (timer.async_wait(kToken) || ctx.Wait());
    if (r.index() == 1 || ctx.Done()) co_return;
    // The period runs from the start of one update to the start of the next.
    timer.expires_after(interval);
    co_await loggedUpdate();
  }
}

}  // namespace

void StartPullLoop(context::Context ctx, std::string name, std::chrono::nanoseconds interval,
                   std::chrono::system_clock::time_point updatedAt, bool force,
                   std::function<Task<void>()> loggedUpdate) {
  runtime::SpawnStrand(PullLoop(std::move(ctx), std::move(name), interval, updatedAt, force,
                                std::move(loggedUpdate)),
                       "provider pull loop");
}

}  // namespace veyra::component::resource::detail
