/*
 * Carries a byte stream as gRPC messages inside one HTTP/2 call, for both ends. On the client, a
 * background set-up gets a shared connection, opens a POST stream and waits for the response head;
 * reads and writes of the returned stream wait on the shared call state for the step they need. On
 * the server, a request matched by path, method and content type is wrapped for the handler; when
 * that returns, writes are shut and the trailer goes out. Both ends use the same header function
 * and message reader.
 */
#include "engine/transport/gun/gun.h"

#include <openssl/ssl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/deadline_conn.h"
#include "engine/common/net/signal.h"
#include "engine/common/runtime/runtime.h"

namespace veyra::transport::gun {

namespace asio = boost::asio;
using constant::Addr;
using constant::Deadline;
using constant::Executor;
using constant::StreamPtr;
using constant::Task;
using net::http2::ClientConn;
using net::http2::ClientStream;

namespace {

constexpr std::size_t kReadBuffer = 4096;
// A fixed client text, as common gRPC clients send.
constexpr std::string_view kUserAgent = "grpc-go/1.36.0";

const Error& ErrInvalidLength() {
  static const Error e = Error::New("invalid length");
  return e;
}

}  // namespace

std::string CallPath(const std::string& serviceName) {
  return "/" + (serviceName.empty() ? std::string("GunService") : serviceName) + "/Tun";
}

// For len 300 the varint is AC 02 and the total 1 + 2 + 300 = 303, giving 00 00 00 01 2F 0A AC 02
// and a return of 8.
std::size_t PutMessageHeader(std::span<std::byte, kFrontHeadroom> out, std::uint64_t len) {
  std::byte varint[10];
  std::size_t vn = 0;
  std::uint64_t v = len;
  // Runs once even for length 0, which still needs one varint byte.
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    varint[vn++] = std::byte{b};
  } while (v);
  const std::uint64_t total = 1 + vn + len;
  out[0] = std::byte{0};
  out[1] = std::byte(total >> 24);
  out[2] = std::byte(total >> 16);
  out[3] = std::byte(total >> 8);
  out[4] = std::byte(total);
  out[5] = std::byte{0x0A};
  std::memcpy(out.data() + 6, varint, vn);
  return 6 + vn;
}

// ---- message reader ----

MessageReader::MessageReader(StreamPtr body) : body_(std::move(body)), buf_(kReadBuffer) {}

void MessageReader::Close() { body_->Close(); }

// Overwrites the buffer from its start, so callers come here only once r_ has reached w_; unread
// bytes would be lost otherwise.
Task<Result<void>> MessageReader::Fill() {
  r_ = w_ = 0;
  auto n = co_await body_->Read(buf_);
  if (!n) co_return Unexpected(n.error());
  w_ = *n;
  co_return Result<void>{};
}

Task<Result<std::byte>> MessageReader::Byte() {
  if (r_ == w_) {
    if (auto f = co_await Fill(); !f) co_return Unexpected(f.error());
  }
  co_return buf_[r_++];
}

// Reads all of `buf`, from the buffer first; the payload never passes through a buffer sized
// by the peer.
Task<Result<std::size_t>> MessageReader::Take(std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (r_ < w_) {
      std::size_t n = std::min(buf.size() - got, w_ - r_);
      std::memcpy(buf.data() + got, buf_.data() + r_, n);
      r_ += n;
      got += n;
      continue;
    }
    // The buffer is empty here, so a large remainder can bypass it without reordering bytes. With
    // 10000 wanted and 777 buffered, the other 9223 start this way; once fewer than 4096 are left,
    // Fill takes over.
    if (buf.size() - got >= buf_.size()) {
      auto n = co_await body_->Read(buf.subspan(got));
      // The header promised more payload, so an end of the body here is a cut message, not a
      // normal end.
      if (!n) co_return Unexpected(n.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : n.error());
      got += *n;
      continue;
    }
    if (auto f = co_await Fill(); !f)
      co_return Unexpected(f.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : f.error());
  }
  co_return got;
}

