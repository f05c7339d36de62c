/*
 * Runs one nghttp3 connection over a QUIC session, for the client or the server side. Incoming
 * bytes go from ReadLoop through Feed into nghttp3, whose callbacks fill the StreamState that Read
 * and WaitHead wait on. Outgoing body bytes go from Write into chunks, from where ReadBody lends
 * them to nghttp3; WriterLoop passes them to the QUIC stream, and a Flush task takes what did not
 * fit at once. The tasks share the maps of ConnState without a lock, so they must stay on its
 * executor. Create comes before Bind, and Bind starts the tasks. A stream normally leaves the maps
 * once both its directions are done, and a cancel or a connection failure removes it earlier.
 */
#include "engine/common/net/http3/conn.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "engine/common/quic/errors.h"
#include "engine/common/runtime/runtime.h"

namespace veyra::net::http3 {

namespace {

// Bytes nghttp3 may queue for one QUIC stream before that stream counts as blocked.
constexpr std::size_t kOutLimit = 256 * 1024;
// Received body bytes held for a reader before the stream stops reading from QUIC.
constexpr std::size_t kInLimit = 256 * 1024;

ConnState* Of(void* user) { return static_cast<ConnState*>(user); }

// The view borrows the buffer's memory, so callers copy what they keep before the callback
// returns.
std::string_view View(nghttp3_rcbuf* b) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// Drops the body chunks nghttp3 has finished with. `n` need not match chunk borders: with chunks
// of 100 and 50 bytes, n = 120 drops the first and leaves frontAcked at 20. `handed` is an index
// into `chunks`, so it moves down with each chunk dropped.
int OnAcked(nghttp3_conn*, std::int64_t id, std::uint64_t n, void* user, void*) {
  StreamState* s = Of(user)->Find(id);
  if (!s) return 0;
  while (n > 0 && !s->chunks.empty()) {
    const std::size_t take = std::min<std::uint64_t>(n, s->chunks.front().size() - s->frontAcked);
    s->frontAcked += take;
    n -= take;
    if (s->frontAcked == s->chunks.front().size()) {
      s->chunks.pop_front();
      s->frontAcked = 0;
      if (s->handed > 0) --s->handed;
    }
  }
  if (s->chunks.empty()) s->writeSig.Notify();
  return 0;
}

// A close that comes before the peer's end of stream, with a code other than no error, is passed
// on as a failure. RemoveStream uses it only if the stream has no earlier error.
int OnStreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  ConnState* c = Of(user);
  StreamState* s = c->Find(id);
  if (!s) return 0;
  Error e;
  if (!s->eof && code != static_cast<std::uint64_t>(Code::kNoError)) e = StreamError(code, true);
  c->RemoveStream(id, e);
  return 0;
}

int OnRecvData(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len,
               void* user, void*) {
  StreamState* s = Of(user)->Find(id);
  if (!s) return 0;
  // The part already read is dropped once it is at least as long as the rest, so an erase never
  // moves more bytes than were read. With 1000 bytes held, nothing moves at inOff 400, and at 500
  // the remaining 500 move to the front.
  if (s->inOff > 0 && s->inOff >= s->in.size() - s->inOff) {
    s->in.erase(s->in.begin(), s->in.begin() + static_cast<std::ptrdiff_t>(s->inOff));
    s->inOff = 0;
  }
  s->in.insert(s->in.end(), data, data + len);
  s->readSig.Notify();
  return 0;
}

int OnBeginHeaders(nghttp3_conn*, std::int64_t id, void* user, void*) {
  ConnState* c = Of(user);
  StreamState* s = c->Find(id);
  if (s && !c->server) s->resp = {};
  return 0;
}

int OnHeader(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
             nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
  ConnState* c = Of(user);
  StreamState* s = c->Find(id);
  if (!s || s->headDone) return 0;
  const std::string_view n = View(name), v = View(value);
  // HTTP/3 counts 32 bytes of overhead for each field: ":status" with "200" counts as 7 + 3 + 32 =
  // 42.
  s->headBytes += n.size() + v.size() + 32;
  if (s->headBytes > c->settings.MaxFieldSectionSize) {
    // Too large a section ends this request only, once nghttp3 has returned: a stream is not
    // closed inside its own callback.
    if (!s->closed && s->err.IsNil()) {
      // Setting the error now keeps later fields of the same section from posting a second cancel,
      // and it is the error the caller sees, since Cancel keeps one that is already set.
      s->err = StreamError(static_cast<std::uint64_t>(Code::kExcessiveLoad), false);
      asio::post(c->ex, [c = c->shared_from_this(), st = c->streams[id]] {
        c->Cancel(st, static_cast<std::uint64_t>(Code::kExcessiveLoad));
      });
    }
    return 0;
  }
  if (c->server) {
    auto& r = s->req;
    if (n == ":method")
      r.Method = v;
    else if (n == ":scheme")
      r.Scheme = v;
    else if (n == ":authority")
      r.Authority = v;
    else if (n == ":path")
      r.Path = v;
    else
      r.Headers.push_back({std::string(n), std::string(v)});
  } else if (n == ":status") {
    int st = 0;
    // Builds the number digit by digit: "204" goes through 2 and 20 to 204.
    for (char ch : v) st = st * 10 + (ch - '0');
    s->resp.Status = st;
  } else {
    s->resp.Headers.push_back({std::string(n), std::string(v)});
  }
  return 0;
}

int OnEndHeaders(nghttp3_conn*, std::int64_t id, int, void* user, void*) {
  ConnState* c = Of(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end() || it->second->headDone) return 0;
  StreamState& s = *it->second;
  if (c->server) {
    s.headDone = true;
    c->requests.push_back(it->second);
    c->acceptSig.Notify();
    return 0;
  }
  // A 103, for example, is cleared and headDone stays false, so WaitHead goes on waiting. The size
  // count starts again, which gives the final head the full limit.
  if (s.resp.Status >= 100 && s.resp.Status < 200) {
    s.resp = {};  // informational; the final head follows
    s.headBytes = 0;
    return 0;
  }
  s.headDone = true;
  s.headSig.Notify();
  return 0;
}

// Both signals are needed: a reader must see the end of the body, and WaitHead must not go on
// waiting on a stream that ended without a head.
int OnEndStream(nghttp3_conn*, std::int64_t id, void* user, void*) {
  StreamState* s = Of(user)->Find(id);
  if (!s) return 0;
  s->eof = true;
  s->readSig.Notify();
  s->headSig.Notify();
  return 0;
}

int OnStopSending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  Of(user)->StopReading(id, code);
  return 0;
}

