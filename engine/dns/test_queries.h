// Queries for the upstream tests: one A query for "www.test." (or a given name) with a 10 s
// bound, `n` of them in parallel with ids 1..n, and the log lines emitted meanwhile.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/dnsmsg/msg.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/singleflight/signal.h"
#include "engine/context/context.h"
#include "engine/dns/resolver.h"
#include "engine/log/log.h"

namespace veyra::dns::testing {

// RunSync drives the exchange to its end, so a plain function can call this and get the result
// directly. QueryOne is the form for coroutines.
inline Result<dnsmsg::Msg> Query(const ClientPtr& c, std::uint16_t id = 0x1234,
                                 const std::string& name = "www.test.") {
  auto q = dnsmsg::Msg::NewQuery(name, dnsmsg::kTypeA);
  q.SetId(id);
  auto [ctx, cancel] =
      context::WithTimeout(context::Context::Background(), std::chrono::seconds(10));
  auto r = runtime::RunSync(c->ExchangeContext(ctx, q));
  // The context serves this one exchange, so it is cancelled as soon as the result is in instead
  // of being left to run out its 10 s.
  cancel();
  return r;
}

// Shared through a shared_ptr by the waiting coroutine and the detached queries, so it lives until
// the last of them lets go. `mu` guards `out` and `left` while queries are running.
struct ParallelState {
  std::mutex mu;
  std::vector<Result<dnsmsg::Msg>> out;
  int left = 0;
  singleflight::Signal done;
};

// The client and state are taken by value because the coroutine runs detached. `name` is only a
// pointer and must stay valid until the body starts, which string literals do.
inline constant::Task<void> QueryOne(ClientPtr c, int i, std::shared_ptr<ParallelState> st,
                                    const char* name = "www.test.") {
  auto q = dnsmsg::Msg::NewQuery(name, dnsmsg::kTypeA);
  q.SetId(static_cast<std::uint16_t>(i + 1));
  auto [ctx, cancel] =
      context::WithTimeout(context::Context::Background(), std::chrono::seconds(10));
  auto r = co_await c->ExchangeContext(ctx, q);
  cancel();
  // Locked only after the last co_await, so the mutex is not held across a suspension.
  std::lock_guard lock(st->mu);
  st->out[i] = std::move(r);
  // The count drops after the result is stored, under the same lock, so `done` means that every
  // slot is filled. With `left` at 3, the third query to finish sets it.
  if (--st->left == 0) st->done.Set();
}

// `n` must be at least 1: with 0 no query is spawned and nothing sets `done`.
inline constant::Task<std::vector<Result<dnsmsg::Msg>>> ParallelQueries(ClientPtr c, int n) {
  auto st = std::make_shared<ParallelState>();
  // The slots and `left` are set before the first spawn, since QueryOne writes out[i] without
  // growing the vector.
  st->out.assign(n, Unexpected(Error::New("not answered")));
  st->left = n;
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < n; ++i) boost::asio::co_spawn(ex, QueryOne(c, i, st), boost::asio::detached);
  co_await st->done.AsyncWait();
  co_return st->out;
}

// A server allowing one stream at a time holds the first query ("slow.test.") until its
// answer; once `firstArrived`, a second query bounded to 300 ms waits for stream credit.
struct AtStreamLimit {
  Result<dnsmsg::Msg> second = Unexpected(Error::New("not run"));
  bool firstPending = false;  // when the second returned
  Result<dnsmsg::Msg> first = Unexpected(Error::New("not run"));
};

inline constant::Task<AtStreamLimit> QueryAtStreamLimit(ClientPtr c,
                                                        std::function<bool()> firstArrived) {
  auto st = std::make_shared<ParallelState>();
  st->out.assign(1, Unexpected(Error::New("not answered")));
  st->left = 1;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, QueryOne(c, 0, st, "slow.test."), boost::asio::detached);
  // Polls up to 500 times, 10 ms apart, so about 5 s at most; after that the second query is sent
  // anyway. Awaiting the timer lets the first query run on the same executor meanwhile.
  for (int i = 0; i < 500 && !firstArrived(); ++i) {
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  AtStreamLimit out;
  auto q = dnsmsg::Msg::NewQuery("www.test.", dnsmsg::kTypeA);
  // QueryOne with index 0 has already used id 1.
  q.SetId(2);
  auto [ctx, cancel] =
      context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(300));
  out.second = co_await c->ExchangeContext(ctx, q);
  cancel();
  {
    // Must be read before the wait on `done` below, after which `left` is 0.
    std::lock_guard lock(st->mu);
    out.firstPending = st->left > 0;
  }
  co_await st->done.AsyncWait();
  out.first = std::move(st->out[0]);
  co_return out;
}

// Log lines emitted while alive.
class LogCapture {
 public:
  LogCapture() : sub_(log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }
  // Counts lines, not occurrences, over everything captured since construction. It first drains
  // the subscription into `lines_`, so earlier lines are counted again on later calls.
  int Count(const std::string& needle) {
    while (auto e = sub_->TryReceive()) lines_.push_back(e->Payload);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool Has(const std::string& needle) { return Count(needle) > 0; }
  std::string All() {
    // Called only to drain the subscription; the count is dropped.
    Count("");
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

// The test servers' answer: "www.test." A 1.2.3.4, ttl 60.
inline dnsmsg::Msg WwwAnswer(const dnsmsg::Msg& q) {
  dnsmsg::Msg a;
  a.SetReplyTo(q);
  a.AddA("www.test.", *netip::Addr::Parse("1.2.3.4"), 60);
  return a;
}

// Answers "slow.test." after 2 s, any other name at once.
inline constant::Task<std::optional<dnsmsg::Msg>> SlowForOne(dnsmsg::Msg q) {
  const auto qs = q.Questions();
  if (!qs.empty() && qs[0].Name == "slow.test.") {
    // In QueryAtStreamLimit, 2 s outlasts the second query's 300 ms yet stays inside the first
    // one's 10 s.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(2));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  co_return WwwAnswer(q);
}

}  // namespace veyra::dns::testing
