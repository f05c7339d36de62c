/*
 * Carries HTTP/2 client and server connections over a Stream, with nghttp2 doing the framing.
 * ReadLoop feeds received bytes to the session, whose callbacks update the StreamState objects and
 * raise their signals; WriteLoop drains the session into the stream and sleeps on `wake`, so code
 * that queues frames has to notify it. Once the loops run, the session and the stream map belong
 * to the connection's executor, and the public calls get there through OnStrand or dispatch.
 * Outgoing bodies are pulled by ReadBody from the caller's memory, and received bodies reopen the
 * flow-control window as they are read.
 */
#include "engine/common/net/http2/client.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/http2/server.h"
#include "engine/common/net/signal.h"
#include "engine/common/runtime/runtime.h"

namespace veyra::net::http2 {

namespace asio = boost::asio;
using constant::Addr;
using constant::Deadline;
using constant::Executor;
using constant::StreamPtr;
using constant::Task;

// The comparison is exact and HTTP/2 field names are lowercase, so ask in lowercase. A repeated
// field yields its first value, a missing one an empty string.
std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& h : Headers)
    if (h.Name == name) return h.Value;
  return {};
}

// State of one HTTP/2 stream, shared by the connection's map and the stream object given to the
// user. nghttp2 keeps a plain pointer to it as the body source, so the map entry has to stay while
// the session may still ask for body bytes.
struct StreamState {
  explicit StreamState(const Executor& ex) : headSig(ex), readSig(ex), writeSig(ex) {}
  std::int32_t id = -1;
  ResponseHead head;
  bool headDone = false;
  // Received body bytes not yet read; bounded by the stream window.
  std::vector<std::byte> in;
  std::size_t inOff = 0;
  bool eof = false;
  // The caller's bytes the data provider takes, `outHead` first; the caller waits until both
  // are gone.
  std::span<const std::byte> outHead, out;
  bool endRequested = false;
  // ReadBody had nothing to give and nghttp2 stopped asking; nghttp2_session_resume_data has to
  // follow before new bytes or the end can go out.
  bool deferred = false;
  bool closed = false;
  Error err;
  Signal headSig, readSig, writeSig;
  // Server side: the request head as it arrives, and trailers to end the response with.
  ServerRequest req;
  std::vector<HeaderField> trailers;

  void WakeAll() {
    headSig.Notify();
    readSig.Notify();
    writeSig.Notify();
  }
};

// State of one connection, shared by its loops, handlers and client objects. nghttp2 gets a plain
// pointer to it as user data, which stays valid because this destructor deletes the session.
struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(StreamPtr c) : conn(std::move(c)), ex(conn->GetExecutor()), wake(ex), doneSig(ex) {}
  ~ConnState() {
    if (session) nghttp2_session_del(session);
  }

  StreamPtr conn;
  Executor ex;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams;
  Signal wake;     // the writer has something to send
  Signal doneSig;  // a stream ended (for Shutdown)
  Error err;       // the connection's end
  bool dead = false;
  // Atomic, like the three below, because ClientConn reads them from outside the connection's
  // executor.
  std::atomic<bool> goaway{false};
  std::atomic<bool> closed{false};
  std::atomic<std::uint32_t> open{0};
  std::atomic<std::uint32_t> maxStreams{100};
  bool server = false;
  Handler handler;  // server side
  // Client health check: when the peer last sent bytes, and the timer of the check.
  std::chrono::steady_clock::time_point lastRecv = std::chrono::steady_clock::now();
  std::unique_ptr<asio::steady_timer> health;

  // Ends the connection once; a second call returns at `dead`, so the first error stays. Streams
  // are marked and woken before the map lets go of them, and an error a stream already had is
  // kept. Closing `conn` makes a read or write blocked in the loops return.
  void Fail(Error e) {
    if (dead) return;
    dead = true;
    err = e;
    closed = true;
    for (auto& [id, s] : streams) {
      if (s->err.IsNil()) s->err = e;
      s->closed = true;
      s->WakeAll();
    }
    streams.clear();
    open = 0;
    conn->Close();
    wake.Notify();
    doneSig.Notify();
    if (health) health->cancel();
  }

  // Runs `task` on the connection's strand and resumes the caller on its own executor.
  template <class T>
  Task<T> OnStrand(Task<T> task) {
    co_return co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
  }
};