int OnResetStream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  Of(user)->ResetWriting(id, code);
  return 0;
}

// Stops new requests and, on a client, fails those the server will not process. With open streams
// 0, 4, 8 and 12 and a GOAWAY ID of 8, streams 8 and 12 are rejected while 0 and 4 run on. On a
// server the ID is a push ID, so it is not compared with request streams.
int OnShutdown(nghttp3_conn*, std::int64_t id, void* user) {
  ConnState* c = Of(user);
  c->goaway = true;
  c->goawayId = id;
  c->goawaySig.Notify();
  if (c->server) return 0;
  // Requests at or above the GOAWAY's ID were not processed and may go elsewhere.
  std::vector<std::int64_t> rejected;
  for (auto& [sid, s] : c->streams)
    if (sid >= id) rejected.push_back(sid);
  for (std::int64_t sid : rejected) {
    auto s = c->streams[sid];
    // Set before the posted Cancel runs, which would otherwise record its own cancellation error.
    s->err = StreamError(static_cast<std::uint64_t>(Code::kRequestRejected), true);
    s->WakeAll();
    // Closed once nghttp3 has returned.
    asio::post(c->ex, [c = c->shared_from_this(), s] {
      c->Cancel(s, static_cast<std::uint64_t>(Code::kRequestCancelled));
    });
  }
  c->doneSig.Notify();
  return 0;
}

// Lends chunks to nghttp3 without copying, so a chunk's bytes must stay where they are until
// OnAcked drops it. `handed` marks the first chunk not yet lent, which keeps a chunk from being
// given out twice.
nghttp3_ssize ReadBody(nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, std::size_t veccnt,
                       std::uint32_t* flags, void* user, void*) {
  StreamState* s = Of(user)->Find(id);
  if (!s) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  std::size_t n = 0;
  while (n < veccnt && s->handed < s->chunks.size()) {
    vec[n].base = s->chunks[s->handed].data();
    vec[n].len = s->chunks[s->handed].size();
    ++n;
    ++s->handed;
  }
  // The end can go out with the last chunks or, when CloseWrite comes later, with no bytes at all.
  // With neither bytes nor an end, nghttp3 stops asking until Write or CloseWrite sees `deferred`
  // and resumes the stream.
  if (s->handed == s->chunks.size() && s->endBody) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
  } else if (n == 0) {
    s->deferred = true;
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(n);
}

Task<void> WriterLoop(std::shared_ptr<ConnState> c);
Task<void> AcceptLoop(std::shared_ptr<ConnState> c, bool bidi);
Task<void> IdleLoop(std::shared_ptr<ConnState> c);

// The end of a flush that handed over the FIN.
void FlushDone(ConnState& c, std::int64_t id) {
  // Control and QPACK streams have no StreamState and are skipped here. MaybeClose may remove the
  // stream, so `s` is not used after it.
  if (StreamState* s = c.Find(id); s && !s->writeDone) {
    s->writeDone = true;
    s->writeSig.Notify();
    c.MaybeClose(*s);
  }
}

