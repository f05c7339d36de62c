/*
 * Carries datagrams to a server over changing ports, moving to a new local socket and a randomly
 * drawn server port at each interval. Every socket has a Receive task that feeds one shared queue,
 * which ReadFrom and WaitReadFrom empty; WriteTo uses the current socket and port. A hop keeps the
 * replaced socket open for replies still under way and closes the one before it. The tasks hold
 * the shared State, not the connection object. Close marks it closed and makes them end, and
 * WaitTasks waits until they have.
 */
#include "engine/transport/hysteria/udp/hop_conn.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "engine/common/net/signal.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/pool/allocator.h"
#include "engine/log/log.h"
#include "engine/transport/hysteria/udp/obfs_udp_conn.h"
#include "engine/transport/hysteria/udp/ports.h"

namespace veyra::transport::hysteria::udp {

namespace asio = boost::asio;
using SockPtr = std::shared_ptr<constant::PacketConn>;

// Shared by the connection and its tasks, and alive until the last of them lets go. `mu` guards
// the addresses, index, sockets, buffer sizes, generator and `closed`; `qmu` guards the queue and
// `queueClosed`. The two are not held together.
struct ObfsUDPHopClientPacketConn::State {
  State(constant::Executor e, std::string server)
      : ex(e),
        serverAddr(std::make_shared<constant::TextAddr>("udp-hop", std::move(server))),
        sig(e),
        timer(e),
        tasksDone(e) {}
  void TaskEnded() {
    // The count drops before the signal, so a woken WaitTasks sees the new value.
    tasks.fetch_sub(1);
    tasksDone.Notify();
  }

  constant::Executor ex;
  const constant::Addr serverAddr;
  // Handed to ListenPacket for every socket; the port that datagrams go to comes from `addrs`
  // instead.
  netip::AddrPort resolved;
  std::chrono::nanoseconds interval{};
  obfs::ObfuscatorPtr obfs;
  std::shared_ptr<PacketDialer> dialer;

  mutable std::shared_mutex mu;  // never held across co_await
  std::vector<netip::AddrPort> addrs;
  std::size_t index = 0;
  // `previous` is still read from but no longer written to.
  SockPtr current, previous;
  // Zero means not set. The sizes are remembered so that a hop can apply them to its new socket.
  int readBuffer = 0, writeBuffer = 0;
  bool closed = false;
  Result<void> closeResult;
  std::mt19937_64 rng{std::random_device{}()};
  std::atomic<bool> hopping{false};

  struct Item {
    pool::Bytes buf;
  };
  std::mutex qmu;
  std::deque<Item> queue;
  bool queueClosed = false;
  net::Signal sig;
  asio::steady_timer timer;
  std::atomic<int> tasks{0};  // counted before each task is spawned
  net::Signal tasksDone;

