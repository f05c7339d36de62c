/*
 * Runs the application's calls on one QUIC connection on the endpoint's executor and turns the
 * connection's polled state into awaitable waits. A public call passes a Do... coroutine to the
 * endpoint; it tries conn_ first, and when nothing can be done yet it lists a Waiter and sleeps on
 * a timer. Notify cancels the timers of waiters whose condition holds, and the woken coroutine
 * loops to try again. Calls that may leave the connection with something to send poke the
 * endpoint. conn_, peer_ and waiters_ belong to the strand; state_ is a copy under mu_ for other
 * threads.
 */
#include "engine/common/quic/session.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/quic/endpoint.h"

namespace veyra::quic {

namespace {

Instant Now() { return std::chrono::steady_clock::now(); }

Error Cancelled() { return ErrCanceled(); }

// Compares by pointer, then by IP endpoint when both are IPEndpoint, and otherwise by text, so
// separately made address objects for one peer count as the same. A null address matches only
// another null.
bool SameAddr(const constant::Addr& a, const constant::Addr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (const auto* x = dynamic_cast<const constant::IPEndpoint*>(a.get()))
    if (const auto* y = dynamic_cast<const constant::IPEndpoint*>(b.get()))
      return x->Endpoint() == y->Endpoint();
  return a->String() == b->String();
}

}  // namespace

// What a stream's calls share with work still running on the strand.
struct StreamConn::Shared {
  // Deadlines are kept as raw tick counts so that a setter on another thread can store them
  // atomically; 0 is the zero deadline, meaning no limit.
  std::atomic<constant::Deadline::rep> readDeadline{0}, writeDeadline{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> readCancelled{false};
  static constant::Deadline Load(const std::atomic<constant::Deadline::rep>& a) {
    return constant::Deadline(constant::Deadline::duration(a.load()));
  }
};

// ---- Session ----

Session::Session(std::shared_ptr<Endpoint> ep, std::unique_ptr<Connection> c, constant::Addr peer)
    : ep_(std::move(ep)), conn_(std::move(c)), peer_(std::move(peer)) {
  // The local address is set once here; Notify refreshes the remote address and the figures that
  // change.
  state_.localAddr = ep_->LocalAddr();
  state_.remoteAddr = peer_;
}

Session::~Session() = default;

constant::Executor Session::GetExecutor() const { return ep_->ex_; }

void Session::OnStrand(std::function<void()> f) { ep_->OnStrand(std::move(f)); }

// True means woken, kicked or past the deadline alike; false means cancelled. Callers therefore
// loop and test both their condition and their deadline again.
Task<bool> Session::Wait(WaitFor what, constant::Deadline dl, std::uint64_t id,
                         const StreamConn::Shared* sh) {
  // With the zero deadline the timer is set to the largest time point, so in practice only a
  // cancel ends the wait.
  asio::steady_timer t(ep_->ex_,
                       dl == constant::Deadline{} ? asio::steady_timer::time_point::max() : dl);
  // The list points at a timer inside this coroutine's frame, so the entry has to be erased before
  // the frame ends.
  waiters_.push_back(Waiter{&t, what, id, sh, false});
  // as_tuple keeps a cancelled timer from throwing, which would skip the erase below.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  std::erase_if(waiters_, [&t](const Waiter& w) { return w.timer == &t; });
  // The timer reports the same abort for a wake and for a cancelled operation, so the coroutine's
  // own cancellation state is what tells them apart.
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

// Tells whether a waiter would get further if it ran now. That includes failing: a reader or
// writer whose stream was closed counts as ready so that it can collect its error.
bool Session::Ready(const Waiter& w) const {
  if (Ended()) return true;
  const Connection& c = *conn_;
  switch (w.what) {
    case WaitFor::kOpen:
      if (!c.HandshakeComplete() && !c.EarlyDataAvailable()) return true;
      return c.OpenableStreams(w.id != 0) > 0;
    case WaitFor::kHandshake:
      return c.HandshakeComplete();
    case WaitFor::kAcceptBidi:
      return c.AcceptReady(true);
    case WaitFor::kAcceptUni:
      return c.AcceptReady(false);
    case WaitFor::kDatagram:
      return c.DatagramReady();
    case WaitFor::kDone:
      // Only the Ended test at the top makes this one ready.
      return false;
    case WaitFor::kRead:
      return w.sh->closed || w.sh->readCancelled || c.ReadReady(w.id);
    // A stream that can no longer be written wakes its writer too; DoWrite then returns the error
    // from Writable.
    case WaitFor::kWrite:
      return w.sh->closed || !c.Writable(w.id) || c.WriteRoom(w.id) > 0;
  }
  return true;
}

// Wakes a stream's reader and writer without testing Ready, because a sleeping timer keeps the
// deadline it was made with. Each one loops, loads the new deadline and waits again if needed.
void Session::Kick(const StreamConn::Shared* sh) {
  for (const auto& w : waiters_)
    if (w.sh == sh) w.timer->cancel();
}

void Session::Notify() {
  notifyDue_ = false;
  // A woken waiter stays listed until it runs; cancelling it again does nothing. An ended
  // connection wakes all (Ready's first test, asked once here: this runs per received batch
  // and per send pass, with a waiter per open stream).
  //
  // A stream's reader or writer is looked at only when the stream had an event since the last
  // Notify or its StreamConn changed (closed, reading cancelled): Ready's stream lookups per
  // open stream would otherwise run every time.
  const bool ended = Ended();
  // The member vector keeps its capacity between calls; the copy is sorted for the binary search
  // below.
  auto& events = eventScratch_;
  events.assign(conn_->StreamEvents().begin(), conn_->StreamEvents().end());
  // Taken before the events are cleared. After an overflow the list is not complete, so every
  // stream waiter is looked at.
  const bool anyStream = conn_->StreamEventsOverflowed();
  conn_->ClearStreamEvents();
  std::sort(events.begin(), events.end());
  // Stream opens woken, per kind, at most as many as may go now (those woken before and not
  // yet run count too): the rest would only wait again, each time credit comes.
  const bool opening = conn_->HandshakeComplete() || conn_->EarlyDataAvailable();
  // Index 0 counts bidirectional streams, 1 one-way. With credit for 2 and three bidirectional
  // waiters, the first two are woken; if the first was woken earlier and has not run, it still
  // uses up one and only the second is newly woken.
  std::uint64_t openable[2] = {conn_->OpenableStreams(true), conn_->OpenableStreams(false)};
  for (auto& w : waiters_) {
    // With events for streams 4 and 8, a reader of stream 12 is passed over here unless it was
    // closed or its reading cancelled.
    if (!ended && (w.what == WaitFor::kRead || w.what == WaitFor::kWrite) && !anyStream &&
        !w.sh->closed && !(w.what == WaitFor::kRead && w.sh->readCancelled) &&
        !std::binary_search(events.begin(), events.end(), w.id))
      continue;
    if (!ended && opening && w.what == WaitFor::kOpen) {
      auto& n = openable[w.id != 0 ? 0 : 1];
      if (n == 0) continue;
      --n;
      if (w.woken) continue;
    } else if (w.woken || (!ended && !Ready(w))) {
      continue;
    }
    w.woken = true;
    // Cancelling only queues the completion, so no waiter resumes inside this loop and changes
    // waiters_ while it is walked.
    w.timer->cancel();
  }
  const Connection& c = *conn_;
  std::lock_guard lk(mu_);
  if (c.HandshakeComplete() && !state_.handshakeComplete) {
    state_.handshakeComplete = true;
    state_.alpn = c.Tls().ALPN();
    state_.used0RTT = c.Tls().Used0RTT();
    // Pairs with the acquire load in HandshakeComplete(), which takes no lock.
    handshakeComplete_.store(true, std::memory_order_release);
  }
  state_.remoteAddr = peer_;
  state_.smoothedRtt = c.Rtt().SmoothedRTT();
  state_.minRtt = c.Rtt().MinRTT();
  state_.latestRtt = c.Rtt().LatestRTT();
  state_.maxDatagramPayload = c.MaxDatagramPayload();
  // The first error seen is kept; a later Notify does not replace it.
  if (state_.closeError.IsNil() && Ended()) state_.closeError = EndError();
}

// Feeds the datagram to the connection first, because only afterwards can it say whether the peer
// moved. A foreign address without a move is remembered as the source of a probe, and peer_ stays.
void Session::OnDatagram(std::span<std::uint8_t> d, const constant::Addr& from) {
  const bool other = !SameAddr(from, peer_);
  conn_->OnDatagram(d, Now(), other);
  if (other) {
    if (conn_->PeerMoved()) {
      // Kept from the first of several moves: going from A to B to C before any validation ends
      // leaves A here, so a failure returns to A and not to the unproven B.
      if (!validatedPeer_) validatedPeer_ = peer_;
      peer_ = from;
      probeFrom_.reset();
      conn_->OnPeerAddressChanged(Now());
    } else {
      probeFrom_ = from;
    }
  }
  CheckPath();
  if (tokenStore_)
    while (auto t = conn_->TakeNewToken()) tokenStore_->Put(tokenOrigin_, std::move(*t));
  if (issueToken_ && conn_->HandshakeComplete()) {
    // Cleared first, so the token is given once; it is made for peer_ as it stands after any move
    // above.
    issueToken_ = false;
    conn_->SendNewToken(ep_->NewToken(peer_));
  }
  // Waiters are not woken here, which lets one Notify serve a whole batch.
  notifyDue_ = true;
}

// A failed validation restores the address from before the move. Either result clears
// validatedPeer_, so the next move records a new fallback.
void Session::CheckPath() {
  if (auto r = conn_->TakePathValidation()) {
    if (!*r && validatedPeer_) peer_ = validatedPeer_;
    validatedPeer_.reset();
  }
}

// A recorded close cause counts as the end even before the connection reports itself closed, and
// so does a closed endpoint.
bool Session::Ended() const {
  return conn_->Closed() || !conn_->CloseCause().IsNil() || ep_->closed_;
}

// The generic error covers an end without a recorded cause, such as the endpoint having been
// closed.
Error Session::EndError() const {
  if (!conn_->CloseCause().IsNil()) return conn_->CloseCause();
  return Error::New("quic: connection closed");
}

// Turns true at the first Notify after the handshake completed, since that is where the flag is
// stored.
bool Session::HandshakeComplete() const {
  return handshakeComplete_.load(std::memory_order_acquire);
}

SessionState Session::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

// As of the last Notify, like the rest of the snapshot.
std::size_t Session::MaxDatagramPayload() const {
  std::lock_guard lk(mu_);
  return state_.maxDatagramPayload;
}

Task<Result<void>> Session::Handshake() { return ep_->Run(DoHandshake()); }

// Completion is tested before the end, so a handshake that finished succeeds even if the
// connection has ended since.
Task<Result<void>> Session::DoHandshake() {
  while (!conn_->HandshakeComplete()) {
    if (Ended()) co_return Unexpected(EndError());
    const bool woke = co_await Wait(WaitFor::kHandshake);
    if (!woke) co_return Unexpected(Cancelled());
  }
  co_return Result<void>{};
}

Task<Result<StreamConnPtr>> Session::OpenStream(constant::Deadline dl) {
  return ep_->Run(DoOpen(true, true, dl));
}
Task<Result<StreamConnPtr>> Session::OpenUniStream() { return ep_->Run(DoOpen(false, true)); }
Task<Result<StreamConnPtr>> Session::TryOpenStream() { return ep_->Run(DoOpen(true, false)); }
Task<Result<StreamConnPtr>> Session::TryOpenUniStream() { return ep_->Run(DoOpen(false, false)); }

// Tries, then waits for credit and tries again. Only a stream-limit error leads to a wait; other
// errors are returned at once, and with `wait` false so is the limit.
Task<Result<StreamConnPtr>> Session::DoOpen(bool bidi, bool wait, constant::Deadline dl) {
  for (;;) {
    if (Ended()) co_return Unexpected(EndError());
    if (conn_->HandshakeComplete() || conn_->EarlyDataAvailable()) {
      auto id = conn_->OpenStream(bidi);
      if (id) {
        ep_->DoPoke();
        // The stream shares ownership of the session, so the session must itself be held by a
        // shared_ptr.
        co_return std::make_unique<StreamConn>(shared_from_this(), *id);
      }
      const QuicError* q = QuicOf(id.error());
      if (!wait || !q || q->kind != QuicError::Kind::kStreamLimit) co_return Unexpected(id.error());
    } else if (!wait) {
      co_return Unexpected(Error::New("quic: handshake not complete"));
    }
    // Checked after an attempt, so a deadline already past still allows one try.
    if (dl != constant::Deadline{} && constant::DeadlineClock::now() >= dl)
      co_return Unexpected(ErrTimeout());
    const bool woke = co_await Wait(WaitFor::kOpen, dl, bidi ? 1 : 0);
    if (!woke) {
      Notify();  // a stream it may have been woken for goes to another waiter
      co_return Unexpected(Cancelled());
    }
  }
}

Task<Result<StreamConnPtr>> Session::AcceptStream() { return ep_->Run(DoAccept(true)); }
Task<Result<StreamConnPtr>> Session::AcceptUniStream() { return ep_->Run(DoAccept(false)); }

// Accepting comes before the Ended test, so a stream the connection can still hand out is not lost
// to a close.
Task<Result<StreamConnPtr>> Session::DoAccept(bool bidi) {
  for (;;) {
    if (auto id = conn_->AcceptStream(bidi))
      co_return std::make_unique<StreamConn>(shared_from_this(), *id);
    if (Ended()) co_return Unexpected(EndError());
    const bool woke = co_await Wait(bidi ? WaitFor::kAcceptBidi : WaitFor::kAcceptUni);
    if (!woke) co_return Unexpected(Cancelled());
  }
}

// `payload` is a view; its bytes must stay valid until the task has run.
Task<Result<void>> Session::SendDatagram(ByteView payload) {
  return ep_->Run(DoSendDatagram(payload));
}

Task<Result<void>> Session::DoSendDatagram(ByteView payload) {
  if (Ended()) co_return Unexpected(EndError());
  auto r = conn_->SendDatagram(payload);
  if (r) ep_->DoPoke();
  co_return r;
}

Task<Result<Bytes>> Session::ReceiveDatagram() { return ep_->Run(DoReceiveDatagram()); }

// A datagram still queued is returned before the connection's end is reported.
Task<Result<Bytes>> Session::DoReceiveDatagram() {
  for (;;) {
    if (auto d = conn_->ReceiveDatagram()) co_return std::move(*d);
    if (Ended()) co_return Unexpected(EndError());
    const bool woke = co_await Wait(WaitFor::kDatagram);
    if (!woke) co_return Unexpected(Cancelled());
  }
}

Task<Result<Bytes>> Session::ExportKeyingMaterial(ByteView label, ByteView context,
                                                  std::size_t len) {
  return ep_->Run(DoExport(label, context, len));
}

Task<Result<Bytes>> Session::DoExport(ByteView label, ByteView context, std::size_t len) {
  if (!conn_->HandshakeComplete()) co_return Unexpected(Error::New("quic: handshake not complete"));
  co_return conn_->Tls().ExportKeyingMaterial(label, context, len);
}

Task<Error> Session::Done() { return ep_->Run(DoDone()); }

Task<Error> Session::DoDone() {
  while (!Ended()) {
    const bool woke = co_await Wait(WaitFor::kDone);
    if (!woke) co_return Cancelled();
  }
  co_return EndError();
}

void Session::SetCongestionControl(CongestionControlPtr cc) {
  // std::function needs a callable it can copy; the shared box allows that while the controller
  // itself is moved.
  auto box = std::make_shared<CongestionControlPtr>(std::move(cc));
  OnStrand([self = shared_from_this(), box] {
    self->conn_->SetCongestionControl(std::move(*box));
    self->ep_->DoPoke();
  });
}

void Session::Close(std::uint64_t code, std::string reason) {
  OnStrand([self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    self->conn_->Close(code, std::move(reason), Now());
    self->ep_->DoPoke();
  });
}

// Data comes before the connection's end and the deadline, so bytes already received are returned
// even when either has passed. `sh` is held by value because the StreamConn may be destroyed while
// this waits.
Task<Result<std::size_t>> Session::DoRead(std::uint64_t id, std::shared_ptr<StreamConn::Shared> sh,
                                          std::span<std::byte> out) {
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  for (;;) {
    if (sh->closed) co_return Unexpected(ErrNetClosing());
    if (sh->readCancelled) co_return Unexpected(Error::New("quic: stream read cancelled"));
    bool fin = false;
    auto n = conn_->Read(id, std::span(p, out.size()), fin);
    if (!n) co_return Unexpected(n.error());
    if (*n > 0) {
      ep_->DoPoke();  // window updates may be due
      co_return *n;
    }
    if (fin) {
      ep_->DoPoke();  // the stream's end may give the peer credit for another
      co_return Unexpected(ErrEOF());
    }
    if (Ended()) co_return Unexpected(EndError());
    // Loaded anew in each round, so a deadline changed during the wait takes effect after Kick.
    const auto dl = StreamConn::Shared::Load(sh->readDeadline);
    if (dl != constant::Deadline{} && constant::DeadlineClock::now() >= dl)
      co_return Unexpected(ErrTimeout());
    const bool woke = co_await Wait(WaitFor::kRead, dl, id, sh.get());
    if (!woke) co_return Unexpected(Cancelled());
  }
}

// Hands over as much as the send buffer has room for and waits for more: 2500 bytes with room for
// 1000 go as 1000 now and the rest as room returns. Success reports the full size; an error after
// a part was taken does not say how much.
Task<Result<std::size_t>> Session::DoWrite(std::uint64_t id, std::shared_ptr<StreamConn::Shared> sh,
                                           std::span<const std::byte> data) {
  ByteView rest(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  for (;;) {
    if (sh->closed) co_return Unexpected(ErrNetClosing());
    if (Ended()) co_return Unexpected(EndError());
    if (auto w = conn_->Writable(id); !w) co_return Unexpected(w.error());
    // Tested after Writable, so even an empty write reports a stopped or reset stream.
    if (rest.empty()) co_return data.size();
    if (const std::size_t room = conn_->WriteRoom(id); room > 0) {
      const std::size_t n = std::min(rest.size(), room);
      if (auto r = conn_->Write(id, rest.first(n), false); !r) co_return Unexpected(r.error());
      rest = rest.subspan(n);
      ep_->DoPoke();
      continue;
    }
    const auto dl = StreamConn::Shared::Load(sh->writeDeadline);
    if (dl != constant::Deadline{} && constant::DeadlineClock::now() >= dl)
      co_return Unexpected(ErrTimeout());
    const bool woke = co_await Wait(WaitFor::kWrite, dl, id, sh.get());
    if (!woke) co_return Unexpected(Cancelled());
  }
}

Result<std::size_t> Session::DoWriteNow(std::uint64_t id, const StreamConn::Shared& sh,
                                        ByteView data, bool fin) {
  if (sh.closed) return Unexpected(ErrNetClosing());
  if (Ended()) return Unexpected(EndError());
  if (auto w = conn_->Writable(id); !w) return Unexpected(w.error());
  const std::size_t n = std::min(data.size(), conn_->WriteRoom(id));
  // The end goes out only with the last byte: 300 bytes into room for 200 sends 200 without it,
  // and the caller repeats the call with the other 100.
  const bool end = fin && n == data.size();
  // Nothing fits and nothing ends, so there is nothing to send. Empty data with `fin` passes this
  // test and sends the bare end.
  if (n == 0 && !end) return n;
  if (auto r = conn_->Write(id, data.first(n), end); !r) return Unexpected(r.error());
  ep_->DoPoke();
  return n;
}

// ---- StreamConn ----

StreamConn::StreamConn(std::shared_ptr<Session> s, std::uint64_t id)
    : s_(std::move(s)), id_(id), sh_(std::make_shared<Shared>()) {}

StreamConn::~StreamConn() { Close(); }

constant::Executor StreamConn::GetExecutor() { return s_->GetExecutor(); }

Task<Result<std::size_t>> StreamConn::Read(std::span<std::byte> buf) {
  return s_->ep_->Run(s_->DoRead(id_, sh_, buf));
}

Task<Result<std::size_t>> StreamConn::Write(std::span<const std::byte> data) {
  return s_->ep_->Run(s_->DoWrite(id_, sh_, data));
}

Result<std::size_t> StreamConn::WriteNow(std::span<const std::byte> data, bool fin) {
  return s_->DoWriteNow(
      id_, *sh_, ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), fin);
}

// Returns before the strand has run the work, so success means the end was requested, not sent.
Result<void> StreamConn::CloseWrite() {
  if (sh_->closed) return Unexpected(ErrNetClosing());
  s_->OnStrand([s = s_, id = id_] {
    if (s->conn_->Writable(id)) (void)s->conn_->Write(id, {}, true);
    s->ep_->DoPoke();
  });
  return {};
}

// The exchange makes a second call, such as the destructor after an explicit Close, do nothing.
// The flag is set before the strand work, so the Notify there finds the waiting calls ready. The
// lambda holds the session and the id, not `this`, as the object may be gone by then.
void StreamConn::Close() {
  if (sh_->closed.exchange(true)) return;
  s_->OnStrand([s = s_, id = id_] {
    s->conn_->ReleaseStream(id);
    s->Notify();
    s->ep_->DoPoke();
  });
}

// The flag makes reads fail from now on, even before the strand work has run.
void StreamConn::CancelRead(std::uint64_t code) {
  sh_->readCancelled = true;
  s_->OnStrand([s = s_, id = id_, code] {
    (void)s->conn_->StopReading(id, code);
    s->Notify();
    s->ep_->DoPoke();
  });
}

// Needs no flag of its own: a waiting writer learns of the reset through Writable.
void StreamConn::CancelWrite(std::uint64_t code) {
  s_->OnStrand([s = s_, id = id_, code] {
    (void)s->conn_->ResetWriting(id, code);
    s->Notify();
    s->ep_->DoPoke();
  });
}

constant::Addr StreamConn::LocalAddr() const { return s_->State().localAddr; }
constant::Addr StreamConn::RemoteAddr() const { return s_->State().remoteAddr; }

// The store comes before the kick, so a woken reader loads the new value.
void StreamConn::SetReadDeadline(constant::Deadline t) {
  sh_->readDeadline = t.time_since_epoch().count();
  s_->OnStrand([s = s_, sh = sh_] { s->Kick(sh.get()); });
}

void StreamConn::SetWriteDeadline(constant::Deadline t) {
  sh_->writeDeadline = t.time_since_epoch().count();
  s_->OnStrand([s = s_, sh = sh_] { s->Kick(sh.get()); });
}

}  // namespace veyra::quic