// What the QUIC stream takes at once of `o`, without a flush task (most streams carry a few
// hundred bytes, which fit): true when nothing is left for a task, including after an error.
bool FlushNow(ConnState& c, std::int64_t id, Outgoing& o) {
  auto it = c.qs.find(id);
  if (it == c.qs.end()) return true;
  const bool fin = o.fin && !o.finSent;
  auto n = it->second->WriteNow(std::as_bytes(std::span(o.buf)), fin);
  if (!n) {
    c.OnWriteError(id, n.error());
    return true;
  }
  // If 600 of 1000 bytes were taken, 400 stay at the front of the buffer. finSent stays false, so
  // the flush task sends the FIN after them.
  if (*n < o.buf.size()) {
    o.buf.erase(o.buf.begin(), o.buf.begin() + static_cast<std::ptrdiff_t>(*n));
    return false;
  }
  o.buf.clear();
  if (fin) {
    o.finSent = true;
    FlushDone(c, id);
  }
  return true;
}

// What the QUIC stream takes at once of nghttp3's `vec` for a stream with nothing queued:
// true when nothing is left (all taken, or the QUIC stream failed: `err`), else `taken` tells
// how many bytes went. The caller ends the stream's sending once nghttp3 knows of the bytes.
bool DirectWrite(ConnState& c, std::int64_t id, std::span<const nghttp3_vec> vec, bool fin,
                 std::size_t& taken, Error& err) {
  auto it = c.qs.find(id);
  if (it == c.qs.end()) return true;
  quic::StreamConn& q = *it->second;
  // The second condition gives one round with an empty part when nghttp3 has only a FIN to send.
  // The FIN goes with the last part, so it cannot pass bytes that were not taken.
  for (std::size_t i = 0; i < vec.size() || (i == 0 && fin); ++i) {
    const bool last = i + 1 >= vec.size();
    const std::span<const std::uint8_t> part =
        i < vec.size() ? std::span<const std::uint8_t>(vec[i].base, vec[i].len)
                       : std::span<const std::uint8_t>();
    auto r = q.WriteNow(std::as_bytes(part), fin && last);
    if (!r) {
      err = r.error();
      return true;
    }
    taken += *r;
    if (*r < part.size()) return false;
    if (last) break;
  }
  return true;
}

// Writes out a stream's queued bytes, waiting for the QUIC stream as needed. `flushing` allows one
// such task per stream, which keeps the bytes in order; WriterLoop may append to `buf` while this
// task waits, and the loop picks that up.
Task<void> Flush(std::shared_ptr<ConnState> c, std::int64_t id, std::shared_ptr<Outgoing> o) {
  auto it = c->qs.find(id);
  if (it == c->qs.end()) {
    o->flushing = false;
    co_return;
  }
  const auto q = it->second;
  while (!c->dead && (!o->buf.empty() || (o->fin && !o->finSent))) {
    Bytes chunk;
    // Swapping leaves `buf` free for WriterLoop to append to, while `chunk` stays unchanged for
    // the whole write.
    chunk.swap(o->buf);
    const bool fin = o->fin && !o->finSent;
    if (fin) o->finSent = true;
    // The queue is empty again, so nghttp3 may offer this stream's data once more. Without the
    // unblock, a stream that reached kOutLimit would stay stopped.
    if (o->blocked) {
      o->blocked = false;
      if (nghttp3_conn_unblock_stream(c->h3, id) == 0) c->Wake();
    }
    Result<void> r;
    if (!chunk.empty()) {
      auto w = co_await q->Write(std::as_bytes(std::span(chunk)));
      if (!w) r = Unexpected(w.error());
    }
    if (r && fin) r = q->CloseWrite();
    if (!r) {
      o->flushing = false;
      if (!c->dead) c->OnWriteError(id, r.error());
      co_return;
    }
  }
  o->flushing = false;
  if (c->dead || !o->finSent) co_return;
  FlushDone(*c, id);
}

