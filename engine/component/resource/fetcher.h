// Keeps one provider's content current: first load from the local copy or the source, then a
// periodic pull (HTTP) or a watch of the file (file vehicle), and content handed in from outside.
// Updates of one fetcher are serialised from the vehicle read to the end of the load, so
// contents reach the provider in the order they were loaded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/file.h"
#include "engine/common/utils/hash.h"
#include "engine/component/resource/watcher.h"
#include "engine/constant/provider/provider.h"
#include "engine/context/context.h"

namespace veyra::component::resource {

namespace detail {

// An awaitable lock: the holder may suspend while it holds it.
class AsyncLock {
 public:
  AsyncLock();
  ~AsyncLock();
  constant::Task<void> Lock();
  void Unlock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct FileInfo {
  std::chrono::system_clock::time_point ModTime;
};
// The status of `path`, when it can be read.
std::optional<FileInfo> Stat(const std::string& path);
// Access and modification times set to now; failures are ignored.
void Touch(const std::string& path);

// The pull loop of an HTTP fetcher, one task until `ctx` ends.
void StartPullLoop(context::Context ctx, std::string name, std::chrono::nanoseconds interval,
                   std::chrono::system_clock::time_point updatedAt, bool force,
                   std::function<constant::Task<void>()> loggedUpdate);

// The lines of a logged update.
void LogUpdate(const std::string& name, const Error* err, bool same);

// Runs `task` in a task of its own.
void Spawn(constant::Task<void> task);
// A task that does nothing.
constant::Task<void> Nothing();

}  // namespace detail

template <class T>
class Fetcher : public std::enable_shared_from_this<Fetcher<T>> {
 public:
  using Parser = std::function<Result<T>(std::string_view)>;
  using UpdateFunc = std::function<void(const T&)>;
  // The content (empty when unchanged) and whether the bytes were those in force.
  struct Loaded {
    T Content{};
    bool Same = false;
  };

  Fetcher(std::string name, std::chrono::nanoseconds interval,
          std::shared_ptr<constant::provider::Vehicle> vehicle, Parser parser, UpdateFunc onUpdate)
      : name_(std::move(name)),
        interval_(interval),
        vehicle_(std::move(vehicle)),
        parser_(std::move(parser)),
        onUpdate_(std::move(onUpdate)) {
    std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
  }
  ~Fetcher() { cancel_(); }

  std::string Name() const { return name_; }
  // The local copy's path.
  std::string Path() const { return vehicle_->Path(); }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  std::chrono::system_clock::time_point UpdatedAt() const {
    std::lock_guard lock(mu_);
    return updatedAt_;
  }

  // The local copy when it parses, else one download; then the pull loop or the file watch.
  constant::Task<Result<T>> Initial() {
    auto self = this->shared_from_this();
    std::string path = vehicle_->Path();
    if (auto info = detail::Stat(path)) {
      std::optional<std::string> bytes;
      if (auto r = utils::ReadFile(path)) bytes = std::move(*r);
      auto hash = utils::MakeHash(bytes ? std::string_view(*bytes) : std::string_view());
      co_await lock_.Lock();
      auto loaded = co_await LoadBuf(std::move(bytes), hash, false);
      {
        std::lock_guard lock(mu_);
        updatedAt_ = info->ModTime;
      }
      lock_.Unlock();
      if (loaded) {
        bool force = std::chrono::system_clock::now() - info->ModTime > interval_;
        auto started = StartPullLoop(force);
        if (!started) co_return Unexpected(started.error());
        co_return std::move(loaded->Content);
      }
    }
    auto u = co_await Update();
    if (!u) co_return Unexpected(u.error());
    auto started = StartPullLoop(false);
    if (!started) co_return Unexpected(started.error());
    co_return std::move(u->Content);
  }

  // One read of the vehicle; an HTTP vehicle's bytes go to its local copy.
  constant::Task<Result<Loaded>> Update() {
    auto self = this->shared_from_this();
    co_await lock_.Lock();
    Unlocker unlock{&lock_};
    auto r = co_await vehicle_->Read(ctx_, Hash());
    if (!r) co_return Unexpected(r.error());
    co_return co_await LoadBuf(std::move(r->Content), r->Hash,
                               vehicle_->Type() != constant::provider::VehicleType::File);
  }

