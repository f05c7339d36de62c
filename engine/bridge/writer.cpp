/*
 * Passes lines from many callers to one sink in the order they were queued. Callers append under
 * the mutex and then signal; Run collects a batch under that mutex but writes it with the mutex
 * released, so a slow sink never blocks a caller. Close refuses later lines and drops the queued
 * ones.
 */
#include "engine/bridge/writer.h"

#include <vector>

namespace veyra::bridge {

namespace {
// Checked before a line is added, so a batch of 65,535 bytes still takes the whole next line.
constexpr std::size_t kBatchBytes = 64 * 1024;
}

LineWriter::LineWriter(constant::Executor ex, Sink sink)
    : ex_(ex), sink_(std::move(sink)), wake_(ex) {}

bool LineWriter::enqueue(Item item) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (item.push) {
      if (pushes_ >= kPushQueue) return false;
      ++pushes_;
    }
    q_.push_back(std::move(item));
  }
  wake_.Notify();
  return true;
}

void LineWriter::Reply(std::string line) { enqueue(Item{std::move(line), false, nullptr}); }

bool LineWriter::Push(std::string line) { return enqueue(Item{std::move(line), true, nullptr}); }

constant::Task<void> LineWriter::Send(std::string line) {
  auto done = std::make_shared<net::Signal>(co_await boost::asio::this_coro::executor);
  // A refused line is never signalled, so waiting for it would not end.
  if (!enqueue(Item{std::move(line), false, done})) co_return;
  co_await done->Wait(constant::Deadline());
}

void LineWriter::Close() {
  std::deque<Item> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(q_);
    pushes_ = 0;
  }
  // Wakes senders whose lines were just dropped; Run will never see those.
  for (auto& item : left)
    if (item.done) item.done->Notify();
  wake_.Notify();
}

constant::Task<void> LineWriter::Run() {
  for (;;) {
    std::string batch;
    std::vector<std::shared_ptr<net::Signal>> done;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      while (!q_.empty() && batch.size() < kBatchBytes) {
        Item& item = q_.front();
        batch += item.line;
        if (item.push) --pushes_;
        if (item.done) done.push_back(std::move(item.done));
        q_.pop_front();
      }
      closed = closed_;
    }
    if (batch.empty()) {
      // Tested only with nothing left to write, so a batch already taken still goes out after
      // Close.
      if (closed) co_return;
      co_await wake_.Wait(constant::Deadline());
      continue;
    }
    // A failed write drops its lines; the reader sees the broken connection.
    auto write = sink_(batch);
    co_await std::move(write);
    for (auto& d : done) d->Notify();
  }
}

}  // namespace veyra::bridge