// Takes data from nghttp3 and brings it to the QUIC streams. It does not wait for a slow stream
// itself: a Flush task does, so one blocked stream does not hold up the others.
Task<void> WriterLoop(std::shared_ptr<ConnState> c) {
  std::array<nghttp3_vec, 16> vec;
  while (!c->dead) {
    std::int64_t id = -1;
    int fin = 0;
    const nghttp3_ssize n = nghttp3_conn_writev_stream(c->h3, &id, &fin, vec.data(), vec.size());
    if (n < 0) {
      c->FailH3(n);
      co_return;
    }
    // nghttp3 has nothing to send now. Code that gives it new work must call Wake, or that work
    // stays unsent.
    if (id < 0) {
      co_await c->wake.Wait({});
      continue;
    }
    std::size_t total = 0;
    for (nghttp3_ssize i = 0; i < n; ++i) total += vec[i].len;
    auto slot = c->out.find(id);
    Outgoing* idle = slot == c->out.end() ? nullptr : slot->second.get();
    // Writing directly is allowed only with no flush running, no bytes queued and no FIN recorded;
    // otherwise new bytes would overtake the queued ones.
    if (idle && (idle->flushing || !idle->buf.empty() || idle->fin)) idle = nullptr;
    // Nothing queued for the stream: the QUIC stream takes what fits straight from nghttp3's
    // buffers, and only the rest is copied.
    std::size_t taken = 0;
    bool done = false;  // nothing left for a flush
    Error err;
    if (slot == c->out.end() || idle) {
      done = DirectWrite(*c, id, std::span(vec.data(), static_cast<std::size_t>(n)), fin != 0,
                         taken, err);
      // Recorded in the existing entry too, so that it no longer counts as idle and its FIN is not
      // sent twice.
      if (done && fin && idle && err.IsNil()) idle->fin = idle->finSent = true;
    }
    // What the QUIC stream did not take is copied before nghttp3 hears it was sent and
    // acknowledged (to it, at once): acknowledging releases the buffers `vec` points into.
    std::shared_ptr<Outgoing> o;
    if (!done) {
      auto& ref = c->out[id];
      if (!ref) ref = std::make_shared<Outgoing>();
      o = ref;
      // Steps over what the QUIC stream already took. With parts of 100 and 50 bytes and taken =
      // 120, the first part is passed over, and copying starts at byte 20 of the second, which
      // leaves 30 bytes.
      std::size_t skip = taken;
      for (nghttp3_ssize i = 0; i < n; ++i) {
        const std::size_t from = std::min(skip, vec[i].len);
        skip -= from;
        o->buf.insert(o->buf.end(), vec[i].base + from, vec[i].base + vec[i].len);
      }
      if (fin) o->fin = true;
    }
    // Counts the whole offer, including the bytes only copied into `buf`: nghttp3 must not offer
    // them again.
    if (int rv = nghttp3_conn_add_write_offset(c->h3, id, total); rv != 0) {
      c->FailH3(rv);
      co_return;
    }
    // This leads to OnAcked, which drops the chunks and wakes Write. A finished Write therefore
    // means the bytes were taken or copied here, not that the peer has them.
    if (int rv = nghttp3_conn_add_ack_offset(c->h3, id, total); rv != 0) {
      c->FailH3(rv);
      co_return;
    }
    if (done) {
      // Reported only after both offsets are recorded, because it may close the stream in nghttp3.
      if (!err.IsNil())
        c->OnWriteError(id, err);
      else if (fin && c->qs.count(id))
        FlushDone(*c, id);
      continue;
    }
    // A running flush task takes the new bytes itself. Otherwise the QUIC stream is tried first,
    // and a task is started only for what remains.
    if (!o->flushing && FlushNow(*c, id, *o)) continue;
    // Stops nghttp3 from offering more of this stream while the queue is full. The last offer is
    // still appended whole, so the queue can pass the limit by that much.
    if (o->buf.size() >= kOutLimit && !o->blocked) {
      o->blocked = true;
      nghttp3_conn_block_stream(c->h3, id);
    }
    if (!o->flushing) {
      o->flushing = true;
      runtime::Spawn(c->ex, Flush(c, id, o), "http3 flush");
    }
  }
}

Task<void> ReadLoop(std::shared_ptr<ConnState> c, std::int64_t id,
                    std::shared_ptr<quic::StreamConn> q) {
  // Most streams carry a small message: the first buffer is small enough for the allocator's
  // per-thread cache, and one read that fills it switches to the large one.
  constexpr std::size_t kFirstReadSize = 1024, kReadSize = 16 * 1024;
  std::size_t size = kFirstReadSize;
  auto buf = std::make_unique_for_overwrite<std::byte[]>(size);
  for (;;) {
    if (c->dead) co_return;
    // Streams without a StreamState, such as control and QPACK streams, are read without this
    // limit.
    if (auto it = c->streams.find(id); it != c->streams.end()) {
      auto s = it->second;
      // While a slow reader leaves kInLimit bytes unread, nothing is taken from QUIC, so the
      // stream's flow control can hold the peer back. The test comes before the read, so the held
      // bytes can pass the limit by up to one buffer.
      while (!c->dead && !s->closed && s->in.size() - s->inOff >= kInLimit)
        co_await s->roomSig.Wait({});
      if (s->closed) co_return;
    }
    auto n = co_await q->Read(std::span(buf.get(), size));
    if (c->dead) co_return;
    if (!n) {
      // The end of the stream goes to nghttp3 as an empty read with the fin flag. ErrNetClosing
      // ends the task quietly, and other errors are sorted by OnReadError into a stream reset or a
      // connection failure.
      if (n.error().Is(ErrEOF()))
        (void)c->Feed(id, {}, true);
      else if (!n.error().Is(ErrNetClosing()))
        c->OnReadError(id, n.error());
      co_return;
    }
    if (!c->Feed(id, {reinterpret_cast<const std::uint8_t*>(buf.get()), *n}, false)) co_return;
    // A read of 300 bytes keeps the small buffer, while one of exactly 1024 suggests more is
    // waiting and moves to 16 KiB for the rest of the stream.
    if (*n == size && size < kReadSize) {
      size = kReadSize;
      buf = std::make_unique_for_overwrite<std::byte[]>(size);
    }
  }
}

