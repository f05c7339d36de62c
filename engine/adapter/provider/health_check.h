// Tests the proxies of one provider against its test address and the addresses its groups
// registered: periodically, on demand, at most once per second and at most ten tests at once.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/common/singledo/singledo.h"
#include "engine/constant/adapters.h"
#include "engine/context/context.h"

namespace veyra::adapter::provider {

// What one registered address tests: its accepted statuses and the names it picks. `all` is set
// once any group registered the address without a filter; the filter words then narrow nothing.
struct extraOption {
  constant::ExpectedStatus expectedStatus;
  std::set<std::string> filters;
  bool all = false;
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  using Proxies = std::shared_ptr<const std::vector<constant::ProxyPtr>>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // timeoutMs 0 reads as 5000; without a url the interval is 0 and any status is accepted.
  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, std::uint32_t timeoutMs,
              std::uint32_t intervalSec, bool lazy, constant::ExpectedStatus expected,
              Clock clock = [] { return std::chrono::steady_clock::now(); });
  ~HealthCheck();

  // The timer task; ends when the health check is closed. A second one returns at once.
  boost::asio::awaitable<void> process();
  // Starts the timer task in a task of its own (marked started at once); the task does not keep
  // this record alive, and ends when it is closed or destroyed.
  void StartProcess();
  // One timer tick: skipped when lazy and unused for an interval, else one check run.
  boost::asio::awaitable<void> tick();

  void registerHealthCheckTask(std::string url, constant::ExpectedStatus expected,
                               std::string_view filter, std::uint32_t intervalSec);
  void touch();
  // One run, shared through the 1 s guard.
  boost::asio::awaitable<void> check();
  // Cancels the timer task and running tests.
  void Close();
  bool Closed() const { return ctx_.Done(); }

  void SetProxies(std::vector<constant::ProxyPtr> proxies);
  Proxies GetProxies() const;
  const std::string& URL() const { return url_; }
  const constant::ExpectedStatus& ExpectedStatus() const { return expectedStatus_; }
  std::chrono::seconds Interval() const;
  bool Started() const { return started_->load(); }
  bool Lazy() const { return lazy_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  static boost::asio::awaitable<void> Loop(std::weak_ptr<HealthCheck> weak, context::Context ctx,
                                           std::shared_ptr<std::atomic<bool>> started,
                                           std::chrono::seconds interval);
  boost::asio::awaitable<Result<bool>> run();

  context::Context ctx_;
  context::CancelFunc ctxCancel_;
  std::string url_;
  std::map<std::string, extraOption> extra_;
  mutable std::mutex mu_;
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex proxiesMu_;  // guards the pointer only; the list itself never changes
  Proxies proxies_;
  std::chrono::seconds interval_;
  bool lazy_;
  constant::ExpectedStatus expectedStatus_;
  std::atomic<std::chrono::steady_clock::time_point> lastTouch_{};
  singledo::Single<bool> singleDo_;
  std::chrono::milliseconds timeout_;
  Clock clock_;
};

}  // namespace veyra::adapter::provider