// Parses a header only when the previous payload is used up, then hands out at most the rest of
// that one message: 10000 bytes read through a 3000-byte span come as 3000, 3000, 3000 and 1000.
Task<Result<std::size_t>> MessageReader::Read(std::span<std::byte> buf) {
  // Returns before a header is parsed: a zero-size request must neither wait for input nor consume
  // it.
  if (buf.empty()) co_return 0;
  // A loop, so messages with an empty payload are skipped instead of being reported as a read of 0
  // bytes.
  while (remain_ == 0) {
    // The gRPC prefix and the protobuf tag are not checked.
    for (int i = 0; i < 6; ++i) {
      auto b = co_await Byte();
      if (!b) {
        // The body may end cleanly only between messages, that is before the first header byte.
        if (i > 0 && b.error().Is(ErrEOF())) co_return Unexpected(ErrUnexpectedEOF());
        co_return Unexpected(b.error());
      }
    }
    std::uint64_t len = 0;
    bool ok = false;
    for (int i = 0, shift = 0; i < 10; ++i, shift += 7) {
      auto b = co_await Byte();
      if (!b) co_return Unexpected(ErrInvalidLength());
      auto v = static_cast<std::uint8_t>(*b);
      // The tenth byte lands at bit 63 and has room for one bit; a continuation flag there also
      // fails this test.
      if (i == 9 && v > 1) break;  // more than 64 bits
      len |= std::uint64_t(v & 0x7F) << shift;
      if (!(v & 0x80)) {
        ok = true;
        break;
      }
    }
    if (!ok) co_return Unexpected(ErrInvalidLength());
    remain_ = len;
  }
  // The minimum is taken in 64 bits, so the cast back cannot cut a huge announced length.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remain_));
  auto r = co_await Take(buf.first(n));
  if (!r) co_return Unexpected(r.error());
  remain_ -= n;
  co_return n;
}

// ---- client transport ----

TransportWrap::TransportWrap(DialFunc dial, std::optional<vmess::TLSConfig> tls,
                             std::string fingerprint, std::optional<vmess::RealityConfig> reality)
    : dial_(std::move(dial)),
      tls_(std::move(tls)),
      fingerprint_(std::move(fingerprint)),
      reality_(std::move(reality)),
      dialMu_(runtime::DefaultExecutor()) {}

Addr TransportWrap::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return remote_;
}
Addr TransportWrap::LocalAddr() const {
  std::lock_guard lock(mu_);
  return local_;
}

Task<Result<StreamPtr>> TransportWrap::DialTLS(const context::Context& ctx) {
  auto raw = co_await dial_(ctx, "tcp", "");
  if (!raw) co_return Unexpected(raw.error());
  {
    // Taken now because the raw stream is moved into the TLS layer below; the lock is released
    // before the next suspension.
    std::lock_guard lock(mu_);
    remote_ = (*raw)->RemoteAddr();
    local_ = (*raw)->LocalAddr();
  }
  if (!tls_) co_return std::move(*raw);
  // A copy, so the per-dial settings leave tls_ as configured for the next dial.
  vmess::TLSConfig cfg = *tls_;
  cfg.ClientFingerprint = fingerprint_;
  cfg.Reality = reality_;
  if (cfg.NextProtos.empty()) cfg.NextProtos = {"h2"};
  auto t = co_await vmess::StreamTLSConn(ctx, std::move(*raw), cfg);
  if (!t) co_return Unexpected(t.error());
  if (!cfg.Reality) {
    auto proto = vmess::NegotiatedProtocol(**t);
    if (proto != "h2") {
      (*t)->Close();
      co_return Unexpected(Errorf("http2: unexpected ALPN protocol %s, want %s", proto, "h2"));
    }
  }
  co_return StreamPtr(std::move(*t));
}