namespace {

StreamState* Find(ConnState* c, std::int32_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second.get();
}

// nghttp2 calls this once for each field, before OnFrameRecv reports the frame as a whole.
// Returning 0 lets the session go on, also for fields that are ignored here.
int OnHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t nlen,
             const std::uint8_t* value, std::size_t vlen, std::uint8_t, void* user) {
  auto* c = static_cast<ConnState*>(user);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  StreamState* s = Find(c, f->hd.stream_id);
  if (!s || s->headDone) return 0;  // trailers are not kept
  std::string n(reinterpret_cast<const char*>(name), nlen);
  std::string v(reinterpret_cast<const char*>(value), vlen);
  if (c->server) {
    if (n == ":method") {
      s->req.Method = std::move(v);
    } else if (n == ":scheme") {
      s->req.Scheme = std::move(v);
    } else if (n == ":authority") {
      s->req.Authority = std::move(v);
    } else if (n == ":path") {
      s->req.Path = std::move(v);
    } else {
      s->req.Headers.push_back({std::move(n), std::move(v)});
    }
  } else if (n == ":status") {
    s->head.Status = std::atoi(v.c_str());
  } else {
    s->head.Headers.push_back({std::move(n), std::move(v)});
  }
  return 0;
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* c = static_cast<ConnState*>(user);
  // Server side only: on a client, Open adds the entry. A trailer block has another category than
  // a request and so does not replace the stream it ends.
  if (!c->server || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  auto s = std::make_shared<StreamState>(c->ex);
  s->id = f->hd.stream_id;
  c->streams[s->id] = s;
  c->open = static_cast<std::uint32_t>(c->streams.size());
  return 0;
}

int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* f, void* user) {
  auto* c = static_cast<ConnState*>(user);
  switch (f->hd.type) {
    case NGHTTP2_SETTINGS:
      c->maxStreams =
          nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
      return 0;
    case NGHTTP2_GOAWAY:
      c->goaway = true;
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  StreamState* s = Find(c, f->hd.stream_id);
  if (!s) return 0;
  // The fields of the block have gone through OnHeader by now, so the request head is complete.
  // The handler starts here, while the body may still be on its way.
  if (f->hd.type == NGHTTP2_HEADERS && !s->headDone && c->server) {
    s->headDone = true;
    StartHandler(c, f->hd.stream_id);
  } else if (f->hd.type == NGHTTP2_HEADERS && !s->headDone) {
    // A 103 followed by a 200, for example: the first head is cleared and `headDone` stays false,
    // so OnHeader collects the second from scratch.
    if (s->head.Status >= 100 && s->head.Status < 200) {
      s->head = {};  // informational; the final head follows
    } else {
      s->headDone = true;
      s->headSig.Notify();
    }
  }
  if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->eof = true;
    s->readSig.Notify();
  }
  return 0;
}

int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
           std::size_t len, void* user) {
  auto* c = static_cast<ConnState*>(user);
  StreamState* s = Find(c, id);
  if (!s) {
    // Nobody will read it: give the window back at once.
    nghttp2_session_consume_connection(c->session, len);
    return 0;
  }
  // Drop what was read once it is at least as long as what is left, so the buffer stays within
  // about twice the stream window however the reader keeps pace.
  if (s->inOff > 0 && s->inOff >= s->in.size() - s->inOff) {
    s->in.erase(s->in.begin(), s->in.begin() + static_cast<std::ptrdiff_t>(s->inOff));
    s->inOff = 0;
  }
  const auto* b = reinterpret_cast<const std::byte*>(data);
  s->in.insert(s->in.end(), b, b + len);
  s->readSig.Notify();
  return 0;
}

int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto* c = static_cast<ConnState*>(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto s = it->second;
  c->streams.erase(it);
  c->open = static_cast<std::uint32_t>(c->streams.size());
  s->closed = true;
  if (code != NGHTTP2_NO_ERROR && s->err.IsNil())
    s->err = Errorf("stream error: stream ID %d; %s", id, nghttp2_http2_strerror(code));
  // Without this, WaitHead would fall back to a closed-connection error that hides what happened
  // to the stream.
  if (!s->headDone && s->err.IsNil() && !c->server)
    s->err = Error::New("http2: server closed the stream before the response head");
  s->eof = true;
  s->WakeAll();
  c->doneSig.Notify();
  return 0;
}

