/*
 * Adapts smux, yamux and HTTP/2 to one session interface for both ends of a connection. On the
 * client side the protocol picks an adapter that owns the library session, and Open on it yields a
 * stream. On the server side smux and yamux share an accept loop, while HTTP/2 runs one call per
 * stream. Such a call sends its response head, gives the handler a holder object and waits on a
 * record shared with that holder until the handler lets go. It then ends the response, so a call
 * lives as long as the stream it carries.
 */
#include "engine/transport/multiplex/session.h"

#include <atomic>

#include "engine/common/net/async_mutex.h"
#include "engine/common/net/http2/server.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/smux/client.h"
#include "engine/transport/smux/session.h"
#include "engine/transport/yamux/yamux.h"

namespace veyra::transport::multiplex {

using constant::Deadline;
using constant::Executor;
using constant::StreamPtr;

namespace {

class SmuxClient final : public ClientSession {
 public:
  explicit SmuxClient(StreamPtr c) : s_(smux::ClientSession::New(std::move(c))) {}
  // The session is held by a shared pointer, so giving up this reference need not end it; the
  // explicit Close does.
  ~SmuxClient() override { s_->Close(); }
  Task<Result<StreamPtr>> Open() override { return s_->Open(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<smux::ClientSession> s_;
};

class YamuxClient final : public ClientSession {
 public:
  explicit YamuxClient(StreamPtr c)
      : s_(yamux::Session::New(std::move(c), yamux::Session::Role::Client)) {}
  Task<Result<StreamPtr>> Open() override { return s_->Open(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<yamux::Session> s_;
};

// One POST per stream; its request body is the stream's upload, the response body the download.
std::vector<net::http2::HeaderField> NoFields() { return {}; }

class H2Client final : public ClientSession {
 public:
  explicit H2Client(std::shared_ptr<net::http2::ClientConn> c) : c_(std::move(c)) {}
  ~H2Client() override { c_->Close(); }
  // The request names no destination: authority and path are the same for every stream, so
  // whatever tells streams apart has to travel in the stream's own bytes.
  Task<Result<StreamPtr>> Open() override {
    net::http2::Request req;
    req.Method = "POST";
    req.Scheme = "https";
    req.Authority = std::string(kMuxFqdn);
    req.Path = "/";
    auto s = co_await c_->Open(std::move(req));
    if (!s) co_return Unexpected(s.error());
    co_return net::http2::NewStreamConn(std::move(*s), c_->LocalAddr(), c_->RemoteAddr(),
                                        c_->GetExecutor());
  }
  bool IsClosed() const override { return c_->Closing(); }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<net::http2::ClientConn> c_;
};

// Stands in for an HTTP/2 session that could not be set up, so NewClientSession hands back an
// object and not null. It reports closed from the start, and each Open returns the stored error.
class Failed final : public ClientSession {
 public:
  explicit Failed(Error e) : e_(std::move(e)) {}
  Task<Result<StreamPtr>> Open() override { co_return Unexpected(e_); }
  bool IsClosed() const override { return true; }
  void Close() override {}

 private:
  Error e_;
};

// A served POST as a stream: the response head goes out first, CloseWrite ends the response.
class H2ServerStream final : public constant::Stream,
                             public std::enable_shared_from_this<H2ServerStream> {
 public:
  H2ServerStream(std::shared_ptr<net::http2::ServerStream> s, Executor ex)
      : s_(std::move(s)), ex_(std::move(ex)), mu_(ex_) {}
  Executor GetExecutor() override { return ex_; }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (closed_) co_return Unexpected(ErrNetClosing());
    co_return co_await s_->Read(buf);
  }
  // The lock keeps writes and the end of the response in sequence. The flags are tested after it
  // is taken, because Finish may have run while this write was waiting.
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    if (!co_await mu_.Lock()) co_return Unexpected(ErrNetClosing());
    // Unlocks in a destructor, so the early error returns release the lock too.
    struct Unlock {
      net::AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{mu_};
    if (closed_ || finished_) co_return Unexpected(ErrNetClosing());
    auto w = co_await s_->Write(data);
    if (!w) co_return Unexpected(w.error());
    co_return data.size();
  }
  // This is no coroutine and cannot wait for the lock, so the work goes to a task. Success here
  // means the end was scheduled, not sent; the shared pointer keeps the stream alive until then.
  Result<void> CloseWrite() override {
    runtime::Spawn(ex_, Finish(shared_from_this()), "h2mux close write");
    return {};
  }
  // The call's own task finishes the response once the holder let go.
  void Close() override { closed_ = true; }
  // May run twice for one stream, from CloseWrite and from the end of ServeCall. The flag is set
  // under the lock, so the first run ends the response and a second does nothing. Waiting for the
  // lock also lets a write in progress complete first.
  static Task<void> Finish(std::shared_ptr<H2ServerStream> self) {
    if (!co_await self->mu_.Lock()) co_return;
    const bool first = !self->finished_;
    self->finished_ = true;
    if (first) (void)co_await self->s_->Finish();
    self->mu_.Unlock();
  }
  constant::Addr LocalAddr() const override { return s_->Request().Local; }
  constant::Addr RemoteAddr() const override { return s_->Request().Remote; }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}

 private:
  std::shared_ptr<net::http2::ServerStream> s_;
  Executor ex_;
  net::AsyncMutex mu_;
  // Set by Close without the lock and read by Read and Write, hence atomic, unlike finished_.
  std::atomic<bool> closed_{false};
  bool finished_ = false;  // under mu_
};

// The handler's hold on a served stream: the call stays open until this is closed or dropped.
class Held final : public constant::Stream {
 public:
  // Owned jointly by Held and ServeCall, so it stays valid whichever of them goes first.
  struct Hold {
    explicit Hold(const Executor& ex) : sig(ex) {}
    std::atomic<bool> released{false};
    net::Signal sig;
  };
  Held(std::shared_ptr<H2ServerStream> s, std::shared_ptr<Hold> hold)
      : s_(std::move(s)), hold_(std::move(hold)) {}
  ~Held() override { Close(); }
  Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override { return s_->Write(d); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  // The flag is set before the signal, so a woken ServeCall finds it true and leaves its loop. A
  // second call, such as the destructor's after an explicit Close, returns at once.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    s_->Close();
    hold_->released = true;
    hold_->sig.Notify();
  }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}

 private:
  std::shared_ptr<H2ServerStream> s_;
  std::shared_ptr<Hold> hold_;
  bool closed_ = false;
};

// If the response head cannot be sent, the handler is never started.
Task<void> ServeCall(StreamHandler h, std::shared_ptr<net::http2::ServerStream> s) {
  std::vector<net::http2::HeaderField> none = NoFields();
  if (auto r = co_await s->Respond(200, std::move(none)); !r) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = std::make_shared<H2ServerStream>(s, ex);
  auto hold = std::make_shared<Held::Hold>(ex);
  runtime::Spawn(ex, h(std::make_unique<Held>(conn, hold)), "h2mux stream");
  // A served call ends when its handler returns: wait for the stream's holder to let go.
  while (!hold->released) co_await hold->sig.Wait(Deadline());
  // conn is still referenced here although the handler's Held may be gone. Needed for handlers
  // that closed without CloseWrite.
  co_await H2ServerStream::Finish(conn);
}

// Works for any session type with Accept and Close. An Accept error is taken as the end of the
// session, so the result is success; handlers already spawned are not waited for.
template <class S>
Task<Result<void>> AcceptLoop(std::shared_ptr<S> sess, StreamHandler h, Executor ex) {
  for (;;) {
    auto s = co_await sess->Accept();
    if (!s) break;
    runtime::Spawn(ex, h(std::move(*s)), "mux stream");
  }
  sess->Close();
  co_return Result<void>{};
}

}  // namespace

std::unique_ptr<ClientSession> NewClientSession(Protocol p, StreamPtr conn) {
  switch (p) {
    case Protocol::Smux:
      return std::make_unique<SmuxClient>(std::move(conn));
    case Protocol::Yamux:
      return std::make_unique<YamuxClient>(std::move(conn));
    case Protocol::H2Mux:
      break;
  }
  // Unlike the other two, this setup can fail, and the error is deferred to Open.
  auto c = net::http2::ClientConn::New(std::move(conn));
  if (!c) return std::make_unique<Failed>(c.error());
  return std::make_unique<H2Client>(std::move(*c));
}

Task<Result<void>> ServeSession(Protocol p, StreamPtr conn, StreamHandler h) {
  // Taken first, because conn is moved away in the branches below.
  auto ex = conn->GetExecutor();
  switch (p) {
    case Protocol::Smux:
      co_return co_await AcceptLoop(smux::Session::Server(std::move(conn)), std::move(h), ex);
    case Protocol::Yamux:
      co_return co_await AcceptLoop(
          yamux::Session::New(std::move(conn), yamux::Session::Role::Server), std::move(h), ex);
    case Protocol::H2Mux:
      break;
  }
  // A named handler: g++ 12 destroys lambda temporaries of a co_await expression twice.
  net::http2::Handler served = [h](std::shared_ptr<net::http2::ServerStream> s) {
    return ServeCall(h, std::move(s));
  };
  co_await net::http2::ServeConn(std::move(conn), std::move(served), std::chrono::hours(24 * 365));
  co_return Result<void>{};
}

}  // namespace veyra::transport::multiplex
