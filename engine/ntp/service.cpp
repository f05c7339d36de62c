/*
 * Measures the time offset against one server and applies it for the whole process, with one
 * current service at a time. ReCreateNTPService stops the old service, builds a new one and awaits
 * Start, which runs a first update and, if that succeeds, spawns loop. Both go through update,
 * which retries exchange and passes the result to SetOffset. Stop cancels the service's context,
 * which ends the loop. Locks nest as currentMu, then a service's mu_, so code holding mu_ must not
 * take currentMu.
 */
#include "engine/ntp/service.h"

#include <sys/time.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "engine/common/clock/clock.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/dialer/dialer.h"
#include "engine/log/log.h"

namespace veyra::ntp {

namespace asio = boost::asio;
using component::proxydialer::SocksAddr;
using constant::Task;

namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr int kTries = 3;
constexpr int kDefaultIntervalMinutes = 30;

// Waits for absolute deadlines on the steady clock, so setting the system clock does not move a
// tick. The first tick comes one period after construction.
class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}
  Task<void> Wait() override {
    asio::steady_timer t(co_await asio::this_coro::executor, next_);
    co_await t.async_wait(asio::use_awaitable);
    // Counting from the old deadline keeps late wake-ups from adding up. With a 30-minute period,
    // a 12:00 tick seen at 13:10 gives 12:30, which has passed, so the next one becomes 13:40.
    next_ += period_;
    // A tick missed while the process slept is not made up for.
    if (auto now = std::chrono::steady_clock::now(); next_ <= now) next_ = now + period_;
  }

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

// Guards both hooks, which are also called while it is held, so a hook must not call either setter
// below.
std::mutex hooksMu;
TickerFactory tickerFactory;
TimeSetter timeSetter;

std::shared_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) {
  std::lock_guard lock(hooksMu);
  if (tickerFactory) return tickerFactory(period);
  return std::make_shared<SteadyTicker>(period);
}

Error SetSystemTime(Time t) {
  {
    std::lock_guard lock(hooksMu);
    if (timeSetter) return timeSetter(t);
  }
  // Splits the time into whole seconds and the rest: 1,500,000 microseconds become 1 second and
  // 500,000 microseconds.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (settimeofday(&tv, nullptr) != 0)
    return Error::FromCode(std::error_code(errno, std::generic_category()));
  return Error();
}

// "2006-01-02 15:04:05 -0700" in local time.
std::string LocalText(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// Guards only the pointer; the state inside a service has its own mutex.
std::mutex currentMu;
std::shared_ptr<Service> current;

}  // namespace

void SetTickerFactoryForTest(TickerFactory f) {
  std::lock_guard lock(hooksMu);
  tickerFactory = std::move(f);
}

void SetTimeSetterForTest(TimeSetter f) {
  std::lock_guard lock(hooksMu);
  timeSetter = std::move(f);
}

Service::Service(SocksAddr server, std::shared_ptr<component::proxydialer::SocksAddrDialer> dialer,
                 std::chrono::nanoseconds period, bool syncSystemTime)
    : server_(std::move(server)),
      dialer_(std::move(dialer)),
      period_(period),
      syncSystemTime_(syncSystemTime) {
  // Parent of every exchange's timeout context, so the one cancel in Stop reaches an exchange as
  // well as the loop.
  std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
}

// Makes one attempt on a fresh connection. The answer is parsed with the same sent value that went
// into the request, because ParseAnswer compares the echoed timestamp with it.
Task<Result<Answer>> Service::exchange() {
  auto [ctx, cancel] = context::WithTimeout(ctx_, kExchangeTimeout);
  // Releases the timeout context on every way out, including the early returns.
  struct Cancel {
    context::CancelFunc& f;
    ~Cancel() { f(); }
  } guard{cancel};
  auto c = co_await dialer_->DialContext(ctx, "udp", server_);
  if (!c) co_return Unexpected(c.error());
  auto conn = std::move(*c);
  // The deadline starts after the dial, so a slow dial does not use up the time left for the
  // packets.
  conn->SetDeadline(constant::DeadlineClock::now() + kExchangeTimeout);
  // Taken after the dial, so that connecting does not count as network delay in the offset.
  auto sent = SystemNow();
  auto req = Request(sent);
  auto w = co_await conn->Write(std::as_bytes(std::span(req)));
  if (!w) {
    conn->Close();
    co_return Unexpected(w.error());
  }
  std::array<std::uint8_t, 512> buf;
  auto n = co_await conn->Read(std::as_writable_bytes(std::span(buf)));
  auto received = SystemNow();
  // Closed before the read result is checked, so a failed read also leaves no open connection.
  conn->Close();
  if (!n) co_return Unexpected(n.error());
  co_return ParseAnswer(std::span(buf.data(), *n), sent, received);
}