Task<void> AcceptLoop(std::shared_ptr<ConnState> c, bool bidi) {
  for (;;) {
    Result<quic::StreamConnPtr> st = Unexpected(ErrNetClosing());
    if (bidi)
      st = co_await c->session->AcceptStream();
    else
      st = co_await c->session->AcceptUniStream();
    if (c->dead) co_return;
    // A failed accept is taken as the end of the whole connection, so either of the two accept
    // loops can bring it down.
    if (!st) {
      c->Fail(st.error());
      co_return;
    }
    const auto id = static_cast<std::int64_t>((*st)->StreamID());
    // In this mode the streams are queued unread for whoever waits on rawSig, and nghttp3 never
    // learns of them.
    if (bidi && c->server && c->rawBidi) {
      c->raw.push_back(std::move(*st));
      c->rawSig.Notify();
      continue;
    }
    c->qs[id] = std::shared_ptr<quic::StreamConn>(std::move(*st));
    if (bidi && c->server) c->AddStream(id);
    // A server's bidi stream at a client is nghttp3's to refuse.
    c->StartReader(id);
  }
}

Task<void> IdleLoop(std::shared_ptr<ConnState> c) {
  while (!c->dead) {
    auto [ec] = co_await c->idle.async_wait(asio::as_tuple(asio::use_awaitable));
    if (c->dead) co_return;
    // Changing the expiry cancels a pending wait, so an error here usually means the timer was
    // re-armed and the loop waits again. The clock is compared as well because a wait may have
    // completed just before the expiry was moved.
    if (!ec && c->streams.empty() && std::chrono::steady_clock::now() >= c->idle.expiry()) {
      c->CloseWith(static_cast<std::uint64_t>(Code::kNoError), "idle");
      co_return;
    }
  }
}

}  // namespace

const nghttp3_data_reader kBodyReader = {ReadBody};

// The entries point into the caller's strings, which must stay valid until the nghttp3 call that
// takes them returns.
std::vector<nghttp3_nv> MakeNv(
    const std::vector<std::pair<std::string_view, std::string_view>>& f) {
  std::vector<nghttp3_nv> nv;
  nv.reserve(f.size());
  for (const auto& [n, v] : f)
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                  NGHTTP3_NV_FLAG_NONE});
  return nv;
}

ConnState::ConnState(std::shared_ptr<quic::Session> s, Executor e, Settings st, bool srv)
    : session(std::move(s)),
      ex(std::move(e)),
      settings(st),
      server(srv),
      wake(ex),
      acceptSig(ex),
      rawSig(ex),
      doneSig(ex),
      closedSig(ex),
      goawaySig(ex),
      idle(ex) {}

ConnState::~ConnState() {
  if (h3) nghttp3_conn_del(h3);
}

// Opens our three one-way streams in the order Bind expects: control, QPACK encoder, QPACK
// decoder. Create runs first, so a failure there costs no stream.
Task<Result<void>> ConnState::Init() {
  if (auto r = Create(); !r) co_return r;
  std::uint64_t ids[3];
  for (auto& id : ids) {
    auto r = co_await session->OpenUniStream();
    if (!r) co_return Unexpected(r.error());
    id = (*r)->StreamID();
    qs[static_cast<std::int64_t>(id)] = std::shared_ptr<quic::StreamConn>(std::move(*r));
  }
  co_return Bind(ids[0], ids[1], ids[2]);
}

// nghttp3 keeps `this` for its callbacks; the destructor deletes the nghttp3 connection, so the
// pointer does not outlive the object.
Result<void> ConnState::Create() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = OnAcked;
  cb.stream_close = OnStreamClose;
  cb.recv_data = OnRecvData;
  cb.begin_headers = OnBeginHeaders;
  cb.recv_header = OnHeader;
  cb.end_headers = OnEndHeaders;
  cb.stop_sending = OnStopSending;
  cb.end_stream = OnEndStream;
  cb.reset_stream = OnResetStream;
  cb.shutdown = OnShutdown;
  nghttp3_settings st;
  nghttp3_settings_default(&st);
  st.max_field_section_size = settings.MaxFieldSectionSize;
  st.qpack_max_dtable_capacity = 0;
  st.qpack_encoder_max_dtable_capacity = 0;
  st.qpack_blocked_streams = 0;
  const int rv = server ? nghttp3_conn_server_new(&h3, &cb, &st, nullptr, this)
                        : nghttp3_conn_client_new(&h3, &cb, &st, nullptr, this);
  if (rv != 0) return Unexpected(Error::New(fmt::format("http3: {}", nghttp3_strerror(rv))));
  return {};
}