  // Both bounds are inclusive, so `addrs` must not be empty or size() - 1 wraps. The port in use
  // can be drawn again: with three ports, about one hop in three keeps it.
  std::size_t Draw() {
    return std::uniform_int_distribution<std::size_t>(0, addrs.size() - 1)(rng);
  }
  SockPtr Wrap(constant::PacketConnPtr c) const {
    if (obfs) return std::make_shared<ObfsUDPConn>(std::move(c), obfs);
    return SockPtr(std::move(c));
  }
};

namespace {

// The descriptor under `pc` when it is a plain UDP socket.
std::optional<int> Fd(constant::PacketConn* pc) {
  // Follows the wrappers down to the socket. A null `pc`, as after Close, gives no descriptor.
  for (; pc; pc = pc->Upstream())
    if (auto* u = dynamic_cast<net::UdpConn*>(pc)) return u->NativeHandle();
  return std::nullopt;
}

Result<void> SetBuffer(constant::PacketConn* pc, int opt, int bytes) {
  auto fd = Fd(pc);
  if (!fd) return {};  // this socket cannot say
  if (::setsockopt(*fd, SOL_SOCKET, opt, &bytes, sizeof bytes) != 0)
    return Unexpected(Error::FromCode(std::error_code(errno, std::system_category())));
  return {};
}

}  // namespace

Task<Result<std::unique_ptr<ObfsUDPHopClientPacketConn>>> ObfsUDPHopClientPacketConn::New(
    std::string server, std::string ports, std::chrono::nanoseconds hopInterval,
    obfs::ObfuscatorPtr obfs, std::shared_ptr<PacketDialer> dialer) {
  // The port list is checked first, so a bad one fails before a socket is opened.
  auto list = ParsePorts(ports);
  if (!list) co_return Unexpected(list.error());
  auto resolved = co_await dialer->RemoteAddr(server);
  if (!resolved) co_return Unexpected(resolved.error());
  auto first = co_await dialer->ListenPacket(*resolved);
  if (!first) co_return Unexpected(first.error());
  if (hopInterval <= std::chrono::nanoseconds::zero()) {
    log::Warnln("[Hysteria] hop interval %d ns is not above zero, hopping every 10 s",
                static_cast<long long>(hopInterval.count()));
    hopInterval = kDefaultHopInterval;
  }
  auto st = std::make_shared<State>((*first)->GetExecutor(), std::move(server));
  st->resolved = *resolved;
  st->interval = hopInterval;
  st->obfs = std::move(obfs);
  st->dialer = std::move(dialer);
  // Each listed port is paired with the resolved address; the port in `server` itself is not a
  // destination unless it is listed.
  for (std::uint16_t p : *list) st->addrs.emplace_back(resolved->addr(), p);
  st->index = st->Draw();
  st->current = st->Wrap(std::move(*first));
  // One for Receive and one for HopLoop, counted before either starts so that WaitTasks cannot see
  // zero too early.
  st->tasks += 2;
  asio::co_spawn(st->current->GetExecutor(), Receive(st, st->current), asio::detached);
  asio::co_spawn(st->ex, HopLoop(st), asio::detached);
  co_return std::unique_ptr<ObfsUDPHopClientPacketConn>(new ObfsUDPHopClientPacketConn(st));
}

ObfsUDPHopClientPacketConn::~ObfsUDPHopClientPacketConn() { Close(); }

constant::Executor ObfsUDPHopClientPacketConn::GetExecutor() { return st_->ex; }

Task<void> ObfsUDPHopClientPacketConn::Receive(std::shared_ptr<State> st, SockPtr sock) {
  for (;;) {
    pool::Bytes buf = pool::Get(kMaxDatagram);
    auto r = co_await sock->ReadFrom(buf.Span());
    if (!r) break;  // the socket was closed by a hop or by Close
    buf.Resize(r->first);
    // Held only to the end of this pass, so it is released before the next co_await.
    std::lock_guard lock(st->qmu);
    // A full queue drops the newest datagram, which QUIC handles as ordinary packet loss.
    if (st->queueClosed || st->queue.size() >= kHopQueueSize) continue;  // dropped
    st->queue.push_back({std::move(buf)});
    st->sig.Notify();
  }
  st->TaskEnded();
}

Task<void> ObfsUDPHopClientPacketConn::HopLoop(std::shared_ptr<State> st) {
  // Ends the count on every way out of the coroutine, an exception included.
  struct End {
    State& s;
    ~End() { s.TaskEnded(); }
  } end{*st};
  for (;;) {
    st->timer.expires_after(st->interval);
    // as_tuple delivers a cancelled wait as a value instead of an exception.
    auto [ec] = co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::shared_lock lock(st->mu);
      if (st->closed) co_return;
    }
    // A wait aborted while the connection is open just starts the interval again.
    if (ec && ec != asio::error::operation_aborted) co_return;
    if (!ec) co_await DoHop(st);
  }
}

Task<void> ObfsUDPHopClientPacketConn::Hop() { co_await DoHop(st_); }

Task<void> ObfsUDPHopClientPacketConn::WaitTasks() {
  auto st = st_;
  while (st->tasks.load() > 0) co_await st->tasksDone.Wait(constant::Deadline());
}

Task<void> ObfsUDPHopClientPacketConn::DoHop(std::shared_ptr<State> st) {
  // A call that finds a hop running returns at once, without waiting for that hop.
  if (st->hopping.exchange(true)) co_return;  // one hop at a time
  struct Done {
    State& s;
    ~Done() { s.hopping = false; }
  } done{*st};
  {
    std::shared_lock lock(st->mu);
    if (st->closed) co_return;
  }
  // Opening the socket suspends, so `mu` cannot be held here, and `closed` has to be tested again
  // afterwards.
  auto next = co_await st->dialer->ListenPacket(st->resolved);
  if (!next) {
    log::Infoln("[Hysteria] port hop skipped: %s", next.error().Message());
    co_return;  // the current socket and port stay
  }
  SockPtr sock = st->Wrap(std::move(*next));
  SockPtr old;
  {
    std::unique_lock lock(st->mu);
    if (st->closed) {
      lock.unlock();
      // Close ran during the wait and did not know of this socket, so it is closed here.
      sock->Close();
      co_return;
    }
    // With A previous, B current and C new, A is closed below, B becomes previous and C current.
    // On the first hop there is no A.
    old = std::move(st->previous);
    st->previous = std::move(st->current);
    st->current = sock;
    if (st->readBuffer > 0) (void)SetBuffer(sock.get(), SO_RCVBUF, st->readBuffer);
    if (st->writeBuffer > 0) (void)SetBuffer(sock.get(), SO_SNDBUF, st->writeBuffer);
    st->index = st->Draw();
    ++st->tasks;  // before Close can see the conn closed, so WaitTasks waits for it
  }
  // Closed outside the lock; its Receive task then ends on the failed read.
  if (old) old->Close();
  asio::co_spawn(sock->GetExecutor(), Receive(st, sock), asio::detached);
}