// dialMu_ is held across the whole dial, so calls that arrive meanwhile wait and then find the new
// connection in conn_ instead of dialling their own. mu_ guards the fields alone and is not held
// over a co_await.
Task<Result<std::shared_ptr<ClientConn>>> TransportWrap::Conn(const context::Context& ctx) {
  if (!co_await dialMu_.Lock()) co_return Unexpected(ErrNetClosing());
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{dialMu_};
  {
    std::lock_guard lock(mu_);
    if (conn_ && conn_->CanTakeNewRequest()) co_return conn_;
  }
  auto s = co_await DialTLS(ctx);
  if (!s) co_return Unexpected(s.error());
  auto c = ClientConn::New(std::move(*s));
  if (!c) co_return Unexpected(c.error());
  std::lock_guard lock(mu_);
  conn_ = *c;
  co_return *c;
}

std::shared_ptr<TransportWrap> NewHTTP2Client(DialFunc dial, std::optional<vmess::TLSConfig> tls,
                                              std::string fingerprint,
                                              std::optional<vmess::RealityConfig> reality) {
  return std::make_shared<TransportWrap>(std::move(dial), std::move(tls), std::move(fingerprint),
                                         std::move(reality));
}

// ---- client call ----

namespace {

// Shared by the stream, the set-up coroutine and the timer callback, so it outlives whichever ends
// first. It passes two stages: isOpen (the HTTP/2 stream exists, writes may go) and isReady (the
// response head came, reads may go); a failure raises both. mu guards the flags, stream, reader
// and setupErr.
struct CallState {
  explicit CallState(Executor e) : ex(e), opened(e), ready(e), timer(e) {}
  Executor ex;
  std::mutex mu;
  net::Signal opened, ready;
  bool isOpen = false, isReady = false;
  std::shared_ptr<ClientStream> stream;
  std::unique_ptr<MessageReader> reader;
  Error setupErr;
  std::atomic<bool> closed{false};
  asio::steady_timer timer;  // touched on `ex` only