Result<void> ConnState::Bind(std::uint64_t control, std::uint64_t qenc, std::uint64_t qdec) {
  if (nghttp3_conn_bind_control_stream(h3, static_cast<std::int64_t>(control)) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3, static_cast<std::int64_t>(qenc),
                                      static_cast<std::int64_t>(qdec)) != 0)
    return Unexpected(Error::New("http3: cannot bind the control and QPACK streams"));
  // Shutdown waits for the data of these streams to be acknowledged, as the GOAWAY itself travels
  // on the control stream.
  drain = {static_cast<std::int64_t>(control), static_cast<std::int64_t>(qenc),
           static_cast<std::int64_t>(qdec)};
  // Without a session only the nghttp3 side is set up, and no task is started.
  if (!session) return {};
  // The tasks hold the state through this pointer, so it lives at least until they have ended. The
  // object must already be owned by a shared_ptr.
  auto self = shared_from_this();
  runtime::Spawn(ex, WriterLoop(self), "http3 writer");
  runtime::Spawn(ex, AcceptLoop(self, true), "http3 accept");
  runtime::Spawn(ex, AcceptLoop(self, false), "http3 accept uni");
  if (!server && settings.IdleTimeout.count() > 0) {
    idle.expires_after(settings.IdleTimeout);
    runtime::Spawn(ex, IdleLoop(self), "http3 idle");
  }
  return {};
}

// Gives received bytes to nghttp3, which runs the callbacks before this returns. False means the
// connection has ended and the caller must stop reading.
bool ConnState::Feed(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  const nghttp3_ssize rv = nghttp3_conn_read_stream(h3, id, data.data(), data.size(), fin ? 1 : 0);
  if (rv < 0) {
    FailH3(rv);
    return false;
  }
  Wake();
  if (fin) {
    // Looked up only after nghttp3 has read the bytes, because its callbacks may have removed the
    // stream.
    if (StreamState* s = Find(id)) {
      s->readDone = true;
      MaybeClose(*s);
    }
  }
  return !dead;
}

// Acts on the QUIC stream only; readDone and the state in nghttp3 are left to the caller.
void ConnState::StopReading(std::int64_t id, std::uint64_t code) {
  if (auto it = qs.find(id); it != qs.end()) it->second->CancelRead(code);
}

void ConnState::ResetWriting(std::int64_t id, std::uint64_t code) {
  if (auto it = qs.find(id); it != qs.end()) it->second->CancelWrite(code);
}

StreamState* ConnState::Find(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second.get();
}

std::shared_ptr<StreamState> ConnState::AddStream(std::int64_t id) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  streams[id] = s;
  // Re-arming wakes the idle task: only the first open request does.
  if (!server && settings.IdleTimeout.count() > 0 &&
      idle.expiry() != asio::steady_timer::time_point::max())
    idle.expires_at(asio::steady_timer::time_point::max());
  return s;
}

// Takes a stream out of the maps and wakes everyone waiting on it. A second call finds nothing and
// returns, so callers may repeat what the close callback has already done.
void ConnState::RemoveStream(std::int64_t id, Error e) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  // Keeps the state alive past the erase, which may drop the last other reference.
  auto s = it->second;
  streams.erase(it);
  out.erase(id);
  if (auto q = qs.find(id); q != qs.end()) {
    // The FIN was sent or the stream reset; pending calls of the tasks end.
    if (!s->readDone || !s->writeDone) q->second->Close();
    qs.erase(q);
  }
  // After a GOAWAY, Shutdown also waits until the data of the streams ending from now on is
  // acknowledged.
  if (goaway) drain.push_back(id);
  s->closed = true;
  // Pairs with the acquire load in Stream::Cancel, which reads the flag from outside the strand.
  s->ended.store(true, std::memory_order_release);
  if (s->err.IsNil()) s->err = e;
  s->WakeAll();
  doneSig.Notify();
  TouchIdle();
}

void ConnState::TouchIdle() {
  if (!dead && !server && settings.IdleTimeout.count() > 0 && streams.empty())
    idle.expires_after(settings.IdleTimeout);
}

void ConnState::StartReader(std::int64_t id) {
  auto it = qs.find(id);
  if (it != qs.end())
    runtime::Spawn(ex, ReadLoop(shared_from_this(), id, it->second), "http3 read");
}

// The single way into the dead state; the first error stays. The flags and `err` are set before
// the signals, so a woken task sees why it was woken. Streams leave the map, but a holder of one
// can still read the bytes it has buffered.
void ConnState::Fail(Error e) {
  if (dead) return;
  dead = true;
  closed = true;
  err = e;
  for (auto& [id, s] : streams) {
    if (s->err.IsNil()) s->err = e;
    s->closed = true;
    s->ended.store(true, std::memory_order_release);
    s->WakeAll();
  }
  streams.clear();
  requests.clear();
  wake.Notify();
  acceptSig.Notify();
  rawSig.Notify();
  doneSig.Notify();
  closedSig.Notify();
  goawaySig.Notify();
  idle.cancel();
}

Task<Result<std::int64_t>> ConnState::WaitGoaway() {
  for (;;) {
    // Tested before `dead`, so a GOAWAY followed at once by the connection's end still yields its
    // ID.
    if (goawayId) co_return *goawayId;
    if (dead) co_return Unexpected(err.IsNil() ? Error::New("http3: connection closed") : err);
    co_await goawaySig.Wait({});
  }
}

void ConnState::CloseWith(std::uint64_t code, std::string reason) {
  if (dead) return;
  if (session) session->Close(code, reason);
  Fail(Error::New(reason.empty() ? std::string("http3: connection closed")
                                 : fmt::format("http3: connection closed: {}", reason)));
}

