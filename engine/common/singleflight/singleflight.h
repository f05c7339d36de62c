// Coalesces concurrent calls for one key into one run of the function. Usable from plain
// threads (Do) and from coroutines (DoAsync, DoChan). A failure, returned or thrown, reaches
// every caller of that run, and the key never stays marked as running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/singleflight/signal.h"

namespace veyra::singleflight {

// What a caller gets: the function's value and error, and whether more than one caller got it.
template <class T>
struct Result {
  T Val{};
  Error Err;
  bool Shared = false;
};

// The error a DoChan caller receives when the function threw; As<PanicError>() gives the
// exception. Do and DoAsync callers get the exception itself, rethrown.
struct PanicError {
  std::exception_ptr value;
};

namespace detail {
Error MakePanicError(std::exception_ptr ep);
// The run ended without returning or throwing (its coroutine frame was destroyed).
const Error& ErrEarlyExit();
}  // namespace detail

// The receiving end of one DoChan caller: room for exactly one Result.
template <class T>
class ResultQueue {
 public:
  // Blocks until the result is there.
  Result<T> Receive() {
    ready_.Wait();
    return result_;
  }
  boost::asio::awaitable<Result<T>> AsyncReceive() {
    co_await ready_.AsyncWait();
    co_return result_;
  }
  bool Ready() const { return ready_.IsSet(); }

  void Deliver(Result<T> r) {
    result_ = std::move(r);
    ready_.Set();
  }

 private:
  Signal ready_;
  Result<T> result_;
};

template <class T>
class Group {
 public:
  // With storeResult, finished calls stay and answer later callers until Forget or Reset.
  explicit Group(bool storeResult = false) : state_(std::make_shared<State>()) {
    state_->storeResult = storeResult;
  }

  // fn() -> veyra::Result<T>, run in this thread unless a call for `key` is in flight (or
  // kept), in which case this waits for it. Rethrows what the function threw.
  template <class F>
  Result<T> Do(const std::string& key, F&& fn) {
    auto [c, leader] = Join(key);
    if (!leader) {
      c->done.Wait();
      return Joined(*c);
    }
    Finisher fin{state_, key, c};
    try {
      fin.Store(fn());
    } catch (...) {
      fin.Panic(std::current_exception());
    }
    return fin.Lead();
  }

  // fn() -> awaitable<veyra::Result<T>>, awaited in this coroutine by the first caller.
  template <class F>
  boost::asio::awaitable<Result<T>> DoAsync(std::string key, F fn) {
    auto [c, leader] = Join(key);
    if (!leader) {
      co_await c->done.AsyncWait();
      co_return Joined(*c);
    }
    Finisher fin{state_, key, c};
    try {
      fin.Store(co_await fn());
    } catch (...) {
      fin.Panic(std::current_exception());
    }
    co_return fin.Lead();
  }

  // Like DoAsync, but the function runs in a task of its own on `ex` and the caller only
  // holds a queue for the result, so a caller that stops waiting does not stop the run.
  template <class F>
  std::shared_ptr<ResultQueue<T>> DoChan(boost::asio::any_io_executor ex, std::string key, F fn) {
    auto q = std::make_shared<ResultQueue<T>>();
    std::shared_ptr<Call> c;
    bool kept = false;
    {
      std::lock_guard lock(state_->mu);
      if (auto it = state_->m.find(key); it != state_->m.end()) {
        c = it->second;
        ++c->dups;
        if (!c->finished) {
          c->chans.push_back(q);
          return q;
        }
        kept = true;
      } else {
        c = std::make_shared<Call>();
        c->chans.push_back(q);
        state_->m.emplace(key, c);
      }
    }
    if (kept) {  // a kept call that already finished
      q->Deliver(ChanResult(*c, true));
      return q;
    }
    boost::asio::co_spawn(
        ex,
        [state = state_, key = std::move(key), c,
         fn = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
          Finisher fin{state, key, c};
          try {
            fin.Store(co_await fn());
          } catch (...) {
            fin.Panic(std::current_exception());
          }
          fin.Finish();
        },
        boost::asio::detached);
    return q;
  }

  // Later callers of `key` start a new run; a run in flight goes on.
  void Forget(const std::string& key) {
    std::lock_guard lock(state_->mu);
    state_->m.erase(key);
  }
  void Reset() {
    std::lock_guard lock(state_->mu);
    state_->m.clear();
  }

 private:
  struct Call {
    Signal done;
    bool finished = false;  // guarded by the group's mutex
    T val{};
    Error err;
    std::exception_ptr panic;
    int dups = 0;
    std::vector<std::shared_ptr<ResultQueue<T>>> chans;
  };
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Call>> m;
    bool storeResult = false;
  };

  // Completes a call exactly once, also when the running frame is destroyed early.
  struct Finisher {
    std::shared_ptr<State> state;
    std::string key;
    std::shared_ptr<Call> c;
    bool done = false;

    void Store(veyra::Result<T>&& r) {
      if (r)
        c->val = std::move(*r);
      else
        c->err = std::move(r.error());
    }
    void Panic(std::exception_ptr ep) {
      c->panic = ep;
      c->err = detail::MakePanicError(ep);
    }
    // Returns the chans to deliver to and whether others joined.
    std::pair<std::vector<std::shared_ptr<ResultQueue<T>>>, bool> Complete() {
      done = true;
      std::lock_guard lock(state->mu);
      c->finished = true;
      if (!state->storeResult) {
        if (auto it = state->m.find(key); it != state->m.end() && it->second == c)
          state->m.erase(it);
      }
      c->done.Set();
      return {std::move(c->chans), c->dups > 0};
    }
    void Finish() {
      auto [chans, shared] = Complete();
      for (auto& q : chans) q->Deliver(ChanResult(*c, shared));
    }
    Result<T> Lead() {
      auto [chans, shared] = Complete();
      for (auto& q : chans) q->Deliver(ChanResult(*c, shared));
      if (c->panic) std::rethrow_exception(c->panic);
      return Result<T>{c->val, c->err, shared};
    }
    ~Finisher() {
      if (done) return;
      c->err = detail::ErrEarlyExit();
      Finish();
    }
  };

  std::pair<std::shared_ptr<Call>, bool> Join(const std::string& key) {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->m.find(key); it != state_->m.end()) {
      ++it->second->dups;
      return {it->second, false};
    }
    auto c = std::make_shared<Call>();
    state_->m.emplace(key, c);
    return {c, true};
  }

  static Result<T> Joined(const Call& c) {
    if (c.panic) std::rethrow_exception(c.panic);
    return Result<T>{c.val, c.err, true};
  }
  static Result<T> ChanResult(const Call& c, bool shared) {
    if (c.panic) return Result<T>{T{}, c.err, shared};
    return Result<T>{c.val, c.err, shared};
  }

  std::shared_ptr<State> state_;
};

}  // namespace veyra::singleflight
