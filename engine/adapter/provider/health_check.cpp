/*
 * Runs URL tests over a provider's proxy list and decides when they happen. A timer loop, an owner
 * calling check(), or a group registering an address all end in run(), which copies the
 * registrations, takes the current list and queues one test for each matching proxy and address
 * into one batch. Two mutexes split the shared state: one guards the registrations and the
 * interval, the other the list pointer, and neither is held while tests run. The cancel context
 * made in the constructor ties the loop and the tests to the lifetime of the object.
 */
#include "engine/adapter/provider/health_check.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/batch/batch.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/uuid.h"
#include "engine/log/log.h"
#include "engine/rules/common/regex.h"

namespace veyra::adapter::provider {

namespace asio = boost::asio;

namespace {

std::string Trim(std::string_view s) {
  // Text made only of blanks gives an empty string, which callers treat the same as no text.
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Filter words: the text split at "`", each trimmed; empty pieces dropped.
void splitAndAddFiltersToExtra(std::string_view filter, extraOption& option) {
  // Registrations add up: "HK" followed by "US" on one address leaves both words in the set, while
  // a blank filter sets all, which later words never clear.
  std::string text = Trim(filter);
  if (text.empty()) {
    option.all = true;
    return;
  }
  std::string_view rest = text;
  for (;;) {
    auto at = rest.find('`');
    std::string word = Trim(rest.substr(0, at));
    if (!word.empty()) option.filters.insert(std::move(word));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  // Text such as "`" is not empty but yields no words, so it counts as no filter.
  if (option.filters.empty()) option.all = true;
}

void execute(batch::Batch<bool>& b, const context::Context& ctx, std::chrono::milliseconds timeout,
             const HealthCheck::Proxies& proxies, const std::string& rawUrl,
             const std::string& id, const extraOption& option) {
  // An empty address is a normal case here: a provider without its own url still passes it for its
  // own tests, and only the registered addresses are then tested.
  std::string url = Trim(rawUrl);
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", id);
    return;
  }
  std::optional<rules::common::Regex> pattern;
  if (!option.all && !option.filters.empty()) {
    // The words become alternatives of one expression, so {"HK", "JP"} is searched as "HK|JP" and
    // a name matching either is tested.
    std::string joined;
    for (const auto& w : option.filters) joined += (joined.empty() ? "" : "|") + w;
    // The words were checked when their groups were read; a pattern that still fails to
    // compile tests every proxy rather than none.
    if (auto re = rules::common::Regex::CompileCaseSensitive(joined)) pattern = std::move(*re);
  }
  for (const auto& proxy : *proxies) {
    if (pattern && !pattern->Search(proxy->Name())) continue;
    // The task captures copies of all it needs, because execute returns before the batch has
    // finished.
    b.Go(proxy->Name(), [proxy, url, id, ctx, timeout,
                         expected = option.expectedStatus]() -> asio::awaitable<Result<bool>> {
      // The time limit is created inside the task, so it counts from when the test begins and not
      // from when it was queued.
      auto [testCtx, cancel] = context::WithTimeout(ctx, timeout);
      log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", proxy->Name(), url, id);
      auto delay = co_await proxy->URLTest(testCtx, url, expected);
      cancel();
      log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}",
                   proxy->Name(), url, proxy->AliveForTestUrl(url), delay ? *delay : 0, id);
      co_return false;
    });
  }
}

}  // namespace

HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url,
                         std::uint32_t timeoutMs, std::uint32_t intervalSec, bool lazy,
                         constant::ExpectedStatus expected, Clock clock)
    : url_(std::move(url)),
      interval_(url_.empty() ? 0 : intervalSec),
      lazy_(lazy),
      expectedStatus_(url_.empty() ? constant::ExpectedStatus() : std::move(expected)),
      singleDo_(std::chrono::seconds(1)),
      timeout_(timeoutMs == 0 ? 5000 : timeoutMs),
      clock_(std::move(clock)) {
  // The context hangs off the background one, so it is ended by Close or the destructor and not by
  // any caller's context.
  std::tie(ctx_, ctxCancel_) = context::WithCancel(context::Context::Background());
  proxies_ = std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies));
}

HealthCheck::~HealthCheck() { ctxCancel_(); }

void HealthCheck::Close() { ctxCancel_(); }

// The new list is built before locking and swapped in. The old one now sits in list, which is
// destroyed after the lock is released, so freeing proxies never happens under the mutex. A run
// that already took the old pointer finishes on the old list.
void HealthCheck::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  auto list = std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies));
  std::lock_guard lock(proxiesMu_);
  proxies_.swap(list);
}