// Data provider for both sides: nghttp2 calls it while WriteLoop drains the session, for up to
// `len` bytes of the next DATA frame. It answers with a count, the end of the body, or a deferral
// when nothing is waiting.
ssize_t ReadBody(nghttp2_session* session, std::int32_t, std::uint8_t* buf, std::size_t len,
                 std::uint32_t* flags, nghttp2_data_source* src, void*) {
  auto* s = static_cast<StreamState*>(src->ptr);
  if (s->outHead.empty() && s->out.empty()) {
    if (s->endRequested) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // The body is over but the stream is not: the trailing HEADERS frame submitted here carries
      // the end of the stream instead of the DATA frame. nghttp2 copies the names and values, so a
      // local vector is enough.
      if (!s->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva;
        for (auto& h : s->trailers)
          nva.push_back({reinterpret_cast<std::uint8_t*>(h.Name.data()),
                         reinterpret_cast<std::uint8_t*>(h.Value.data()), h.Name.size(),
                         h.Value.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_submit_trailer(session, s->id, nva.data(), nva.size());
      }
      return 0;
    }
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // With `len` 10, a head of 4 and 100 bytes after it, this call copies 4 and 6, and 94 stay for
  // the next.
  std::size_t h = std::min(len, s->outHead.size());
  if (h > 0) std::memcpy(buf, s->outHead.data(), h);
  s->outHead = s->outHead.subspan(h);
  std::size_t n = std::min(len - h, s->out.size());
  if (n > 0) std::memcpy(buf + h, s->out.data(), n);
  s->out = s->out.subspan(n);
  // Both spans are copied into nghttp2's buffer, so the waiting Write may return and its caller
  // reuse the memory.
  if (s->outHead.empty() && s->out.empty()) s->writeSig.Notify();
  return static_cast<ssize_t>(h + n);
}

// Sends what the session has to send; ends when the session wants nothing more.
Task<void> WriteLoop(std::shared_ptr<ConnState> c) {
  std::vector<std::byte> batch;
  while (!c->dead) {
    batch.clear();
    // The pointer from mem_send is good until the next call, so the bytes are copied. Small frames
    // are joined into one write; the batch may pass 64 KiB by the last piece.
    while (batch.size() < 64 * 1024) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(c->session, &data);
      if (n < 0) {
        c->Fail(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
        co_return;
      }
      if (n == 0) break;
      const auto* b = reinterpret_cast<const std::byte*>(data);
      batch.insert(batch.end(), b, b + n);
    }
    if (!batch.empty()) {
      auto w = co_await c->conn->Write(batch);
      if (!w) {
        c->Fail(w.error());
        co_return;
      }
      continue;
    }
    // nghttp2 wants neither direction once the session is over, for example after GOAWAY with no
    // stream left.
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) {
      c->Fail(ErrNetClosing());
      co_return;
    }
    co_await c->wake.Wait(Deadline());
  }
}

Task<void> ReadLoop(std::shared_ptr<ConnState> c, constant::DeadlineClock::duration idle) {
  std::vector<std::byte> buf(32 * 1024);
  while (!c->dead) {
    // The idle limit counts while no stream is open; with one open the deadline is cleared, so a
    // slow request does not end the connection. A zero `idle`, as on the client, leaves the
    // stream's deadline alone.
    if (idle.count() > 0)
      c->conn->SetReadDeadline(c->streams.empty() ? constant::DeadlineClock::now() + idle
                                                  : Deadline());
    auto n = co_await c->conn->Read(buf);
    if (c->dead) co_return;
    if (!n) {
      c->Fail(n.error());
      co_return;
    }
    c->lastRecv = std::chrono::steady_clock::now();
    ssize_t r =
        nghttp2_session_mem_recv(c->session, reinterpret_cast<const std::uint8_t*>(buf.data()), *n);
    if (r < 0) {
      c->Fail(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(r))));
      co_return;
    }
    // Received frames can make nghttp2 queue answers, such as SETTINGS and PING acknowledgements,
    // and WriteLoop has to wake to send them.
    c->wake.Notify();
  }
}

