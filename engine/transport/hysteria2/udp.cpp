/*
 * Turns Hysteria2's UDP messages into packet connections, one for each session ID. A table's
 * Dispatch finds the session and Push queues the message; Pop waits for it on behalf of both read
 * methods, while WriteTo splits outgoing data and sends the pieces as datagrams. The client table
 * opens sessions itself, the server table makes one at the first message of an unknown ID and has
 * Watch close it when idle. Where both locks are needed, the table's is taken before the
 * session's.
 */
#include "engine/transport/hysteria2/udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/uuid.h"
#include "engine/transport/hysteria2/config.h"

namespace veyra::transport::hysteria2 {

namespace asio = boost::asio;

constant::Addr ParseMessageAddr(const std::string& addr) {
  if (auto ap = netip::AddrPort::Parse(addr)) return constant::MakeUDPAddr(*ap);
  return std::make_shared<constant::TextAddr>("udp", addr);
}

UDPSessionConn::UDPSessionConn(std::uint32_t id, std::shared_ptr<DatagramTransport> t,
                               std::size_t mtu, std::function<void()> onClose)
    : id_(id),
      t_(std::move(t)),
      mtu_(mtu),
      onClose_(std::move(onClose)),
      sig_(t_->GetExecutor()),
      active_(std::chrono::steady_clock::now()) {
  utils::FastRandom(reinterpret_cast<std::uint8_t*>(&nextPacket_), sizeof nextPacket_);
}

UDPSessionConn::~UDPSessionConn() { Close(); }

void UDPSessionConn::Touch() {
  std::lock_guard lock(mu_);
  active_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point UDPSessionConn::LastActive() const {
  std::lock_guard lock(mu_);
  return active_;
}

bool UDPSessionConn::Push(UDPMessage m) {
  {
    std::lock_guard lock(mu_);
    // A full queue drops the new message and keeps the older ones.
    if (closed_ || q_.size() >= kUDPInputQueue) return false;
    q_.push_back(std::move(m));
    active_ = std::chrono::steady_clock::now();
  }
  sig_.Notify();
  return true;
}

void UDPSessionConn::SetReadDeadline(constant::Deadline t) {
  {
    std::lock_guard lock(mu_);
    readDeadline_ = t;
  }
  // Wakes a waiting Pop, which would otherwise sleep on towards the old deadline.
  sig_.Notify();
}

Task<Result<UDPMessage>> UDPSessionConn::Pop() {
  for (;;) {
    constant::Deadline dl;
    {
      std::lock_guard lock(mu_);
      // Queued messages are checked before the deadline, so one that has arrived is delivered even
      // when time is up.
      if (!q_.empty()) {
        UDPMessage m = std::move(q_.front());
        q_.pop_front();
        co_return m;
      }
      if (closed_) co_return Unexpected(ErrNetClosing());
      dl = readDeadline_;
    }
    if (dl != constant::Deadline() && constant::DeadlineClock::now() >= dl)
      co_return Unexpected(ErrTimeout());
    // The lock's scope has ended: holding it across this suspension would block Push, the very
    // call that wakes the wait.
    co_await sig_.Wait(dl);
  }
}

Task<Result<std::pair<std::size_t, constant::Addr>>> UDPSessionConn::ReadFrom(
    std::span<std::byte> buf) {
  auto m = co_await Pop();
  if (!m) co_return Unexpected(m.error());
  const std::size_t n = std::min(buf.size(), m->Data.size());
  std::memcpy(buf.data(), m->Data.data(), n);
  co_return std::pair<std::size_t, constant::Addr>{n, ParseMessageAddr(m->Addr)};
}

Task<Result<constant::WaitReadResult>> UDPSessionConn::WaitReadFrom() {
  auto m = co_await Pop();
  if (!m) co_return Unexpected(m.error());
  auto held = std::make_shared<UDPMessage>(std::move(*m));
  constant::WaitReadResult r;
  // r.data points into held, and the release closure keeps that alive for the reader.
  r.data = std::as_bytes(std::span(held->Data));
  r.from = ParseMessageAddr(held->Addr);
  r.release = [held]() mutable { held.reset(); };
  co_return r;
}

Task<Result<std::size_t>> UDPSessionConn::WriteTo(std::span<const std::byte> data,
                                                  const constant::Addr& to) {
  UDPMessage m;
  m.SessionID = id_;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Unexpected(ErrNetClosing());
    // Taken under the lock so that two writers don't draw the same number, by which the far end
    // tells one datagram's pieces from another's.
    m.PacketID = nextPacket_++;
    active_ = std::chrono::steady_clock::now();
  }
  m.Addr = to ? to->String() : std::string();
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  m.Data.assign(p, p + data.size());
  std::size_t max = mtu_;
  // With an mtu_ of 1200 and a session limit of 1100 the pieces are at most 1100 bytes; a limit of
  // 0 counts as unknown and leaves mtu_.
  if (const std::size_t now = t_->MaxDatagramPayload(); now > 0) max = std::min(max, now);
  // A datagram that cannot be sent even in pieces is dropped, as UDP would.
  for (const auto& f : FragUDPMessage(m, max)) {
    auto wire = WriteUDPMessage(f);
    if (!wire) co_return Unexpected(wire.error());
    if (auto r = co_await t_->SendDatagram(*wire); !r) co_return Unexpected(r.error());
  }
  co_return data.size();
}

void UDPSessionConn::Close() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    q_.clear();
    // Moved out to run after the unlock: the callback takes the table's lock, and Dispatch takes
    // the two in the opposite order, so calling it here could deadlock.
    f = std::move(onClose_);
  }
  sig_.Notify();
  if (f) f();
}

