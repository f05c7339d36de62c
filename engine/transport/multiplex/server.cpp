/*
 * Serves the far end of a multiplexed connection. Serve reads the preface, adds the padding layer
 * if asked for, and gives the connection to ServeSession with ServeStream as the handler for its
 * streams. ServeStream reads the request and then exchanges rates or calls the UDP or TCP handler.
 * Rate and UDP streams are answered at once, but a TCP stream holds its answer back until the
 * first write, half-close or close, so that the handler can still refuse. An async mutex keeps
 * that answer ahead of the data.
 */
#include "engine/transport/multiplex/server.h"

#include <atomic>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_mutex.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/log/log.h"
#include "engine/transport/multiplex/brutal.h"
#include "engine/transport/multiplex/padding.h"
#include "engine/transport/multiplex/session.h"
#include "engine/transport/uot/uot.h"

namespace veyra::transport::multiplex {

using constant::Deadline;
using constant::Executor;
using constant::StreamPtr;

namespace {

// What both the stream and its pending closing task share.
struct Answered {
  // The parameter is already moved from when `mu` is built, hence this->s. It also needs `s`
  // declared before `mu`, since members are initialised in declaration order.
  explicit Answered(StreamPtr s) : s(std::move(s)), mu(this->s->GetExecutor()) {}
  StreamPtr s;
  net::AsyncMutex mu;  // orders the answer before everything else written
  bool answered = false;
  Error refused;
};

// Writes the pending answer: success, or the refusal when one was given. Under `mu`.
Task<Result<void>> AnswerLocked(Answered& a, std::span<const std::byte> data) {
  if (a.answered) {
    if (data.empty()) co_return Result<void>{};
    auto w = co_await a.s->Write(data);
    if (!w) co_return Unexpected(w.error());
    co_return Result<void>{};
  }
  // Set before the write, so a failed write is not followed by a second answer.
  a.answered = true;
  auto out = EncodeAnswer(a.refused.IsNil() ? nullptr : &a.refused);
  // The answer and the first data leave in one write: a first write of "hi" goes out as 00 68 69.
  out.insert(out.end(), data.begin(), data.end());
  auto w = co_await a.s->Write(out);
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

// Unlocks on every way out of a coroutine. Taking the mutex needs co_await, which a constructor
// cannot do, so the caller locks and records the result in `held`; a failed lock is then not
// released.
struct Lock {
  explicit Lock(net::AsyncMutex& m) : m(m) {}
  ~Lock() {
    if (held) m.Unlock();
  }
  net::AsyncMutex& m;
  bool held = false;
};

// Keeps its state behind a shared_ptr because the closing tasks it spawns may run after the stream
// object is gone.
class TCPStream final : public ServerStream {
 public:
  explicit TCPStream(StreamPtr s) : a_(std::make_shared<Answered>(std::move(s))) {}
  ~TCPStream() override { Close(); }
  Executor GetExecutor() override { return a_->s->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override { return a_->s->Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    Lock l(a_->mu);
    if (!(l.held = co_await a_->mu.Lock())) co_return Unexpected(ErrCanceled());
    auto w = co_await AnswerLocked(*a_, data);
    if (!w) co_return Unexpected(w.error());
    // Counts only the caller's bytes, not the answer that may have gone out in front of them.
    co_return data.size();
  }
  // This is not a coroutine and cannot wait for the mutex, so the work is spawned. It reports
  // success at once, and a later failure does not reach the caller.
  Result<void> CloseWrite() override {
    runtime::Spawn(GetExecutor(), End(a_, false), "mux stream close write");
    return {};
  }
  void Close() override {
    // Close, Refuse and the destructor can all come here; the exchange lets just the first one
    // spawn the closing task.
    if (closed_.exchange(true)) return;
    runtime::Spawn(GetExecutor(), End(a_, true), "mux stream close");
  }
  void Refuse(const Error& e) override {
    // Before any answer went out; later the stream just closes.
    a_->refused = e;
    Close();
  }
  constant::Addr LocalAddr() const override { return a_->s->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return a_->s->RemoteAddr(); }
  void SetReadDeadline(Deadline t) override { a_->s->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { a_->s->SetWriteDeadline(t); }

 private:
  // A stream that ends before its first write still answers: success on a clean end of the
  // upload's answer, the refusal (or "connection refused") on close.
  static Task<void> End(std::shared_ptr<Answered> a, bool close) {
    Lock l(a->mu);
    l.held = co_await a->mu.Lock();
    // A handler that closes without writing or refusing makes the client read 01 00 12 and the 18
    // letters of this text. After a CloseWrite the answer is already out and this is skipped.
    if (close && !a->answered && a->refused.IsNil()) a->refused = Error::New("connection refused");
    (void)co_await AnswerLocked(*a, {});
    if (close)
      a->s->Close();
    else
      (void)a->s->CloseWrite();
  }

  std::shared_ptr<Answered> a_;
  std::atomic<bool> closed_{false};
};

Task<void> ServeStream(ServerOptions o, ServerHandler h, int fd, StreamPtr s) {
  auto req = co_await ReadRequest(*s);
  if (!req) {
    s->Close();
    co_return;
  }
  if ((req->Flags & kFlagRateExchange) != 0) {
    auto peer = co_await ReadRate(*s);
    if (!peer) {
      s->Close();
      co_return;
    }
    if (!o.Brutal.Enabled) {
      Error e = Error::New("brutal is not enabled by the server");
      (void)co_await s->Write(EncodeAnswer(&e));
    } else {
      auto out = EncodeAnswer(nullptr);
      auto rate = EncodeRate(o.Brutal.ReceiveBPS);
      out.insert(out.end(), rate.begin(), rate.end());
      (void)co_await s->Write(out);
      std::uint64_t send = o.Brutal.SendBPS;
      // The lower of the two rates wins, and zero means that side sets no limit. With SendBPS 0
      // and a peer rate of 2000000 the result is 2000000; with SendBPS 1000000 it stays 1000000.
      // If both are zero, the socket is left as it is.
      if (*peer > 0 && (send == 0 || *peer < send)) send = *peer;
      if (fd >= 0 && send > 0) SetBrutal(fd, send);
    }
    (void)s->CloseWrite();
    std::byte rest[64];
    // Reads and drops what the client still sends until its side ends, and only then closes.
    while (co_await s->Read(rest)) {
    }
    s->Close();
    co_return;
  }
  if ((req->Flags & kFlagUDP) != 0) {
    // The packet connection writes straight to the stream, with no TCPStream to add the answer, so
    // it has to go out first.
    if (auto w = co_await s->Write(EncodeAnswer(nullptr)); !w) {
      s->Close();
      co_return;
    }
    std::shared_ptr<constant::PacketConn> pc =
        net::NewThreadSafePacketConn(std::make_unique<uot::Conn>(std::move(s), false));
    co_await h.UDP(std::move(pc), req->Destination);
    co_return;
  }
  co_await h.TCP(std::make_unique<TCPStream>(std::move(s)), req->Destination);
}

}  // namespace

Task<Result<void>> Serve(StreamPtr conn, ServerOptions o, ServerHandler h) {
  // Looked up now because `conn` is later wrapped and moved into the session. With Brutal off, -1
  // stands for no socket.
  const int fd = o.Brutal.Enabled ? SocketUnder(*conn) : -1;
  std::array<std::byte, 2> pb;
  if (auto r = co_await socks5::ReadFull(*conn, pb); !r) {
    conn->Close();
    co_return Unexpected(Errorf("mux: read preface: %w", r.error()));
  }
  auto p = ParsePreface(pb);
  if (!p) {
    conn->Close();
    co_return Unexpected(p.error());
  }
  if (o.Padding && !p->Padded) {
    conn->Close();
    co_return Unexpected(Error::New("mux: padding is required, refused an unpadded client"));
  }
  // The preface itself is never padded, so the wrapping starts right after its two bytes.
  if (p->Padded) conn = std::make_unique<PaddingConn>(std::move(conn));
  // A named handler: g++ 12 destroys lambda temporaries of a co_await expression twice.
  StreamHandler each = [o, h, fd](StreamPtr s) { return ServeStream(o, h, fd, std::move(s)); };
  co_return co_await ServeSession(p->Proto, std::move(conn), std::move(each));
}

}  // namespace veyra::transport::multiplex