// PINGs a peer that has sent nothing for `idle`; silence for `wait` after that ends the
// connection.
Task<void> HealthLoop(std::shared_ptr<ConnState> c, std::chrono::steady_clock::duration idle,
                      std::chrono::steady_clock::duration wait) {
  using Clock = std::chrono::steady_clock;
  auto& t = *c->health;
  while (!c->dead) {
    // With `idle` at 30 s and bytes last seen at second 100, the check is due at 130; bytes at 120
    // move it to 150 when the timer fires.
    auto due = c->lastRecv + idle;
    if (Clock::now() < due) {
      t.expires_at(due);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto sent = Clock::now();
    if (nghttp2_submit_ping(c->session, NGHTTP2_FLAG_NONE, nullptr) != 0) co_return;
    c->wake.Notify();
    t.expires_at(sent + wait);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (c->dead) co_return;
    // Whatever arrived after the PING counts, not its acknowledgement alone.
    if (c->lastRecv < sent) {
      c->Fail(Error::New("http2: client connection lost"));
      co_return;
    }
  }
}

Error StreamErr(ConnState& c, StreamState& s) {
  if (!s.err.IsNil()) return s.err;
  if (!c.err.IsNil()) return c.err;
  return ErrNetClosing();
}

}  // namespace

Result<std::shared_ptr<ClientConn>> ClientConn::New(StreamPtr conn, Settings st) {
  auto c = std::make_shared<ConnState>(std::move(conn));
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Received bytes then count against the windows until ClientStream::Read reports them consumed,
  // which holds back a peer that sends faster than the reader takes.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new2(&c->session, cb, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return Unexpected(Errorf("http2: %s", nghttp2_strerror(rv)));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, st.StreamWindow},
  };
  rv = nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // The setting above covers stream windows; the window of the connection, stream ID 0, has to be
  // set separately.
  if (rv == 0)
    rv = nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(st.ConnectionWindow));
  if (rv != 0) return Unexpected(Errorf("http2: %s", nghttp2_strerror(rv)));
  runtime::Spawn(c->ex, WriteLoop(c), "http2 client writer");
  runtime::Spawn(c->ex, ReadLoop(c, {}), "http2 client reader");
  if (st.ReadIdleTimeout.count() > 0) {
    c->health = std::make_unique<asio::steady_timer>(c->ex);
    runtime::Spawn(c->ex, HealthLoop(c, st.ReadIdleTimeout, st.PingTimeout),
                   "http2 client health check");
  }
  return std::shared_ptr<ClientConn>(new ClientConn(std::move(c)));
}

ClientConn::~ClientConn() { Close(); }

// A snapshot: with 99 open of 100 it says yes, with 100 no. Another caller may open a stream in
// between, and Open does not test the limit itself.
bool ClientConn::CanTakeNewRequest() const {
  return !c_->closed && !c_->goaway && c_->open < c_->maxStreams;
}

bool ClientConn::Closing() const { return c_->closed || c_->goaway; }

void ClientConn::SetReadDeadline(Deadline t) {
  asio::dispatch(c_->ex, [c = c_, t] { c->conn->SetReadDeadline(t); });
}
void ClientConn::SetWriteDeadline(Deadline t) {
  asio::dispatch(c_->ex, [c = c_, t] { c->conn->SetWriteDeadline(t); });
}

Addr ClientConn::LocalAddr() const { return c_->conn->LocalAddr(); }
Addr ClientConn::RemoteAddr() const { return c_->conn->RemoteAddr(); }
Executor ClientConn::GetExecutor() const { return c_->ex; }

void ClientConn::Close() {
  // Set here as well as in Fail, so that CanTakeNewRequest refuses at once, before the dispatched
  // call has run.
  c_->closed = true;
  asio::dispatch(c_->ex, [c = c_] { c->Fail(ErrNetClosing()); });
}

Task<void> ClientConn::Shutdown(Deadline limit) {
  // The coroutine takes its arguments as parameters, which are copied into its frame; captures
  // would stay in the lambda object. The bodies passed to OnStrand below are built alike.
  auto body = [](std::shared_ptr<ConnState> c, Deadline limit) -> Task<void> {
    if (!c->dead) {
      c->closed = true;
      nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
      c->wake.Notify();
      while (!c->dead && !c->streams.empty()) {
        if (limit != Deadline() && constant::DeadlineClock::now() >= limit) break;
        co_await c->doneSig.Wait(limit);
      }
      c->Fail(ErrNetClosing());
    }
  };
  co_await c_->OnStrand(body(c_, limit));
}

