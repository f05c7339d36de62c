/*
 * Tests the SNTP packet checks and the time service that feeds the corrected clock. Service tests
 * talk to UDP servers on loopback and read the outcome from log events. Most freeze the system
 * clock, which makes offsets exact, and hand-driven tickers replace the wait between updates. The
 * fixture installs these hooks for the whole process and removes them after stopping the service.
 * The last two tests form a pair: one runs this binary again in a user namespace to execute the
 * other.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/common/clock/clock.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/log/log.h"
#include "engine/ntp/clock.h"
#include "engine/ntp/service.h"
#include "engine/ntp/sntp.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/ci.h"
#include "tests/support/peer.h"

namespace veyra::ntp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

using veyra::testing::InCI;

// Reads eight bytes, most significant first, as NTP timestamps are sent; p must hold at least at +
// 8 bytes.
std::uint64_t Field(std::span<const std::uint8_t> p, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | p[at + i];
  return v;
}
void PutField(std::span<std::uint8_t> p, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) p[at + 7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A server answer to `req`: mode 4 unless changed, its originate the request's transmit time.
std::array<std::uint8_t, kPacketSize> Reply(std::span<const std::uint8_t> req, Time server,
                                            int mode = 4, int stratum = 2, int leap = 0) {
  std::array<std::uint8_t, kPacketSize> p{};
  // Two bits of leap indicator, three of version and three of mode: the defaults give 0x20 | 4 =
  // 0x24.
  p[0] = static_cast<std::uint8_t>((leap << 6) | (4 << 3) | mode);
  p[1] = static_cast<std::uint8_t>(stratum);
  PutField(p, 24, Field(req, 40));
  // Receive and transmit times are equal, so the server appears to spend no time on the request.
  PutField(p, 32, ToNTP(server));
  PutField(p, 40, ToNTP(server));
  return p;
}

TEST(Sntp, AnswersAreCheckedBeforeTheyAreBelieved) {
  const Time sent = Time(std::chrono::seconds(1714536000));  // a whole second
  auto req = Request(sent);
  EXPECT_EQ(req[0], 0x23);  // version 4, client
  EXPECT_EQ(FromNTP(Field(req, 40)), sent);
  // The fraction keeps sub-microsecond precision; era 1 (after 2036) decodes past 2036.
  Time fine = sent + 123456789ns;
  // An NTP fraction counts units of 2^-32 s, about 0.23 ns, so a round trip need not return the
  // exact nanosecond.
  EXPECT_LT(std::chrono::abs(FromNTP(ToNTP(fine)) - fine), 1us);
  // In seconds since 1900 this is 2200000000 + 2208988800 = 4408988800, which does not fit 32 bits
  // and wraps to 114021504; decoding has to place that value in the next era.
  Time late = Time(std::chrono::seconds(2200000000LL));
  EXPECT_EQ(FromNTP(ToNTP(late)), late);

  auto good = Reply(req, sent + 2s);
  auto a = ParseAnswer(good, sent, sent);
  ASSERT_TRUE(a) << a.error().String();
  // With equal send and arrival times both halves of the offset formula are 2 s, so their mean is
  // exactly 2 s.
  EXPECT_EQ(a->Offset, 2s);
  EXPECT_EQ(a->Transmit, sent + 2s);

  auto foreign = good;
  // Byte 31 is the last of the originate field at 24 to 31; one flipped bit must be enough for a
  // refusal.
  foreign[31] ^= 1;
  // Each case breaks one property of an otherwise acceptable answer, so a failure names the check
  // that is missing.
  struct Case {
    const char* name;
    std::array<std::uint8_t, kPacketSize> wire;
    // Bytes passed to ParseAnswer; 47 cuts off the last byte of the transmit time at 40 to 47.
    std::size_t size;
  } cases[] = {
      {"short", good, 47},
      {"client mode", Reply(req, sent, 3), kPacketSize},
      {"foreign originate", foreign, kPacketSize},
      {"kiss of death", Reply(req, sent, 4, 0), kPacketSize},
      {"stratum 16", Reply(req, sent, 4, 16), kPacketSize},
      {"alarm", Reply(req, sent, 4, 2, 3), kPacketSize},
  };
  for (auto& c : cases)
    EXPECT_FALSE(ParseAnswer(std::span(c.wire.data(), c.size), sent, sent)) << c.name;
  auto noTransmit = good;
  PutField(noTransmit, 40, 0);
  EXPECT_FALSE(ParseAnswer(noTransmit, sent, sent));
}

// Collects the log lines published while it lives.
class LogCapture {
 public:
  // Create the capture before the action under test, so that the subscription is there when the
  // lines are logged.
  LogCapture() : sub_(log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }
  // Moves new events into lines_ and returns everything collected so far, so repeated Has and
  // Count calls still see earlier lines.
  std::vector<std::string> Lines() {
    while (auto e = sub_->TryReceive()) lines_.push_back(e->Payload);
    return lines_;
  }
  // Matching only the start lets a test leave out a variable tail such as an error detail.
  bool Has(const std::string& prefix) {
    for (auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

// A UDP server on its own thread answering each request with what `answer` makes of it.
class ScriptedServer {
 public:
  using Answer = std::function<std::optional<std::array<std::uint8_t, kPacketSize>>(
      std::span<const std::uint8_t>)>;
  explicit ScriptedServer(Answer a) : answer_(std::move(a)) {
    thread_ = std::thread([this] {
      std::array<std::uint8_t, 512> buf;
      while (true) {
        udp::endpoint from;
        boost::system::error_code ec;
        // Blocks until a datagram arrives; setting stop_ alone would not wake it.
        auto n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop_) return;
        {
          std::lock_guard lock(mu_);
          // Counted before the answer is sent, so WaitRequests can return while the client has yet
          // to handle the reply.
          ++requests_;
        }
        cv_.notify_all();
        // An empty result leaves the request unanswered.
        if (auto r = answer_(std::span(buf.data(), n)))
          sock_.send_to(asio::buffer(*r), from, 0, ec);
      }
    });
  }
  ~ScriptedServer() {
    // The flag must be set before the datagram that wakes the thread. In the other order the
    // thread could handle the datagram as a request, block again and never be joined.
    stop_ = true;
    udp::socket s(io_, udp::v4());
    s.send_to(asio::buffer("x", 1), sock_.local_endpoint());
    thread_.join();
  }
  std::string Address() { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool WaitRequests(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return requests_ >= n; });
  }

 private:
  Answer answer_;
  asio::io_context io_;
  // Port 0 lets the system pick a free port, which Address then reports.
  udp::socket sock_{io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  std::thread thread_;
};

// Ticks only when the test says so; counts the loops waiting on it.
class ManualTicker final : public Ticker {
 public:
  constant::Task<void> Wait() override {
    // The destructor lowers the count also when a waiting coroutine is cancelled, which is how
    // WaitWaiters(0) can see that a loop ended.
    struct Count {
      ManualTicker& t;
      explicit Count(ManualTicker& t) : t(t) { t.Add(1); }
      ~Count() { t.Add(-1); }
    } count(*this);
    co_await ch_.async_receive(asio::use_awaitable);
  }
  // The channel buffers one tick, so a tick sent before the loop waits is not lost; a further one
  // while that is pending is dropped.
  void Tick() { ch_.try_send(boost::system::error_code()); }
  bool WaitWaiters(int n) {
    std::unique_lock lock(mu_);
    // Compares for equality because this count falls as well as rises, unlike the server's request
    // count.
    return cv_.wait_for(lock, 5s, [&] { return waiters_ == n; });
  }

 private:
  void Add(int d) {
    {
      std::lock_guard lock(mu_);
      waiters_ += d;
    }
    cv_.notify_all();
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_{
      runtime::DefaultExecutor(), 1};
  std::mutex mu_;
  std::condition_variable cv_;
  int waiters_ = 0;
};

const Time kFrozen = Time(std::chrono::seconds(1714536000));  // 2024-05-01 04:00:00 UTC
Time Frozen() { return kFrozen; }

class NtpService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Silences the printed lines only; LogCapture still gets the events.
    log::SetOutput([](std::string_view) {});
    SetTickerFactoryForTest([this](std::chrono::nanoseconds period) {
      auto t = std::make_shared<ManualTicker>();
      // Guards both vectors, which the test reads through TickerAt and Tickers. A ticker and its
      // period share an index.
      std::lock_guard lock(mu_);
      tickers_.push_back(t);
      periods_.push_back(period);
      return t;
    });
  }
  void TearDown() override {
    // A service on a closed port fails its start and leaves nothing running.
    runtime::RunSync(ReCreateNTPService("127.0.0.1:1", 30, "", false));
    // The hooks go only after the service has stopped, so no loop is left using them; the factory
    // also captures this fixture.
    SetTickerFactoryForTest(nullptr);
    SetTimeSetterForTest(nullptr);
    SetSystemClockForTest(nullptr);
    tunnel::UpdateProxies({}, {});
    log::SetOutput(nullptr);
  }
  std::shared_ptr<ManualTicker> TickerAt(std::size_t i) {
    std::lock_guard lock(mu_);
    // Null when that many tickers have not been made, so tests check the pointer before using it.
    return i < tickers_.size() ? tickers_[i] : nullptr;
  }
  std::size_t Tickers() {
    std::lock_guard lock(mu_);
    return tickers_.size();
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<ManualTicker>> tickers_;
  std::vector<std::chrono::nanoseconds> periods_;
};

TEST_F(NtpService, OffsetFromAScriptedServerIsAppliedWhileRunning) {
  SetSystemClockForTest(&Frozen);
  // Takes the client's own transmit time and adds 2 s, so with a frozen clock the measured offset
  // is exactly 2 s.
  ScriptedServer ahead([](auto req) { return Reply(req, FromNTP(Field(req, 40)) + 2s); });
  LogCapture logs;
  runtime::RunSync(ReCreateNTPService(ahead.Address(), 30, "", false));
  EXPECT_TRUE(Running());
  EXPECT_TRUE(logs.Has("NTP service start, sync system time is false"));
  EXPECT_TRUE(logs.Has("System clock is behind NTP time by 2s"));
  EXPECT_EQ(Now(), kFrozen + 2s);
  EXPECT_EQ(clock::Now(), kFrozen + 2s);  // the engine's clock hook reads it
  EXPECT_EQ(periods_.back(), 30min);

  // A failed re-create stops the old service: the system time again, offset kept.
  ScriptedServer bad([](auto req) { return Reply(req, kFrozen, 3); });
  runtime::RunSync(ReCreateNTPService(bad.Address(), 30, "", false));
  EXPECT_FALSE(Running());
  EXPECT_EQ(Now(), kFrozen);
  EXPECT_EQ(Offset(), 2s);
}

TEST_F(NtpService, AnswersFailingTheChecksNeverMoveTheClock) {
  SetSystemClockForTest(&Frozen);
  struct Case {
    const char* name;
    ScriptedServer::Answer answer;
  } cases[] = {
      {"foreign originate",
       [](auto) {
         // Builds the reply from a zeroed request, so its originate field does not repeat the
         // client's transmit time.
         std::array<std::uint8_t, kPacketSize> other{};
         return Reply(other, kFrozen + 5s);
       }},
      {"client mode", [](auto req) { return Reply(req, kFrozen + 5s, 3); }},
      {"kiss of death", [](auto req) { return Reply(req, kFrozen + 5s, 4, 0); }},
      {"alarm", [](auto req) { return Reply(req, kFrozen + 5s, 4, 2, 3); }},
  };
  // The offset outlives a service and a test, so a value left by an earlier test would spoil the
  // comparison below.
  SetOffset(0ns);
  for (auto& c : cases) {
    ScriptedServer s(c.answer);
    LogCapture logs;
    auto before = std::chrono::steady_clock::now();
    runtime::RunSync(ReCreateNTPService(s.Address(), 30, "", false));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << c.name;  // each try fails at once
    EXPECT_TRUE(logs.Has("Initialize NTP time failed: ")) << c.name;
    EXPECT_FALSE(Running()) << c.name;
    // A start makes three tries before it gives up.
    EXPECT_EQ(s.Requests(), 3) << c.name;
    EXPECT_EQ(Offset(), 0ns) << c.name;
    EXPECT_EQ(Now(), kFrozen) << c.name;
  }
  EXPECT_EQ(Tickers(), 0u);  // no loop was started, so no later tick can ask again
}

TEST_F(NtpService, TicksResynchroniseAndASecondReCreateLeavesOneLoop) {
  SetSystemClockForTest(&Frozen);
  // Atomic because the server's thread reads it while the test changes it.
  std::atomic<int> skew{1};
  ScriptedServer s([&](auto req) {
    return Reply(req, FromNTP(Field(req, 40)) + std::chrono::seconds(skew.load()));
  });
  LogCapture logs;
  runtime::RunSync(ReCreateNTPService(s.Address(), 0, "", false));
  EXPECT_TRUE(logs.Has("NTP interval 0 is not positive"));
  EXPECT_EQ(periods_.back(), 30min);
  auto first = TickerAt(0);
  ASSERT_TRUE(first && first->WaitWaiters(1));
  // Changed before the tick, so the second answer already carries the new skew.
  skew = -3;
  first->Tick();
  // The order of the two waits matters: the waiter count is still 1 right after Tick. A second
  // request proves the loop left its wait, so a count of 1 after that means the update is done.
  ASSERT_TRUE(s.WaitRequests(2));
  ASSERT_TRUE(first->WaitWaiters(1));  // back waiting after the update
  EXPECT_TRUE(logs.Has("System clock is ahead of NTP time by 3s"));
  EXPECT_EQ(Now(), kFrozen - 3s);

  // Replacing a running service makes a second ticker; the first one's waiter must go away, or two
  // loops would be asking.
  runtime::RunSync(ReCreateNTPService(s.Address(), 5, "", false));
  ASSERT_EQ(Tickers(), 2u);
  EXPECT_TRUE(first->WaitWaiters(0));  // the first loop ended
  EXPECT_TRUE(TickerAt(1)->WaitWaiters(1));
  EXPECT_EQ(periods_.back(), 5min);
}

TEST_F(NtpService, ChronydDirectlyAndThroughANamedProxy) {
  if (access("/usr/sbin/chronyd", X_OK) != 0) {
    // In CI a missing chronyd fails the test, so that it cannot go unnoticed as a skip.
    if (InCI()) FAIL() << "chronyd is not installed";
    GTEST_SKIP() << "chronyd is not installed";
  }
  auto dir = std::filesystem::temp_directory_path() / ("veyra-ntp-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::uint16_t port;
  {
    asio::io_context io;
    // Binding to port 0 finds a free port; the socket closes at the end of the block so that
    // chronyd can bind it.
    udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  {
    std::ofstream conf(dir / "chrony.conf");
    // "local stratum 10" lets chronyd serve its own clock without an upstream source, and "cmdport
    // 0" turns off its command port.
    conf << "port " << port << "\nbindaddress 127.0.0.1\nlocal stratum 10\nallow 127.0.0.1\n"
         << "cmdport 0\npidfile " << (dir / "chronyd.pid").string() << "\n";
  }
  // -x keeps chronyd from adjusting the system clock, and -d keeps it in the foreground as a child
  // of the test.
  std::vector<std::string> argv = {"/usr/sbin/chronyd", "-x", "-d", "-f",
                                   (dir / "chrony.conf").string()};
  if (geteuid() == 0) argv.insert(argv.end(), {"-u", "root"});
  testing::Peer chronyd(argv, dir / "chronyd.log");
  // chronyd answers once its socket is bound; ask until it does.
  std::string server = "127.0.0.1:" + std::to_string(port);
  LogCapture logs;
  // At most 100 tries with 50 ms pauses, so about 5 s of sleeping in all.
  for (int i = 0; i < 100 && !Running(); ++i) {
    runtime::RunSync(ReCreateNTPService(server, 30, "", false));
    if (!Running()) std::this_thread::sleep_for(50ms);  // an outside process cannot be awaited
  }
  ASSERT_TRUE(Running()) << chronyd.Log();
  EXPECT_TRUE(logs.Has("NTP service start, sync system time is false"));
  // chronyd reads the same machine clock, so only measurement noise should remain.
  EXPECT_LT(std::chrono::abs(Offset()), 50ms);

  // Registers a direct outbound under the name that the next call passes as its proxy.
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
  runtime::RunSync(ReCreateNTPService(server, 30, "DIRECT", false));
  EXPECT_TRUE(Running());

  // An unknown name fails the start, and the service that was running stops with it.
  runtime::RunSync(ReCreateNTPService(server, 30, "nope", false));
  EXPECT_TRUE(logs.Has("Initialize NTP time failed: proxyName[nope] not found"));
  EXPECT_FALSE(Running());
  std::filesystem::remove_all(dir);
}

TEST_F(NtpService, WritingTheSystemTimeGoesThroughTheSetter) {
  // The sign in a POSIX TZ string counts west of Greenwich, so "<+08>-8" is eight hours ahead of
  // UTC and 04:00 is logged as 12:00 +0800.
  setenv("TZ", "<+08>-8", 1);
  tzset();
  SetSystemClockForTest(&Frozen);
  ScriptedServer s([](auto req) { return Reply(req, kFrozen); });
  std::vector<Time> set;
  // Records the time instead of changing the machine's clock; the default Error reports success.
  SetTimeSetterForTest([&](Time t) {
    set.push_back(t);
    return Error();
  });
  LogCapture logs;
  runtime::RunSync(ReCreateNTPService(s.Address(), 30, "", true));
  EXPECT_TRUE(logs.Has("NTP service start, sync system time is true"));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0], kFrozen);
  EXPECT_TRUE(logs.Has("Sync system time success: 2024-05-01 12:00:00 +0800"));
  unsetenv("TZ");
  tzset();
}

// Run by the next test in a user namespace of its own, where setting the clock is refused.
TEST_F(NtpService, ChildRefusedSystemTime) {
  if (!std::getenv("VEYRA_NTP_CHILD")) GTEST_SKIP() << "run by RefusedSystemTimeIsLoggedOnce";
  // The clock is not frozen here, so the measured offset is close to 1 s but not exact, hence the
  // 900 ms bound below.
  ScriptedServer s([](auto req) { return Reply(req, FromNTP(Field(req, 40)) + 1s); });
  LogCapture logs;
  runtime::RunSync(ReCreateNTPService(s.Address(), 30, "", true));
  ASSERT_TRUE(Running());
  auto t = TickerAt(0);
  ASSERT_TRUE(t && t->WaitWaiters(1));
  // Causes a second refused write; the count of 1 below shows that the refusal is logged only the
  // first time.
  t->Tick();
  ASSERT_TRUE(s.WaitRequests(2));
  ASSERT_TRUE(t->WaitWaiters(1));
  EXPECT_EQ(logs.Count("Write time to system: operation not permitted"), 1);
  EXPECT_EQ(logs.Count("Sync system time success"), 0);
  EXPECT_GT(Offset(), 900ms);
  EXPECT_TRUE(Running());
}

TEST(NtpRefused, RefusedSystemTimeIsLoggedOnce) {
  if (std::getenv("VEYRA_NTP_CHILD")) GTEST_SKIP();
  char self[4096];
  // readlink does not add a terminating null, so one byte is kept free for it.
  auto n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VEYRA_NTP_CHILD", "1", 1);
    execlp("unshare", "unshare", "--user", self, "--gtest_filter=NtpService.ChildRefusedSystemTime",
           static_cast<char*>(nullptr));
    // Reached only if unshare could not be started. _exit skips the exit handlers and stdio
    // buffers copied from the parent, and 127 fails the status check there.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit status means something only after a normal exit, so a child killed by a signal is
  // caught first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's output above says why";
}

}  // namespace
}  // namespace veyra::ntp