  // closed is set before stream is read, and SetUp publishes stream before it checks closed.
  // Whichever comes second sees the other's mark, so a close during set-up still cancels the
  // stream.
  void Close() {
    closed = true;
    std::shared_ptr<ClientStream> s;
    {
      std::lock_guard lock(mu);
      s = stream;
    }
    if (s) s->Cancel();
  }
};

Task<void> SetUp(std::shared_ptr<CallState> st, std::shared_ptr<TransportWrap> t,
                 std::string authority, std::string path) {
  // The error and both flags change under one lock, so a woken reader or writer finds the reason
  // together with the flag.
  auto fail = [&](Error e) {
    std::lock_guard lock(st->mu);
    st->setupErr = e;
    st->isOpen = st->isReady = true;
    st->opened.Notify();
    st->ready.Notify();
  };
  auto conn = co_await t->Conn(context::Context::Background());
  if (!conn) co_return fail(conn.error());
  net::http2::Request req;
  req.Method = "POST";
  req.Scheme = "https";
  req.Authority = authority;
  req.Path = path;
  req.Headers = {{"content-type", "application/grpc"},
                 {"user-agent", std::string(kUserAgent)},
                 {"te", "trailers"}};
  auto s = co_await (*conn)->Open(std::move(req));
  if (!s) co_return fail(s.error());
  {
    std::lock_guard lock(st->mu);
    st->stream = *s;
    st->isOpen = true;
  }
  // Writers are released before the response head is awaited, so the first payload can be sent
  // while the server has yet to answer.
  st->opened.Notify();
  if (st->closed) (*s)->Cancel();
  auto h = co_await (*s)->WaitHead();
  if (!h) co_return fail(h.error());
  std::lock_guard lock(st->mu);
  if (!st->closed)
    st->reader = std::make_unique<MessageReader>(
        net::http2::NewStreamConn(*s, (*conn)->LocalAddr(), (*conn)->RemoteAddr(), st->ex));
  st->isReady = true;
  st->ready.Notify();
}

// The stream handed to the caller before the call exists. Reads wait for isReady and writes for
// isOpen, and both then check closed, which can be set at any moment.
class GunConn final : public constant::Stream {
 public:
  GunConn(std::shared_ptr<CallState> st, Addr local, Addr remote)
      : st_(std::move(st)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~GunConn() override { Close(); }

  Executor GetExecutor() override { return st_->ex; }

  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    MessageReader* r = nullptr;
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (st_->isReady) {
          if (!st_->setupErr.IsNil()) co_return Unexpected(st_->setupErr);
          // The pointer is used after the lock is gone: reader is set once, before isReady, and is
          // not replaced while st_ lives.
          r = st_->reader.get();
          break;
        }
      }
      co_await st_->ready.Wait(Deadline());
    }
    if (!r || st_->closed) co_return Unexpected(ErrNetClosing());
    co_return co_await r->Read(buf);
  }

  // Makes one message per call, whatever its size: 5 bytes go out as a 7-byte head and the
  // payload. An empty write sends a message that MessageReader skips.
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    std::shared_ptr<ClientStream> s;
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (st_->isOpen) {
          s = st_->stream;
          if (!s) co_return Unexpected(st_->setupErr);
          break;
        }
      }
      co_await st_->opened.Wait(Deadline());
    }
    if (st_->closed) co_return Unexpected(ErrNetClosing());
    std::array<std::byte, kFrontHeadroom> head;
    std::size_t hn = PutMessageHeader(head, data.size());
    // The message head goes into the DATA frame right before the payload, uncopied.
    std::span<const std::byte> prefix(head.data(), hn);
    auto w = co_await s->Write(prefix, data);
    if (!w) {
      std::lock_guard lock(st_->mu);
      co_return Unexpected(st_->setupErr.IsNil() ? w.error() : st_->setupErr);
    }
    co_return data.size();
  }

  Result<void> CloseWrite() override {
    std::shared_ptr<ClientStream> s;
    {
      std::lock_guard lock(st_->mu);
      s = st_->stream;
    }
    if (!s) return {};
    // The stream is passed as a parameter because the coroutine outlives the lambda object; a
    // capture would dangle once this statement ends.
    runtime::Spawn(
        st_->ex,
        [](std::shared_ptr<ClientStream> s) -> Task<void> { (void)co_await s->CloseWrite(); }(s),
        "gun close write");
    return {};
  }

  void Close() override {
    st_->Close();
    // Timer work goes to ex; the copied st keeps the state alive when this runs from the
    // destructor.
    asio::dispatch(st_->ex, [st = st_] { st->timer.cancel(); });
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  // Every deadline arms the one timer that closes the call; the zero time cancels it.
  void SetReadDeadline(Deadline t) override { Arm(t); }
  void SetWriteDeadline(Deadline t) override { Arm(t); }

 private:
  void Arm(Deadline t) {
    // Read and write deadlines share the timer, so the later setting replaces the earlier one,
    // whichever direction it was for.
    asio::dispatch(st_->ex, [st = st_, t] {
      st->timer.cancel();
      if (t == Deadline()) return;
      st->timer.expires_at(t);
      st->timer.async_wait([st](boost::system::error_code ec) {
        // Cancelling or re-arming completes the old wait with an error, which must not close the
        // call.
        if (!ec) st->Close();
      });
    });
  }

  std::shared_ptr<CallState> st_;
  Addr local_, remote_;
};

}  // namespace

StreamPtr StreamGunWithTransport(std::shared_ptr<TransportWrap> t, const Config& cfg) {
  // The caller's own thread when it runs on a connection context: every read and write of the
  // call hops between this executor and the HTTP/2 connection's, and on the shared context each
  // hop wakes another thread.
  auto st = std::make_shared<CallState>(asio::make_strand(runtime::CurrentExecutor()));
  Addr local = t->LocalAddr(), remote = t->RemoteAddr();
  // Host and path are passed by value, since the coroutine may still run after cfg is gone.
  runtime::Spawn(st->ex, SetUp(st, t, cfg.Host, CallPath(cfg.ServiceName)), "gun set-up");
  return std::make_unique<GunConn>(st, std::move(local), std::move(remote));
}