// Turns an nghttp3 error into the HTTP/3 code sent to the peer, and keeps that code in the error
// the streams get.
void ConnState::FailH3(long rv) {
  const std::uint64_t code = nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv));
  if (dead) return;
  if (session) session->Close(code, nghttp3_strerror(static_cast<int>(rv)));
  Fail(Error::WithPayload(
      fmt::format("http3: {} ({})", CodeName(code), nghttp3_strerror(static_cast<int>(rv))),
      H3Error{code, false}));
}

void ConnState::OnReadError(std::int64_t id, const Error& e) {
  const auto* q = quic::QuicOf(e);
  // Only a stream reset stays with its stream; anything else fails the connection.
  if (!q || q->kind != quic::QuicError::Kind::kStreamReset) {
    Fail(e);
    return;
  }
  // The peer reset its side. For a critical stream nghttp3 answers with a connection error.
  nghttp3_conn_shutdown_stream_read(h3, id);
  StreamState* s = Find(id);
  if (s) {
    s->readDone = true;
    // A reset by the peer ends our sending too, with the same code, so the stream does not wait
    // for the rest of the body.
    if (!s->writeDone) {
      ResetWriting(id, q->code);
      s->writeDone = true;
    }
    if (s->err.IsNil() && !s->eof) s->err = StreamError(q->code, true);
  }
  const int rv = nghttp3_conn_close_stream(h3, id, q->code);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) FailH3(rv);
  // The close callback normally removes the stream; this covers the case where nghttp3 did not
  // know it.
  if (Find(id)) RemoveStream(id, {});
  Wake();
}

void ConnState::OnWriteError(std::int64_t id, const Error& e) {
  const auto* q = quic::QuicOf(e);
  if (!q || q->kind != quic::QuicError::Kind::kStreamReset) {
    Fail(e);
    return;
  }
  StreamState* s = Find(id);
  if (!s) {
    // Our control or QPACK stream was stopped.
    FailH3(NGHTTP3_ERR_H3_CLOSED_CRITICAL_STREAM);
    return;
  }
  nghttp3_conn_shutdown_stream_write(h3, id);
  out.erase(id);
  // Kept apart from `err` so that only writes fail: the peer may refuse the rest of the body and
  // still send its response.
  s->writeErr = StreamError(q->code, true);
  s->writeDone = true;
  s->writeSig.Notify();
  MaybeClose(*s);
}

// Closes a stream once both directions are done, whichever ends last. The ID is copied first
// because closing in nghttp3 may remove the stream and free `s`.
void ConnState::MaybeClose(StreamState& s) {
  if (!s.readDone || !s.writeDone || s.closed) return;
  const std::int64_t id = s.id;
  const int rv = nghttp3_conn_close_stream(h3, id, static_cast<std::uint64_t>(Code::kNoError));
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
    FailH3(rv);
    return;
  }
  RemoveStream(id, {});
}

void ConnState::Cancel(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (dead || s->closed) return;
  // A direction that is already done is left alone, and the code goes out before Close ends the
  // pending calls.
  if (!s->readDone) StopReading(s->id, code);
  if (!s->writeDone) ResetWriting(s->id, code);
  // Pending reads and writes of the tasks end.
  if (auto q = qs.find(s->id); q != qs.end()) q->second->Close();
  s->readDone = s->writeDone = true;
  // A stream whose two bodies both ended is not marked as failed. The error is set before nghttp3
  // closes the stream, so the close callback cannot replace it.
  if (s->err.IsNil() && !(s->eof && s->endBody)) s->err = StreamError(code, false);
  nghttp3_conn_shutdown_stream_read(h3, s->id);
  nghttp3_conn_shutdown_stream_write(h3, s->id);
  const int rv = nghttp3_conn_close_stream(h3, s->id, code);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
    FailH3(rv);
    return;
  }
  RemoveStream(s->id, {});
  Wake();
}

// Runs the task on the connection's executor and resumes the caller on its own. A task does not
// start until it is awaited, so building one on another executor touches no state yet. A caller
// already on `ex` skips the extra spawn.
Task<void> ConnState::OnStrand(Task<void> t) {
  const Executor caller = co_await asio::this_coro::executor;
  if (caller == ex) {
    co_await std::move(t);
    co_return;
  }
  co_await asio::co_spawn(ex, std::move(t), asio::use_awaitable);
}