// Makes up to kTries attempts and keeps the first good answer. If all fail, the last error is
// returned and the earlier offset stays in force.
Task<Result<void>> Service::update() {
  Result<Answer> a = Unexpected("ntp: no exchange");
  for (int i = 0; i < kTries; ++i) {
    a = co_await exchange();
    if (a) break;
  }
  if (!a) co_return Unexpected(a.error());
  SetOffset(a->Offset);
  if (a->Offset > std::chrono::nanoseconds::zero())
    log::Infoln("System clock is behind NTP time by %s", FormatDuration(a->Offset));
  else if (a->Offset < std::chrono::nanoseconds::zero())
    log::Infoln("System clock is ahead of NTP time by %s", FormatDuration(-a->Offset));
  if (syncSystemTime_.load()) {
    if (auto err = SetSystemTime(a->Transmit); !err.IsNil()) {
      log::Errorln("Write time to system: %s", err.String());
      // One failed write turns system clock setting off for this service, while later updates
      // still measure the offset.
      syncSystemTime_.store(false);
    } else {
      log::Infoln("Sync system time success: %s", LocalText(a->Transmit));
    }
  }
  co_return Result<void>();
}

Task<void> Service::Start() {
  log::Infoln("NTP service start, sync system time is %t", syncSystemTime_.load());
  auto r = co_await update();
  if (!r) {
    log::Errorln("Initialize NTP time failed: %s", r.error().String());
    co_return;
  }
  // Taken only after the await, so the mutex is not held while the coroutine is suspended. From
  // here Stop runs either before the check of stopped_ or after the loop is spawned.
  std::lock_guard lock(mu_);
  if (stopped_) co_return;  // replaced while the first exchange ran
  running_ = true;
  SetApplied(true);
  // The ticker is made here, so the first interval counts from the end of the first exchange.
  // shared_from_this needs the service to be owned by a shared_ptr.
  runtime::Spawn(runtime::DefaultExecutor(), loop(shared_from_this(), ctx_, NewTicker(period_)),
                 "ntp loop");
}

// Final for this object, since stopped_ is not cleared again. It does not wait for the loop to
// finish.
void Service::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cancel_();  // also ends a first exchange still in flight
  // A service that never got running has not called SetApplied(true), so there is nothing to undo.
  if (!running_) return;
  running_ = false;
  SetApplied(false);
}

bool Service::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// Static, with its arguments taken by value: self in the coroutine frame keeps the service alive
// after current lets go of it.
Task<void> Service::loop(std::shared_ptr<Service> self, context::Context ctx,
                         std::shared_ptr<Ticker> ticker) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    // Resumes when either side finishes and cancels the other; index 0 is the tick, index 1 the
    // context.
    auto which = co_await (ticker->Wait() || ctx.Wait());
    if (which.index() == 1 || ctx.Done()) co_return;
    auto r = co_await self->update();
    if (!r && !ctx.Done()) log::Warnln("Sync time failed: %s", r.error().String());
  }
}

Task<void> ReCreateNTPService(std::string server, int intervalMinutes, std::string proxyName,
                              bool writeToSystem) {
  static std::once_flag installed;
  // Installed on the first call only, even if that call then fails on a bad server.
  std::call_once(installed, [] { clock::SetNow(&Now); });
  {
    std::lock_guard lock(currentMu);
    // The old service stops before the new arguments are checked, so a bad server leaves no
    // current service.
    if (current) current->Stop();
    current.reset();
  }
  if (intervalMinutes <= 0) {
    log::Warnln("NTP interval %d is not positive, using %d minutes", intervalMinutes,
                kDefaultIntervalMinutes);
    intervalMinutes = kDefaultIntervalMinutes;
  }
  SocksAddr addr;
  auto hp = netip::SplitHostPort(server);
  if (!hp) {
    log::Errorln("Initialize NTP time failed: %s", hp.error().String());
    co_return;
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The end check refuses trailing text: "123x" parses as 123 but stops at the x. 65536 parses too
  // and is refused by the range check.
  if (ec != std::errc() || end != hp->second.data() + hp->second.size() || port > 65535) {
    log::Errorln("Initialize NTP time failed: invalid port %s", hp->second);
    co_return;
  }
  if (auto ip = netip::Addr::Parse(hp->first))
    addr.IP = *ip;
  else
    addr.Host = hp->first;
  addr.Port = static_cast<std::uint16_t>(port);
  auto d = component::proxydialer::NewByNameSocksAddrDialer(
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer()),
      std::move(proxyName));
  auto s = std::make_shared<Service>(std::move(addr), std::move(d),
                                     std::chrono::minutes(intervalMinutes), writeToSystem);
  {
    // Published before Start, so a later call can stop this service while its first exchange still
    // runs.
    std::lock_guard lock(currentMu);
    current = s;
  }
  co_await s->Start();
}

bool Running() {
  std::shared_ptr<Service> s;
  {
    std::lock_guard lock(currentMu);
    // Copied so that currentMu is free again before the service's own mutex is taken.
    s = current;
  }
  return s && s->Running();
}

}  // namespace veyra::ntp