namespace {

Task<Result<StreamPtr>> TakeHeld(std::shared_ptr<StreamPtr> held) {
  if (!*held) co_return Unexpected(Error::New("gun: the connection was used already"));
  co_return std::move(*held);
}

}  // namespace

StreamPtr StreamGunWithConn(StreamPtr conn, std::optional<vmess::TLSConfig> tls, const Config& cfg,
                            std::optional<vmess::RealityConfig> reality) {
  // std::function needs a copyable callable and the stream can only be moved, hence the shared
  // holder.
  auto held = std::make_shared<StreamPtr>(std::move(conn));
  auto dial = [held](const context::Context&, const std::string&, const std::string&) {
    return TakeHeld(held);
  };
  auto t = NewHTTP2Client(dial, std::move(tls), cfg.ClientFingerprint, std::move(reality));
  return StreamGunWithTransport(std::move(t), cfg);
}

}  // namespace veyra::transport::gun

// ---- server ----

namespace veyra::transport::gun {

using net::http2::ServerStream;

namespace {

// The request body as a stream, for the message reader.
class ServerBody final : public constant::Stream {
 public:
  ServerBody(std::shared_ptr<ServerStream> s, Executor ex) : s_(std::move(s)), ex_(ex) {}
  Executor GetExecutor() override { return ex_; }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override { return s_->Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const std::byte>) override {
    co_return Unexpected(ErrNetClosing());
  }
  void Close() override {}
  Addr LocalAddr() const override { return s_->Request().Local; }
  Addr RemoteAddr() const override { return s_->Request().Remote; }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}

 private:
  std::shared_ptr<ServerStream> s_;
  Executor ex_;
};

// Built outside the coroutines: g++ 12 miscompiles braced lists of literals in their frames.
std::vector<net::http2::HeaderField> Field(const char* name, const char* value) {
  return {net::http2::HeaderField{name, value}};
}

// One served call; no write reaches the response once CloseWrapper ran. CloseWrite ends the
// response (trailer "grpc-status: 0") while the request body can still be read, so a relay whose
// target closed first lets the client see the end of the call.
class ServerConn final : public constant::Stream, public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(std::shared_ptr<ServerStream> s, Executor ex)
      : s_(s), ex_(ex), reader_(std::make_unique<ServerBody>(s, ex)), mu_(ex) {}
  Executor GetExecutor() override { return ex_; }
  // Takes no lock, so reading goes on beside a pending write and after the trailer was sent.
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (closed_) co_return Unexpected(ErrNetClosing());
    co_return co_await reader_.Read(buf);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    // Keeps concurrent messages whole and in order with the trailer sent by End.
    if (!co_await mu_.Lock()) co_return Unexpected(ErrNetClosing());
    struct Unlock {
      net::AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{mu_};
    // Checked after the lock is won, as the call may have ended during the wait.
    if (closed_ || finished_) co_return Unexpected(ErrNetClosing());
    std::array<std::byte, kFrontHeadroom> head;
    std::size_t hn = PutMessageHeader(head, data.size());
    // The message head goes into the DATA frame right before the payload, uncopied.
    std::span<const std::byte> prefix(head.data(), hn);
    auto w = co_await s_->Write(prefix, data);
    if (!w) co_return Unexpected(w.error());
    co_return data.size();
  }
  Result<void> CloseWrite() override {
    // shared_from_this keeps the object alive for the spawned task, so a ServerConn has to be
    // owned by a shared_ptr, as in Serve.
    runtime::Spawn(ex_, End(shared_from_this()), "gun server close write");
    return {};
  }
  Task<void> CloseWrapper() {
    (void)co_await mu_.Lock();
    closed_ = true;
    mu_.Unlock();
  }
  // Sends the trailer once, after every write that came first.
  static Task<void> End(std::shared_ptr<ServerConn> self) {
    if (!co_await self->mu_.Lock()) co_return;
    // CloseWrite and Serve can both get here; the flag set under mu_ lets the first one send the
    // trailer and makes later ones do nothing.
    bool first = !self->finished_;
    self->finished_ = true;
    if (first) {
      auto trailer = Field("grpc-status", "0");
      (void)co_await self->s_->Finish(std::move(trailer));
    }
    self->mu_.Unlock();
  }
  void Close() override { closed_ = true; }
  Addr LocalAddr() const override { return s_->Request().Local; }
  Addr RemoteAddr() const override { return s_->Request().Remote; }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}

 private:
  std::shared_ptr<ServerStream> s_;
  Executor ex_;
  MessageReader reader_;
  net::AsyncMutex mu_;
  std::atomic<bool> closed_{false};
  bool finished_ = false;  // under mu_
};