Task<Result<std::shared_ptr<ClientStream>>> ClientConn::Open(Request req) {
  auto body = [](std::shared_ptr<ConnState> c,
                 Request req) -> Task<Result<std::shared_ptr<StreamState>>> {
    if (c->dead) co_return Unexpected(c->err);
    if (c->goaway) co_return Unexpected(Error::New("http2: connection is going away"));
    std::vector<nghttp2_nv> nva;
    // The entries point into the strings, which must live until the request is submitted; nghttp2
    // copies them then. Its struct takes non-const pointers, hence the cast.
    auto add = [&](const std::string& n, const std::string& v) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    // Named strings, as `add` keeps pointers into them. HTTP/2 wants the pseudo-headers ahead of
    // the regular fields.
    const std::string m = ":method", sc = ":scheme", a = ":authority", p = ":path";
    add(m, req.Method);
    add(sc, req.Scheme);
    add(a, req.Authority);
    add(p, req.Path);
    for (const auto& h : req.Headers) add(h.Name, h.Value);
    auto s = std::make_shared<StreamState>(c->ex);
    nghttp2_data_provider dp;
    dp.source.ptr = s.get();
    dp.read_callback = ReadBody;
    // nghttp2 assigns the ID now and the frames leave later through WriteLoop, so the map entry
    // below exists before an answer can arrive. A negative value is an error code.
    std::int32_t id =
        nghttp2_submit_request(c->session, nullptr, nva.data(), nva.size(), &dp, nullptr);
    if (id < 0) co_return Unexpected(Errorf("http2: %s", nghttp2_strerror(id)));
    s->id = id;
    c->streams[id] = s;
    c->open = static_cast<std::uint32_t>(c->streams.size());
    c->wake.Notify();
    co_return s;
  };
  auto s = co_await c_->OnStrand(body(c_, std::move(req)));
  if (!s) co_return Unexpected(s.error());
  co_return std::make_shared<ClientStream>(c_, std::move(*s));
}

// Returns once the response head is in and does not end the request body: that takes CloseWrite on
// the stream, also for a request without one.
Task<Result<std::shared_ptr<ClientStream>>> ClientConn::RoundTrip(Request req) {
  auto s = co_await Open(std::move(req));
  if (!s) co_return Unexpected(s.error());
  if (auto h = co_await (*s)->WaitHead(); !h) co_return Unexpected(h.error());
  co_return s;
}

Task<Result<void>> ClientStream::WaitHead() {
  auto body = [](std::shared_ptr<ConnState> c,
                 std::shared_ptr<StreamState> s) -> Task<Result<void>> {
    while (!s->headDone && !s->closed && !c->dead && s->err.IsNil())
      co_await s->headSig.Wait(Deadline());
    // Tests the head rather than the error: a head that arrived before a reset is still delivered.
    if (!s->headDone) co_return Unexpected(StreamErr(*c, *s));
    co_return Result<void>{};
  };
  co_return co_await c_->OnStrand(body(c_, s_));
}

ClientStream::ClientStream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s)
    : c_(std::move(c)), s_(std::move(s)) {}

ClientStream::~ClientStream() {
  if (cancelOnDestroy_) Cancel();
}

// Read without going to the connection's executor, so wait for the head first; after that OnHeader
// no longer changes it.
const ResponseHead& ClientStream::Head() const { return s_->head; }

void ClientStream::Cancel() {
  asio::dispatch(c_->ex, [c = c_, s = s_] {
    if (s->closed || c->dead) return;
    nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    s->outHead = {};
    s->out = {};
    if (s->err.IsNil()) s->err = ErrNetClosing();
    s->WakeAll();
    c->wake.Notify();
  });
}

Task<Result<std::size_t>> ClientStream::Read(std::span<std::byte> buf) {
  auto body = [](std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s,
                 std::span<std::byte> buf) -> Task<Result<std::size_t>> {
    for (;;) {
      // Buffered bytes come before errors and the end, so what arrived before a reset or a failure
      // is still read.
      if (s->inOff < s->in.size()) {
        std::size_t n = std::min(buf.size(), s->in.size() - s->inOff);
        std::memcpy(buf.data(), s->in.data() + s->inOff, n);
        s->inOff += n;
        if (!c->dead) {
          // The window opens as the reader takes the bytes.
          if (s->closed) {
            // The stream's own window is gone with the stream, while the connection window still
            // has to get these bytes back for the other streams.
            nghttp2_session_consume_connection(c->session, n);
          } else {
            nghttp2_session_consume(c->session, s->id, n);
          }
          c->wake.Notify();
        }
        co_return n;
      }
      if (!s->err.IsNil()) co_return Unexpected(s->err);
      if (s->eof) co_return Unexpected(ErrEOF());
      if (s->closed || c->dead) co_return Unexpected(StreamErr(*c, *s));
      co_await s->readSig.Wait(Deadline());
    }
  };
  if (buf.empty()) co_return 0;
  co_return co_await c_->OnStrand(body(c_, s_, buf));
}