  // Content from outside, written to the local copy whatever the vehicle.
  constant::Task<Result<Loaded>> SideUpdate(std::string bytes) {
    auto self = this->shared_from_this();
    auto hash = utils::MakeHash(bytes);
    co_await lock_.Lock();
    Unlocker unlock{&lock_};
    co_return co_await LoadBuf(std::optional<std::string>(std::move(bytes)), hash, true);
  }

  // Ends the pull loop at its next wait, cancels a read in flight, stops the watch. Does not
  // wait for a running update.
  Result<void> Close() {
    cancel_();
    std::shared_ptr<FileWatcher> w;
    {
      std::lock_guard lock(mu_);
      w = std::move(watcher_);
    }
    if (w) w->Close();
    return {};
  }

 private:
  struct Unlocker {
    detail::AsyncLock* l;
    ~Unlocker() { l->Unlock(); }
  };

  utils::HashType Hash() const {
    std::lock_guard lock(mu_);
    return hash_;
  }

  // The step every path shares; the caller holds the update lock. The parser runs on the CPU
  // worker, so a large content does not hold up an I/O thread.
  constant::Task<Result<Loaded>> LoadBuf(std::optional<std::string> buf, utils::HashType h,
                                         bool write) {
    auto now = std::chrono::system_clock::now();
    if (h == Hash()) {
      if (write) detail::Touch(vehicle_->Path());
      std::lock_guard lock(mu_);
      updatedAt_ = now;
      co_return Loaded{T{}, true};
    }
    if (!buf) co_return Loaded{T{}, true};
    const std::string& bytes = *buf;
    auto content =
        co_await runtime::OnCpu([this, &bytes] { return parser_(std::string_view(bytes)); });
    if (!content) co_return Unexpected(content.error());
    if (write) {
      auto w = vehicle_->Write(*buf);
      if (!w) co_return Unexpected(w.error());
    }
    {
      std::lock_guard lock(mu_);
      updatedAt_ = now;
      hash_ = h;
    }
    if (onUpdate_) onUpdate_(*content);
    co_return Loaded{std::move(*content), false};
  }

  constant::Task<void> LoggedUpdate() {
    auto r = co_await Update();
    if (!r)
      detail::LogUpdate(name_, &r.error(), false);
    else
      detail::LogUpdate(name_, nullptr, r->Same);
  }

  Result<void> StartPullLoop(bool force) {
    std::weak_ptr<Fetcher> weak = this->shared_from_this();
    if (vehicle_->Type() == constant::provider::VehicleType::File) {
      auto w = FileWatcher::Start(vehicle_->Path(), [weak] {
        if (auto f = weak.lock()) detail::Spawn(f->LoggedUpdate());
      });
      if (!w) return Unexpected(w.error());
      std::lock_guard lock(mu_);
      watcher_ = std::move(*w);
      return {};
    }
    if (interval_.count() <= 0) return {};
    detail::StartPullLoop(ctx_, name_, interval_, UpdatedAt(), force,
                          [weak]() -> constant::Task<void> {
                            auto f = weak.lock();
                            return f ? f->LoggedUpdate() : detail::Nothing();
                          });
    return {};
  }

  std::string name_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<constant::provider::Vehicle> vehicle_;
  Parser parser_;
  UpdateFunc onUpdate_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  detail::AsyncLock lock_;
  mutable std::mutex mu_;  // guards the fields below
  std::chrono::system_clock::time_point updatedAt_{};
  utils::HashType hash_;
  std::shared_ptr<FileWatcher> watcher_;
};

template <class T>
std::shared_ptr<Fetcher<T>> NewFetcher(std::string name, std::chrono::nanoseconds interval,
                                       std::shared_ptr<constant::provider::Vehicle> vehicle,
                                       typename Fetcher<T>::Parser parser,
                                       typename Fetcher<T>::UpdateFunc onUpdate = nullptr) {
  return std::make_shared<Fetcher<T>>(std::move(name), interval, std::move(vehicle),
                                      std::move(parser), std::move(onUpdate));
}

}  // namespace veyra::component::resource