// The call as the connection handler holds it (behind the deadline layer); it may outlive the
// handler, refusing writes then.
class Borrowed final : public constant::Stream {
 public:
  // Gives the handler a stream it may destroy, while Serve's own reference keeps the ServerConn
  // for CloseWrapper and End.
  explicit Borrowed(std::shared_ptr<ServerConn> c) : c_(std::move(c)) {}
  Executor GetExecutor() override { return c_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override { return c_->Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override { return c_->Write(d); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  void Close() override { c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}

 private:
  std::shared_ptr<ServerConn> c_;
};

Task<void> NotFound(std::shared_ptr<ServerStream> s) {
  (void)co_await s->Respond(404, Field("content-type", "text/plain; charset=utf-8"));
  // Static storage, so the span stays valid while the write is suspended.
  static constexpr std::string_view kBody = "404 page not found\n";
  (void)co_await s->Write(std::as_bytes(std::span(kBody.data(), kBody.size())));
  (void)co_await s->Finish();
}

Task<void> Serve(std::string path, ConnHandler handler, net::http2::Handler fallback,
                 std::shared_ptr<ServerStream> s) {
  const auto& r = s->Request();
  auto q = r.Path.find('?');
  // The query is cut first: "/GunService/Tun?x=1" compares as "/GunService/Tun", and npos keeps a
  // path without one whole. The prefix test also admits "application/grpc+proto".
  if (r.Path.substr(0, q) != path || r.Method != "POST" ||
      !r.Get("content-type").starts_with("application/grpc")) {
    co_await fallback(std::move(s));
    co_return;
  }
  // The head is sent before the handler runs, so the client's WaitHead is not held up by the first
  // payload.
  if (auto h = co_await s->Respond(200, Field("content-type", "application/grpc")); !h) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<ServerConn>(s, ex);
  co_await handler(net::NewDeadlineConn(std::make_unique<Borrowed>(conn)));
  // In this order a handler's leftover tasks can add no message behind the trailer; if CloseWrite
  // sent it already, End does nothing more.
  co_await conn->CloseWrapper();
  co_await ServerConn::End(conn);
}

}  // namespace

net::http2::Handler NewServerHandler(const std::string& serviceName, ConnHandler handler,
                                     net::http2::Handler fallback) {
  if (!fallback) fallback = NotFound;
  std::string path = CallPath(serviceName);
  return [path, handler, fallback](std::shared_ptr<ServerStream> s) {
    // Serve takes copies of the captures, so a running call does not depend on this closure.
    return Serve(path, handler, fallback, std::move(s));
  };
}

Task<void> ServeH2(StreamPtr conn, net::http2::Handler h) {
  co_await net::http2::ServeConn(std::move(conn), std::move(h), std::chrono::seconds(30));
}

}  // namespace veyra::transport::gun
