// The time service: measures NTP time minus system time against one server (directly or
// through a named proxy), keeps it as the process-wide offset that Now applies, re-measures it
// every interval and can also set the system clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/component/proxydialer/proxydialer.h"
#include "engine/context/context.h"
#include "engine/ntp/clock.h"
#include "engine/ntp/sntp.h"

namespace veyra::ntp {

// The loop's periodic tick; a wait is cancellable (the loop races it against its context).
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual constant::Task<void> Wait() = 0;
};
using TickerFactory = std::function<std::shared_ptr<Ticker>(std::chrono::nanoseconds period)>;
// Null restores the steady-clock ticker.
void SetTickerFactoryForTest(TickerFactory f);

// Sets the system clock; null restores settimeofday.
using TimeSetter = std::function<Error(Time)>;
void SetTimeSetterForTest(TimeSetter f);

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(component::proxydialer::SocksAddr server,
          std::shared_ptr<component::proxydialer::SocksAddrDialer> dialer,
          std::chrono::nanoseconds period, bool syncSystemTime);

  // Synchronises once; on success starts the loop, else logs and stays not running.
  constant::Task<void> Start();
  void Stop();
  bool Running() const;

 private:
  constant::Task<Result<void>> update();
  constant::Task<Result<Answer>> exchange();
  static constant::Task<void> loop(std::shared_ptr<Service> self, context::Context ctx,
                                   std::shared_ptr<Ticker> ticker);

  const component::proxydialer::SocksAddr server_;
  const std::shared_ptr<component::proxydialer::SocksAddrDialer> dialer_;
  const std::chrono::nanoseconds period_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  mutable std::mutex mu_;
  bool running_ = false;
  bool stopped_ = false;
  std::atomic<bool> syncSystemTime_;
};

// Stops the current service, makes one for `server` ("host:port"), makes it current and starts
// it. `intervalMinutes` <= 0 means 30. An empty `proxyName` dials directly.
constant::Task<void> ReCreateNTPService(std::string server, int intervalMinutes,
                                        std::string proxyName, bool writeToSystem);
// Whether the current service runs (false when there is none).
bool Running();

}  // namespace veyra::ntp