Task<Result<void>> ClientStream::Write(std::span<const std::byte> data) {
  std::span<const std::byte> noHead;
  co_return co_await Write(noHead, data);
}

// Sends `head` and then `data` as one stretch of body, without joining them in memory. It waits
// for nghttp2 to copy the bytes, which may happen before they reach the network; until it returns
// both spans must stay valid. The state has room for one pair of spans, so writes must not
// overlap.
Task<Result<void>> ClientStream::Write(std::span<const std::byte> head,
                                       std::span<const std::byte> data) {
  auto body = [](std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s,
                 std::span<const std::byte> head,
                 std::span<const std::byte> data) -> Task<Result<void>> {
    if (s->endRequested) co_return Unexpected(ErrClosedPipe());
    if (s->closed || c->dead) co_return Unexpected(StreamErr(*c, *s));
    s->outHead = head;
    s->out = data;
    if (s->deferred) {
      s->deferred = false;
      nghttp2_session_resume_data(c->session, s->id);
    }
    c->wake.Notify();
    auto pending = [&] { return !s->outHead.empty() || !s->out.empty(); };
    while (pending() && !s->closed && !c->dead && s->err.IsNil())
      co_await s->writeSig.Wait(Deadline());
    if (pending()) {
      s->outHead = {};
      s->out = {};
      co_return Unexpected(StreamErr(*c, *s));
    }
    co_return Result<void>{};
  };
  if (head.empty() && data.empty()) co_return Result<void>{};
  co_return co_await c_->OnStrand(body(c_, s_, head, data));
}

Task<Result<void>> ClientStream::CloseWrite() {
  auto body = [](std::shared_ptr<ConnState> c,
                 std::shared_ptr<StreamState> s) -> Task<Result<void>> {
    if (s->endRequested) co_return Result<void>{};
    // ReadBody looks at this after both spans are empty, so bytes already queued go out before the
    // end. A second call returns above.
    s->endRequested = true;
    if (s->closed || c->dead) co_return Result<void>{};
    if (s->deferred) {
      s->deferred = false;
      nghttp2_session_resume_data(c->session, s->id);
    }
    c->wake.Notify();
    co_return Result<void>{};
  };
  co_return co_await c_->OnStrand(body(c_, s_));
}

}  // namespace veyra::net::http2

namespace veyra::net::http2 {

using constant::Addr;
using constant::Deadline;
using constant::Executor;
using constant::StreamPtr;
using constant::Task;

namespace {

// Presents one ClientStream as a Stream, with addresses and executor handed in by its creator.
// Closing or destroying it cancels the HTTP/2 stream, whereas CloseWrite ends just the sending
// half.
class StreamConn final : public constant::Stream {
 public:
  StreamConn(std::shared_ptr<ClientStream> s, Addr local, Addr remote, Executor ex)
      : s_(std::move(s)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        ex_(std::move(ex)) {}
  ~StreamConn() override { s_->Cancel(); }
  Executor GetExecutor() override { return ex_; }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override { return s_->Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    auto w = co_await s_->Write(data);
    if (!w) co_return Unexpected(w.error());
    co_return data.size();
  }
  Result<void> CloseWrite() override {
    // CloseWrite is synchronous here and the work is not, so a spawned task does it, with its own
    // reference to the stream. Its outcome is dropped, and the caller gets success at once.
    runtime::Spawn(
        ex_,
        [](std::shared_ptr<ClientStream> s) -> Task<void> { (void)co_await s->CloseWrite(); }(s_),
        "http2 close write");
    return {};
  }
  void Close() override { s_->Cancel(); }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  // Without effect: ClientStream::Read and Write wait with no deadline.
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}

 private:
  std::shared_ptr<ClientStream> s_;
  Addr local_, remote_;
  Executor ex_;
};

}  // namespace

StreamPtr NewStreamConn(std::shared_ptr<ClientStream> s, Addr local, Addr remote, Executor ex) {
  return std::make_unique<StreamConn>(std::move(s), std::move(local), std::move(remote),
                                      std::move(ex));
}

}  // namespace veyra::net::http2