std::unique_ptr<UDPSessionConn> UDPClientTable::Open() {
  std::lock_guard lock(mu_);
  const std::uint32_t id = next_++;
  // A weak pointer lets a session outlive the table; its close then has no entry to remove.
  std::weak_ptr<UDPClientTable> self = weak_from_this();
  auto c = std::make_unique<UDPSessionConn>(id, t_, mtu_, [self, id] {
    if (auto s = self.lock()) {
      std::lock_guard l(s->mu_);
      s->sessions_.erase(id);
    }
  });
  sessions_[id] = c.get();
  return c;
}

void UDPClientTable::Dispatch(UDPMessage m) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(m.SessionID);
  if (it != sessions_.end()) it->second->Push(std::move(m));
}

void UDPClientTable::CloseAll() {
  std::map<std::uint32_t, UDPSessionConn*> all;
  {
    std::lock_guard lock(mu_);
    all = sessions_;
  }
  // Each close takes its own entry out under the lock.
  for (auto& [id, c] : all) c->Close();
}

std::size_t UDPClientTable::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void UDPServerTable::Dispatch(UDPMessage m) {
  std::shared_ptr<UDPSessionConn> fresh, known;  // released after the lock: a last release closes
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = sessions_.find(m.SessionID);
    if (it != sessions_.end()) {
      known = it->second.lock();
      if (known) {
        known->Push(std::move(m));
        return;
      }
      sessions_.erase(it);
    }
    if (sessions_.size() >= kMaxUDPSessions) return;
    const std::uint32_t id = m.SessionID;
    std::weak_ptr<UDPServerTable> self = weak_from_this();
    fresh = std::make_shared<UDPSessionConn>(id, t_, mtu_, [self, id] {
      if (auto s = self.lock()) {
        std::lock_guard l(s->mu_);
        s->sessions_.erase(id);
      }
    });
    sessions_[id] = fresh;
    // Queued before the handler sees the session, so its first read finds this message.
    fresh->Push(std::move(m));
  }
  runtime::Spawn(t_->GetExecutor(), Watch(fresh), "hysteria2 udp idle");
  // The table holds a weak pointer, so from here the session lives as long as the callback's
  // receiver keeps it.
  onNew_(std::move(fresh));
}

Task<void> UDPServerTable::Watch(std::weak_ptr<UDPSessionConn> w) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    std::chrono::steady_clock::time_point due;
    {
      auto c = w.lock();
      if (!c) co_return;
      // With an idle limit of 60 seconds and traffic at second 50, the wake at 60 finds due at 110
      // and sleeps again.
      due = c->LastActive() + idle_;
      if (std::chrono::steady_clock::now() >= due) {
        c->Close();
        co_return;
      }
    }
    // The strong pointer is gone by now, so a sleeping watcher doesn't keep the session alive.
    t.expires_at(due);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void UDPServerTable::CloseAll() {
  std::vector<std::shared_ptr<UDPSessionConn>> all;
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so that Dispatch adds no session after the list is taken.
    closed_ = true;
    for (auto& [id, w] : sessions_)
      if (auto c = w.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) c->Close();
}

std::size_t UDPServerTable::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace veyra::transport::hysteria2