Task<Result<std::pair<std::size_t, constant::Addr>>> ObfsUDPHopClientPacketConn::ReadFrom(
    std::span<std::byte> buf) {
  auto w = co_await WaitReadFrom();
  if (!w) co_return Unexpected(w.error());
  const std::size_t n = std::min(buf.size(), w->data.size());
  // A datagram longer than `buf` is cut to fit. The copy comes before the release, which gives the
  // buffer back to the pool.
  std::copy_n(w->data.begin(), n, buf.begin());
  if (w->release) w->release();
  co_return std::pair<std::size_t, constant::Addr>{n, st_->serverAddr};
}

Task<Result<constant::WaitReadResult>> ObfsUDPHopClientPacketConn::WaitReadFrom() {
  for (;;) {
    {
      std::lock_guard lock(st_->qmu);
      if (st_->queueClosed) co_return Unexpected(ErrNetClosing());
      if (!st_->queue.empty()) {
        // The result's data points into this buffer, which the release callback keeps alive; it
        // must not be used after the release. The address reported is the fixed server name,
        // whichever port replied, so hops do not look like a change of peer.
        auto item = std::make_shared<pool::Bytes>(std::move(st_->queue.front().buf));
        st_->queue.pop_front();
        constant::WaitReadResult r{item->Span(), [item] { pool::Put(std::move(*item)); },
                                   st_->serverAddr};
        co_return r;
      }
    }
    // The loop looks at the queue again after each wake, so a signal without a datagram does no
    // harm.
    co_await st_->sig.Wait(constant::Deadline());
  }
}

Task<Result<std::size_t>> ObfsUDPHopClientPacketConn::WriteTo(std::span<const std::byte> data,
                                                              const constant::Addr&) {
  SockPtr sock;
  constant::Addr to;
  {
    std::shared_lock lock(st_->mu);
    if (st_->closed) co_return Unexpected(ErrNetClosing());
    // Socket and port are taken under one lock and so belong to the same hop. The shared pointer
    // keeps the socket alive if a hop or Close drops it during the write.
    sock = st_->current;
    to = constant::MakeUDPAddr(st_->addrs[st_->index]);
  }
  co_return co_await sock->WriteTo(data, to);
}

void ObfsUDPHopClientPacketConn::Close() { (void)CloseResult(); }

Result<void> ObfsUDPHopClientPacketConn::CloseResult() {
  SockPtr cur, prev;
  {
    std::unique_lock lock(st_->mu);
    if (st_->closed) return {};
    // Set before the sockets are closed, so that a hop under way gives up instead of installing a
    // new one. A second call returns success above without doing anything.
    st_->closed = true;
    cur = std::move(st_->current);
    prev = std::move(st_->previous);
    // Draw and WriteTo must not meet the empty list; their callers and checks look at `closed`
    // first, under the same lock.
    st_->addrs.clear();
  }
  if (prev) prev->Close();
  if (cur) cur->Close();
  {
    std::lock_guard lock(st_->qmu);
    st_->queueClosed = true;
    // Datagrams not yet read are discarded; a waiting reader wakes to the closed error.
    st_->queue.clear();
  }
  st_->sig.Notify();
  // An asio timer may not be used from two threads at once, so the cancel runs on its executor.
  // The captured state keeps the timer alive if the connection object is destroyed first.
  asio::post(st_->ex, [st = st_] { st->timer.cancel(); });
  return {};
}

constant::Addr ObfsUDPHopClientPacketConn::LocalAddr() const {
  std::shared_lock lock(st_->mu);
  // Null once the connection is closed.
  return st_->current ? st_->current->LocalAddr() : nullptr;
}

Result<void> ObfsUDPHopClientPacketConn::SetReadBuffer(int bytes) {
  std::unique_lock lock(st_->mu);
  st_->readBuffer = bytes;
  // Failure on the previous socket is ignored; the result speaks for the current one only.
  if (st_->previous) (void)SetBuffer(st_->previous.get(), SO_RCVBUF, bytes);
  return st_->current ? SetBuffer(st_->current.get(), SO_RCVBUF, bytes) : Result<void>();
}

Result<void> ObfsUDPHopClientPacketConn::SetWriteBuffer(int bytes) {
  std::unique_lock lock(st_->mu);
  st_->writeBuffer = bytes;
  if (st_->previous) (void)SetBuffer(st_->previous.get(), SO_SNDBUF, bytes);
  return st_->current ? SetBuffer(st_->current.get(), SO_SNDBUF, bytes) : Result<void>();
}

Result<int> ObfsUDPHopClientPacketConn::NativeHandle() const {
  std::shared_lock lock(st_->mu);
  if (auto fd = Fd(st_->current.get())) return *fd;
  return Unexpected("not supported");
}

netip::AddrPort ObfsUDPHopClientPacketConn::CurrentServer() const {
  std::shared_lock lock(st_->mu);
  // Close empties the list, so a closed connection gives a default address.
  return st_->addrs.empty() ? netip::AddrPort() : st_->addrs[st_->index];
}

std::chrono::nanoseconds ObfsUDPHopClientPacketConn::HopInterval() const { return st_->interval; }

}  // namespace veyra::transport::hysteria::udp
