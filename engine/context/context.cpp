/*
 * Implements contexts as a chain of shared State nodes, each pointing to its parent; the
 * background context has no node. Queries walk the chain upwards, while cancellation travels down
 * through callbacks that a child registers on its nearest cancellable ancestor. A node becomes
 * done only in State::Finish, whether a cancel function, a timer or the parent calls it. A node's
 * mutex guards its done flag, reason and callbacks, and callbacks run with it released.
 */
#include "engine/context/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "engine/common/runtime/runtime.h"

namespace veyra::context {

namespace asio = boost::asio;

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::mutex mu;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::any value;
  bool hasValue = false;
  // Starts at 1 because a Registration uses 0 for holding nothing.
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Registration parentReg;
  std::unique_ptr<asio::steady_timer> timer;

  // The first call wins: later ones return early, so the reason never changes and the callbacks
  // run once.
  void Finish(const Error& why) {
    std::map<std::uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      // Swapped out so they can run after the lock is released; a callback may lock this node
      // again, for instance by asking its context for Err().
      fns.swap(callbacks);
      if (timer) {
        auto* t = timer.get();
        // The cancel is posted to the timer's executor, and keep holds the node, and with it the
        // timer, until it has run.
        asio::post(t->get_executor(), [keep = shared_from_this(), t] { t->cancel(); });
      }
    }
    for (auto& [id, fn] : fns) fn();
  }
};

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    this->~Registration();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!id_) return;
  if (auto s = state_.lock()) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lock(s->mu);
    if (auto it = s->callbacks.find(id_); it != s->callbacks.end()) {
      dropped = std::move(it->second);
      s->callbacks.erase(it);
    }
  }
  id_ = 0;
}

Context::Context() = default;

bool Context::Done() const {
  for (auto* s = state_.get(); s; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->done) return true;
  }
  return false;
}

Error Context::Err() const {
  for (auto* s = state_.get(); s; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->done) return s->err;
  }
  return Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  for (auto* s = state_.get(); s; s = s->parent.get())
    if (s->deadline) return s->deadline;
  return std::nullopt;
}

const std::any* Context::Value(const void* key) const {
  for (auto* s = state_.get(); s; s = s->parent.get())
    if (s->hasValue && s->key == key) return &s->value;
  return nullptr;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  // Register on the nearest cancellable ancestor; plain value layers pass through.
  State* target = nullptr;
  for (auto* s = state_.get(); s; s = s->parent.get()) {
    if (!s->hasValue) {
      target = s;
      break;
    }
  }
  if (!target) return reg;  // background: never done
  {
    std::unique_lock lock(target->mu);
    if (!target->done) {
      auto id = target->nextId++;
      target->callbacks.emplace(id, std::move(fn));
      reg.state_ = target->shared_from_this();
      reg.id_ = id;
      return reg;
    }
  }
  // Already done: fn runs on the calling thread, outside the lock, before OnDone returns, and the
  // returned registration is empty.
  fn();
  return reg;
}

asio::awaitable<void, asio::any_io_executor> Context::Wait() const {
  auto ex = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Capacity 1 buffers a signal that comes before the receive, as it does for a context that is
  // already done.
  auto ch = std::make_shared<Channel>(ex, 1);
  // reg lives in this coroutine's frame, so a cancelled wait also removes its callback.
  auto reg = OnDone([ch] { ch->try_send(boost::system::error_code()); });
  co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
}

struct Factory {
  static std::shared_ptr<Context::State> Child(const Context& parent) {
    auto s = std::make_shared<Context::State>();
    s->parent = parent.state_;
    return s;
  }
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
};

namespace {

std::pair<Context, CancelFunc> MakeCancellable(const Context& parent,
                                               std::shared_ptr<Context::State> s) {
  // Weak pointers avoid a cycle: the child owns its parent, and the parent's callback table would
  // otherwise own the child.
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> parentWeak = s->parent;
  s->parentReg = parent.OnDone([weak, parentWeak] {
    auto ps = parentWeak.lock();
    // The parent's reason is passed on, so a child of an expired parent reports the deadline and
    // not a plain cancel.
    Error why = ps ? Factory::Make(ps).Err() : ErrCanceled();
    if (auto p = weak.lock()) p->Finish(why.IsNil() ? ErrCanceled() : why);
  });
  CancelFunc cancel = [weak] {
    if (auto p = weak.lock()) p->Finish(ErrCanceled());
  };
  return {Factory::Make(std::move(s)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return MakeCancellable(parent, Factory::Child(parent));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  // A parent ending in 5 s already covers a request for 10 s, so no timer is made and Deadline()
  // finds the parent's value.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto s = Factory::Child(parent);
  s->deadline = deadline;
  auto result = MakeCancellable(parent, s);
  if (deadline <= Clock::now()) {
    s->Finish(ErrDeadlineExceeded());
    return result;
  }
  std::weak_ptr<Context::State> weak = s;
  {
    std::lock_guard lock(s->mu);
    // A cancel may have finished the node already; a timer set after Finish would not be cancelled
    // by it.
    if (!s->done) {
      s->timer = std::make_unique<asio::steady_timer>(runtime::CurrentExecutor(), deadline);
      s->timer->async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto p = weak.lock()) p->Finish(ErrDeadlineExceeded());
      });
    }
  }
  return result;
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto s = Factory::Child(parent);
  s->key = key;
  s->value = std::move(value);
  s->hasValue = true;
  return Factory::Make(std::move(s));
}

}  // namespace veyra::context