namespace veyra::net::http2 {

// Method, path and the other pseudo-headers have members of their own and are not found here.
std::string ServerRequest::Get(std::string_view name) const {
  for (const auto& h : Headers)
    if (h.Name == name) return h.Value;
  return {};
}

// `c` and `s` are copied into the first members and then moved into `body_`, which relies on
// `body_` being declared after them; members are initialised in declaration order.
ServerStream::ServerStream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s,
                           ServerRequest r)
    : c_(c), s_(s), req_(std::move(r)), body_(std::move(c), std::move(s)) {}

ServerStream::~ServerStream() = default;

// The first call decides; later ones do nothing and report success, even with another status. The
// body stays open, served by ReadBody from the same StreamState, until Finish ends it.
Task<Result<void>> ServerStream::Respond(int status, std::vector<HeaderField> headers) {
  if (responded_) co_return Result<void>{};
  responded_ = true;
  auto body = [](std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s, int status,
                 std::vector<HeaderField> headers) -> Task<Result<void>> {
    if (s->closed || c->dead) co_return Unexpected(StreamErr(*c, *s));
    std::string st = std::to_string(status), name = ":status";
    std::vector<nghttp2_nv> nva;
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(st.data()), name.size(), st.size(),
                   NGHTTP2_NV_FLAG_NONE});
    for (auto& h : headers)
      nva.push_back({reinterpret_cast<std::uint8_t*>(h.Name.data()),
                     reinterpret_cast<std::uint8_t*>(h.Value.data()), h.Name.size(), h.Value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider dp;
    dp.source.ptr = s.get();
    dp.read_callback = ReadBody;
    int rv = nghttp2_submit_response(c->session, s->id, nva.data(), nva.size(), &dp);
    if (rv != 0) co_return Unexpected(Errorf("http2: %s", nghttp2_strerror(rv)));
    c->wake.Notify();
    co_return Result<void>{};
  };
  co_return co_await c_->OnStrand(body(c_, s_, status, std::move(headers)));
}

Task<Result<void>> ServerStream::Finish(std::vector<HeaderField> trailers) {
  if (!responded_) {
    if (auto r = co_await Respond(200, {}); !r) co_return r;
  }
  auto body = [](std::shared_ptr<StreamState> s, std::vector<HeaderField> t) -> Task<void> {
    // Stored before CloseWrite sets `endRequested`, because ReadBody takes the trailers at the
    // moment it ends the body.
    s->trailers = std::move(t);
    co_return;
  };
  co_await c_->OnStrand(body(s_, std::move(trailers)));
  body_.Detach();
  co_return co_await body_.CloseWrite();
}

namespace {

Task<void> RunHandler(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s) {
  ServerRequest r = s->req;
  r.Local = c->conn->LocalAddr();
  r.Remote = c->conn->RemoteAddr();
  auto st = std::make_shared<ServerStream>(c, s, std::move(r));
  co_await c->handler(st);
  // A handler that did not end its response ends it here.
  (void)co_await st->Finish();
}

}  // namespace

void StartHandler(ConnState* c, std::int32_t id) {
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return;
  // The callback has a plain pointer, and the handler may outlast the connection's loops, so it
  // gets owning references to both states.
  runtime::Spawn(c->ex, RunHandler(c->shared_from_this(), it->second), "http2 handler");
}

// Serves one connection and returns when its read loop ends. If the session cannot be created, it
// closes the stream and returns without an error report.
Task<void> ServeConn(StreamPtr conn, Handler h, std::chrono::steady_clock::duration idle,
                     Settings st) {
  auto c = std::make_shared<ConnState>(std::move(conn));
  c->server = true;
  c->handler = std::move(h);
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&c->session, cb, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    c->conn->Close();
    co_return;
  }
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, st.StreamWindow},
  };
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(st.ConnectionWindow));
  auto body = [](std::shared_ptr<ConnState> c,
                 std::chrono::steady_clock::duration idle) -> Task<void> {
    runtime::Spawn(c->ex, WriteLoop(c), "http2 server writer");
    // Awaited, unlike the writer, so ServeConn lasts as long as the connection: a failed write
    // closes the stream through Fail, which makes this read return.
    co_await ReadLoop(c, idle);
    c->handler = nullptr;  // handlers hold the state; the state holds no handler after the end
  };
  co_await c->OnStrand(body(c, idle));
}

}  // namespace veyra::net::http2
