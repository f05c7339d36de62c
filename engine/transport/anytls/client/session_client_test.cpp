/*
 * Runs the client against server sessions joined to it by net::Pipe, with a clock that the tests
 * move by hand. Servers is the fixture: each dial starts a server session, gives the client a
 * Breakable end and wraps the far end in Watched, so a test can make writes fail and see a
 * connection end. Ask reads back the number of the connection behind a stream, which shows whether
 * a session was reused or dialed anew. The tests call IdleCleanup themselves instead of waiting
 * for the periodic task.
 */
#include "engine/transport/anytls/client/session_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "engine/common/net/pipe.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"

namespace veyra::transport::anytls::session {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// The ASSERT macros of GoogleTest leave with a plain return, which a coroutine may not contain, so
// this one uses co_return. The closing else takes the caller's semicolon and keeps a surrounding
// if from pairing with the wrong else.
#define CO_ASSERT_TRUE(c)                  \
  if (!(c)) {                              \
    ADD_FAILURE() << "expected true: " #c; \
    co_return;                             \
  } else                                   \
    (void)0

// The span borrows the characters, so the text must outlive its use.
std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// The client's end of a dialed connection; its writes fail once broken (the reads go on, so the
// session does not notice by itself).
class Breakable final : public constant::Stream {
 public:
  Breakable(constant::StreamPtr up, std::shared_ptr<std::atomic<bool>> broken)
      : up_(std::move(up)), broken_(std::move(broken)) {}
  constant::Executor GetExecutor() override { return up_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return up_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    // The flag is read once at the start of each write: a break counts from the next write on, and
    // one already passed to up_ goes through.
    if (broken_->load()) co_return Unexpected(ErrClosedPipe());
    co_return co_await up_->Write(b);
  }
  void Close() override { up_->Close(); }
  constant::Addr LocalAddr() const override { return up_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { up_->SetWriteDeadline(t); }

 private:
  constant::StreamPtr up_;
  // Shared with Servers::broken, since the stream itself is handed to the client and the test
  // keeps no pointer to it.
  std::shared_ptr<std::atomic<bool>> broken_;
};

// The server's end of a connection: tells when its reads end (the session over it is then over).
class Watched final : public constant::Stream {
 public:
  // Held by both the stream and Servers::ended, so a test can still ask after the stream has been
  // destroyed.
  struct Ended {
    explicit Ended(constant::Executor ex) : timer(ex, constant::DeadlineClock::time_point::max()) {}
    std::atomic<bool> done{false};
    asio::steady_timer timer;
    // Returns once the reads ended, or after five seconds.
    Task<bool> Wait() {
      if (!done.load()) {
        // The cancel posted by Read cuts this wait short. as_tuple hands the cancellation back as
        // a value instead of throwing, and the result comes from the flag, not from how the wait
        // ended.
        timer.expires_after(5s);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return done.load();
    }
  };
  Watched(constant::StreamPtr up, std::shared_ptr<Ended> e)
      : up_(std::move(up)), e_(std::move(e)) {}
  constant::Executor GetExecutor() override { return up_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await up_->Read(b);
    // exchange lets just the first failed read post the cancel. It is posted to the timer's
    // executor because a steady_timer must not be used from two threads at once, and the captured
    // pointer keeps the timer alive until then.
    if (!n && !e_->done.exchange(true))
      asio::post(e_->timer.get_executor(), [e = e_] { e->timer.cancel(); });
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { return up_->Write(b); }
  void Close() override { up_->Close(); }
  constant::Addr LocalAddr() const override { return up_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { up_->SetWriteDeadline(t); }

 private:
  constant::StreamPtr up_;
  std::shared_ptr<Ended> e_;
};

// Every dial makes a pipe whose far end runs a server session; the server answers each
// stream's first read with the number of its connection (1 for the first dial).
struct Servers {
  // Entry i of these three vectors belongs to connection i + 1. Clock and Dial capture this, so
  // the fixture must outlive the client; the tests declare it first.
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<Watched::Ended>> ended;
  std::vector<std::shared_ptr<std::atomic<bool>>> broken;
  std::shared_ptr<padding::Holder> scheme =
      std::make_shared<padding::Holder>(padding::DefaultPaddingFactory());
  bool fail = false;
  // Stands still until a test moves it. The start lies far enough from the epoch that now minus a
  // time-out stays after it.
  TimePoint now = TimePoint() + 1000h;

  NowFunc Clock() {
    return [this] { return now; };
  }

  DialOutFunc Dial() {
    return [this](const context::Context&) -> Task<Result<constant::StreamPtr>> {
      // Refuses before anything is recorded, so a failed dial does not shift the connection
      // numbers.
      if (fail) co_return Unexpected(Error::New("connection refused"));
      auto [a, b] = net::Pipe();
      const std::string index = std::to_string(sessions.size() + 1);
      auto handler = [index](std::shared_ptr<Stream> s) -> Task<void> {
        std::byte buf[64];
        while (co_await s->Read(buf)) (void)co_await s->Write(AsBytes(index));
      };
      auto ex = co_await asio::this_coro::executor;
      ended.push_back(std::make_shared<Watched::Ended>(ex));
      auto srv = Session::NewServerSession(std::make_unique<Watched>(std::move(b), ended.back()),
                                           handler, scheme);
      runtime::Spawn(ex, srv->Run(), "test server");
      sessions.push_back(srv);
      broken.push_back(std::make_shared<std::atomic<bool>>(false));
      co_return constant::StreamPtr(std::make_unique<Breakable>(std::move(a), broken.back()));
    };
  }

  std::shared_ptr<Client> NewClient(int minIdle = 0, Duration timeout = 60s) {
    // The 60 s check interval runs on a real timer, not on Clock(), so moving now does not set off
    // a check by itself.
    return Client::NewClient(context::Context::Background(), Dial(), scheme, 60s, timeout, minIdle,
                             Clock());
  }
};
// Which connection serves the stream.
Task<std::string> Ask(Stream& s) {
  if (!co_await s.Write(AsBytes("?"))) co_return "<write failed>";
  std::byte buf[16];
  auto n = co_await s.Read(buf);
  // Failures come back as text in angle brackets, so a failed comparison shows the cause and
  // cannot be mistaken for a connection number.
  if (!n) co_return "<" + n.error().Message() + ">";
  co_return std::string(reinterpret_cast<const char*>(buf), *n);
}

// Opens `n` streams at once, each on a session of its own.
Task<std::vector<std::shared_ptr<Stream>>> OpenBusy(Client& c, int n) {
  std::vector<std::shared_ptr<Stream>> out;
  for (int i = 0; i < n; ++i) {
    auto st = co_await c.CreateStream(context::Context::Background());
    // A short result tells of the failure, which is why callers check the size first.
    if (!st) co_return out;
    // Keeping the stream open keeps its session off the idle list, so the next call cannot get the
    // same one.
    out.push_back(*st);
  }
  // One round trip per stream makes sure that the server side answers before the test goes on.
  for (auto& s : out) (void)co_await Ask(*s);
  co_return out;
}

Task<void> CloseAll(std::vector<std::shared_ptr<Stream>>& streams) {
  // The order of closing does not decide which session is reused first; the session number does.
  for (auto& s : streams) (void)co_await s->CloseStream();
  streams.clear();
}

template <class T>
void RunTask(T fn) {
  // fn lives until RunSync returns. That matters for a lambda coroutine, which reaches its
  // captures through the closure object and not through its own frame.
  runtime::RunSync(fn());
}

// Two streams open at once need two sessions. When both are idle, the next stream goes to session
// 2, the higher number, and session 1 stays idle.
TEST(AnytlsSessionClient, BusySessionsAreNotSharedAndTheNewestIdleIsReused) {
  RunTask([]() -> Task<void> {
    Servers srv;
    auto c = srv.NewClient();
    auto both = co_await OpenBusy(*c, 2);
    CO_ASSERT_TRUE(both.size() == 2u);
    EXPECT_EQ(co_await Ask(*both[0]), "1");
    EXPECT_EQ(co_await Ask(*both[1]), "2");
    EXPECT_EQ(c->SessionCount(), 2u);
    co_await CloseAll(both);
    EXPECT_EQ(c->IdleCount(), 2u);

    auto next = co_await c->CreateStream(context::Context::Background());
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(co_await Ask(**next), "2");
    EXPECT_EQ(srv.sessions.size(), 2u);  // no new dial
    EXPECT_EQ(c->IdleCount(), 1u);
    c->Close();
  });
}

// With T as the time the streams closed: at T+30 s the limit is T-30 s and all three stay. At T+61
// s it is T+1 s, so all have expired; session 3 fills the minimum and is stamped T+61 s, while 2
// and 1 are closed. At T+120 s the limit is T+60 s, just before that stamp, so session 3 counts as
// fresh.
TEST(AnytlsSessionClient, CleanupKeepsTheNewestMinIdleAndClosesTheRest) {
  RunTask([]() -> Task<void> {
    Servers srv;
    auto c = srv.NewClient(/*minIdle=*/1, 60s);
    auto three = co_await OpenBusy(*c, 3);
    CO_ASSERT_TRUE(three.size() == 3u);
    co_await CloseAll(three);
    EXPECT_EQ(c->IdleCount(), 3u);

    srv.now += 30s;
    c->IdleCleanup();  // none has expired yet
    EXPECT_EQ(c->IdleCount(), 3u);

    srv.now += 31s;
    c->IdleCleanup();
    EXPECT_EQ(c->IdleCount(), 1u);
    EXPECT_EQ(c->SessionCount(), 1u);
    // The two older connections are closed; the newest one was renewed, so one more time-out
    // minus a second keeps it.
    for (int i : {0, 1}) EXPECT_TRUE(co_await srv.ended[i]->Wait()) << i;
    EXPECT_FALSE(srv.ended[2]->done.load());
    srv.now += 59s;
    c->IdleCleanup();
    EXPECT_EQ(c->IdleCount(), 1u);
    auto next = co_await c->CreateStream(context::Context::Background());
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(co_await Ask(**next), "3");
    c->Close();
  });
}

// Covers both sides of the limit: 5 s itself is replaced, 6 s is kept. No stream is opened, so
// nothing is dialed and no coroutine runner is needed.
TEST(AnytlsSessionClient, ShortSpansBecomeThirtySeconds) {
  struct Case {
    Duration given, want;
  } cases[] = {{0s, 30s}, {5s, 30s}, {6s, 6s}, {90s, 90s}};
  Servers srv;
  for (const auto& k : cases) {
    auto c = Client::NewClient(context::Context::Background(), srv.Dial(), srv.scheme, k.given,
                               k.given, 0, srv.Clock());
    EXPECT_EQ(c->IdleSessionTimeout(), k.want);
    EXPECT_EQ(c->IdleSessionCheckInterval(), k.want);
    c->Close();
  }
}

TEST(AnytlsSessionClient, StreamClosedAfterCloseEndsItsSession) {
  RunTask([]() -> Task<void> {
    Servers srv;
    auto c = srv.NewClient();
    auto one = co_await OpenBusy(*c, 1);
    CO_ASSERT_TRUE(one.size() == 1u);
    // Empties the session map while the stream is still held, so the stream's end below must not
    // bring the session back as idle.
    c->Close();
    co_await CloseAll(one);
    EXPECT_EQ(c->IdleCount(), 0u);
    EXPECT_EQ(c->SessionCount(), 0u);
    // Turned away by the check of die_, before any session is looked for or dialed.
    auto again = co_await c->CreateStream(context::Context::Background());
    EXPECT_TRUE(!again && again.error().Is(ErrClosedPipe()));
    // The server's session ends with the connection.
    EXPECT_TRUE(co_await srv.ended[0]->Wait());
  });
}

TEST(AnytlsSessionClient, DeadSessionsAndFailingDials) {
  RunTask([]() -> Task<void> {
    Servers srv;
    auto c = srv.NewClient();
    auto three = co_await OpenBusy(*c, 3);
    CO_ASSERT_TRUE(three.size() == 3u);
    co_await CloseAll(three);
    // Only writes fail from here on; the sessions do not notice and stay on the idle list as if
    // usable.
    for (auto& b : srv.broken) b->store(true);

    // Three dead idle sessions in a row: each is closed, the call fails without dialing.
    auto r = co_await c->CreateStream(context::Context::Background());
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().Message(), "too many closed session: io: read/write on closed pipe");
    EXPECT_EQ(srv.sessions.size(), 3u);
    EXPECT_EQ(c->IdleCount(), 0u);
    EXPECT_EQ(c->SessionCount(), 0u);

    srv.fail = true;
    // The idle list is empty now, so the first try goes to the dial, and its error ends the call
    // without a second try.
    r = co_await c->CreateStream(context::Context::Background());
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().Message(), "failed to create session: connection refused");

    // A dead idle session is replaced by a new dial.
    srv.fail = false;
    // The refused dial recorded nothing, so this is connection 4.
    auto one = co_await OpenBusy(*c, 1);
    CO_ASSERT_TRUE(one.size() == 1u);
    co_await CloseAll(one);
    srv.broken.back()->store(true);
    // The first try takes dead session 4 and closes it; the second finds nothing idle and dials
    // connection 5.
    auto fresh = co_await c->CreateStream(context::Context::Background());
    CO_ASSERT_TRUE(fresh);
    EXPECT_EQ(co_await Ask(**fresh), "5");
    c->Close();
  });
}

}  // namespace
}  // namespace veyra::transport::anytls::session