Task<void> ConnState::Shutdown(constant::Deadline limit) {
  if (dead) co_return;
  if (server) nghttp3_conn_submit_shutdown_notice(h3);
  nghttp3_conn_shutdown(h3);
  // Set before the wait below, so that RemoveStream adds each stream that ends meanwhile to
  // `drain`. Both waits share one limit, and a limit already past leads straight to the close.
  goaway = true;
  Wake();
  while (!dead && !streams.empty() && constant::DeadlineClock::now() < limit)
    co_await doneSig.Wait(limit);
  // The QUIC connection tells nobody when data is acknowledged: look again every few ms.
  while (!dead && !Drained() && constant::DeadlineClock::now() < limit) {
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  CloseWith(static_cast<std::uint64_t>(Code::kNoError), "");
}

// True when the peer has acknowledged all data on the listed streams. Closing earlier could lose
// the end of a response or the GOAWAY.
bool ConnState::Drained() const {
  for (const auto id : drain)
    if (session->Conn().Unacknowledged(static_cast<std::uint64_t>(id)) > 0) return false;
  return true;
}

Task<Result<std::size_t>> ConnState::Read(std::shared_ptr<StreamState> s,
                                          std::span<std::byte> buf) {
  for (;;) {
    // Buffered bytes come before the end and any error, so data that arrived ahead of a reset is
    // still delivered. With 100 bytes held and a buffer of 30, three calls return 30 and the
    // fourth returns 10.
    if (s->inOff < s->in.size()) {
      const std::size_t n = std::min(buf.size(), s->in.size() - s->inOff);
      std::memcpy(buf.data(), s->in.data() + s->inOff, n);
      s->inOff += n;
      if (s->inOff == s->in.size()) {
        s->in.clear();
        s->inOff = 0;
      }
      // Lets ReadLoop go on if it stopped at kInLimit.
      s->roomSig.Notify();
      co_return n;
    }
    if (s->eof) co_return Unexpected(ErrEOF());
    if (!s->err.IsNil()) co_return Unexpected(s->err);
    if (s->closed) co_return Unexpected(err.IsNil() ? ErrNetClosing() : err);
    co_await s->readSig.Wait({});
  }
}

Task<Result<void>> ConnState::Write(std::shared_ptr<StreamState> s,
                                    std::span<const std::byte> data) {
  if (!s->writeErr.IsNil()) co_return Unexpected(s->writeErr);
  if (!s->err.IsNil()) co_return Unexpected(s->err);
  if (s->closed || s->endBody) co_return Unexpected(ErrClosedPipe());
  if (data.empty()) co_return Result<void>{};
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  // Copied because nghttp3 gets pointers into the chunk, which must stay valid even if this call
  // ends early.
  s->chunks.emplace_back(p, p + data.size());
  if (s->deferred) {
    s->deferred = false;
    nghttp3_conn_resume_stream(h3, s->id);
  }
  Wake();
  // Holds the writer until nghttp3 has released the chunks, which limits how much one caller can
  // queue.
  while (!s->chunks.empty()) {
    if (!s->writeErr.IsNil()) co_return Unexpected(s->writeErr);
    if (!s->err.IsNil()) co_return Unexpected(s->err);
    if (s->closed) co_return Unexpected(err.IsNil() ? ErrNetClosing() : err);
    co_await s->writeSig.Wait({});
  }
  co_return Result<void>{};
}

Task<Result<void>> ConnState::CloseWrite(std::shared_ptr<StreamState> s) {
  if (!s->err.IsNil()) co_return Unexpected(s->err);
  if (s->closed) co_return Unexpected(err.IsNil() ? ErrNetClosing() : err);
  // A repeated call succeeds and does nothing. Chunks still queued go out first, as ReadBody
  // reports the end only after the last of them.
  if (s->endBody) co_return Result<void>{};
  s->endBody = true;
  if (s->deferred) {
    s->deferred = false;
    nghttp3_conn_resume_stream(h3, s->id);
  }
  Wake();
  co_return Result<void>{};
}

// Stream

std::string GetField(const std::vector<HeaderField>& fields, std::string_view name) {
  // Names are compared exactly and the first match wins. An empty result means either a missing
  // field or an empty value.
  for (const auto& h : fields)
    if (h.Name == name) return h.Value;
  return {};
}

Stream::Stream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s)
    : c_(std::move(c)), s_(std::move(s)) {}

Stream::~Stream() {
  if (cancelOnDestroy_) Cancel();
}

std::uint64_t Stream::Id() const { return static_cast<std::uint64_t>(s_->id); }

Task<Result<std::size_t>> Stream::Read(std::span<std::byte> buf) {
  // The coroutine keeps the StreamState but only a plain pointer to the connection, so this Stream
  // must live until the call returns; `buf` must as well.
  return c_->OnStrand(c_->Read(s_, buf));
}

Task<Result<void>> Stream::Write(std::span<const std::byte> data) {
  return c_->OnStrand(c_->Write(s_, data));
}

Task<Result<void>> Stream::CloseWrite() { return c_->OnStrand(c_->CloseWrite(s_)); }

void Stream::Cancel(Code code) {
  // An ended stream has nothing left to reset: no trip to the strand.
  if (s_->ended.load(std::memory_order_acquire)) return;
  asio::post(c_->ex, [c = c_, s = s_, code] {
    // With the response ended and our side written, the stream is left to close normally instead
    // of being reset.
    if (!(s->eof && s->writeDone)) c->Cancel(s, static_cast<std::uint64_t>(code));
  });
}

}  // namespace veyra::net::http3