HealthCheck::Proxies HealthCheck::GetProxies() const {
  std::lock_guard lock(proxiesMu_);
  return proxies_;
}

std::chrono::seconds HealthCheck::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

void HealthCheck::touch() { lastTouch_.store(clock_()); }

// The exchange makes the check and the mark one step, so of two simultaneous callers only one
// spawns a loop. The loop gets the interval as it is now; callers make sure it is not zero first.
void HealthCheck::StartProcess() {
  if (started_->exchange(true)) {
    log::Warnln("Skip start health check timer due to it's started");
    return;
  }
  asio::co_spawn(asio::make_strand(runtime::DefaultExecutor()),
                 Loop(weak_from_this(), ctx_, started_, Interval()), asio::detached);
}

asio::awaitable<void> HealthCheck::process() {
  if (started_->exchange(true)) {
    log::Warnln("Skip start health check timer due to it's started");
    co_return;
  }
  co_await Loop(weak_from_this(), ctx_, started_, Interval());
}

// Holds the health check only while a tick runs, so dropping its last owner ends the task.
asio::awaitable<void> HealthCheck::Loop(std::weak_ptr<HealthCheck> weak, context::Context ctx,
                                        std::shared_ptr<std::atomic<bool>> started,
                                        std::chrono::seconds interval) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx.Done()) {
    timer.expires_at(next);
    // Waits for the deadline or for cancellation, whichever comes first, so closing does not have
    // to sit out the interval.
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
    if (ctx.Done()) break;
    // The next deadline is counted from the previous one, not from now, so the length of a check
    // does not shift the schedule. If a check outlasts the interval, the following wait ends at
    // once.
    next += interval;
    auto self = weak.lock();
    if (!self) break;
    co_await self->tick();
  }
  // Clearing the shared flag lets a later start pass the exchange. The flag has its own owner
  // because the health check may already be gone here.
  started->store(false);
}

asio::awaitable<void> HealthCheck::tick() {
  if (lazy_) {
    auto last = lastTouch_.load();
    // The zero time point means never touched. With an interval of 60 s, a touch 30 s ago lets the
    // tick run, and one 60 s ago skips it.
    if (last == std::chrono::steady_clock::time_point{} || clock_() - last >= Interval()) {
      log::Debugln("Skip once health check because we are lazy");
      co_return;
    }
  }
  co_await check();
}

void HealthCheck::registerHealthCheckTask(std::string url, constant::ExpectedStatus expected,
                                          std::string_view filter, std::uint32_t intervalSec) {
  url = Trim(url);
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: %s", url);
    return;
  }
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // The first non-zero interval wins: a provider made with 0 takes 300 from its first group, and
    // a later 10 changes nothing.
    if (interval_.count() == 0) interval_ = std::chrono::seconds(intervalSec);
    auto it = extra_.find(url);
    if (it != extra_.end()) {
      // Only the filter is merged for a known address; the accepted statuses stay those of the
      // first registration.
      splitAndAddFiltersToExtra(filter, it->second);
      log::Debugln("health check url: %s exists", url);
      return;
    }
    extraOption option;
    option.expectedStatus = std::move(expected);
    splitAndAddFiltersToExtra(filter, option);
    extra_.emplace(url, std::move(option));
    start = interval_.count() != 0 && !started_->load();
  }
  // Must come after the lock is released: StartProcess calls Interval(), which takes the same
  // non-recursive mutex.
  if (start) StartProcess();
}

asio::awaitable<void> HealthCheck::check() {
  // Returns before the guard, so a check of an empty list does not use up the one-second window.
  if (GetProxies()->empty()) co_return;
  // The caller holds the health check for the whole call, waiters included.
  co_await singleDo_.DoAsync([this] { return run(); });
}

asio::awaitable<Result<bool>> HealthCheck::run() {
  const std::string id = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {%s}", id);
  // One batch serves every address, so the limit of ten covers the whole run. It derives from
  // ctx_, so Close reaches the tests too.
  auto [b, ctx] = batch::New<bool>(ctx_, batch::WithConcurrencyNum(10));
  std::map<std::string, extraOption> extra;
  {
    std::lock_guard lock(mu_);
    // Copied so that groups can register while the tests run.
    extra = extra_;
  }
  auto proxies = GetProxies();
  extraOption own;
  own.expectedStatus = expectedStatus_;
  own.all = true;
  execute(b, ctx, timeout_, proxies, url_, id, own);
  for (const auto& [url, option] : extra) execute(b, ctx, timeout_, proxies, url, id, option);
  co_await b.Wait();
  log::Debugln("Finish A Health Checking {%s}", id);
  co_return true;
}

}  // namespace veyra::adapter::provider
