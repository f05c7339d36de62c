/*
 * Runs many streams over one connection. ReadLoop is the connection's only reader and sorts
 * payloads into per-stream queues, which SmuxStream::Read empties; all writers take turns in
 * WriteFrame. The session, its streams and the loop share one State through shared pointers, and
 * its mutex `mu` guards the tables and flags but is never held across a co_await. Unread bytes are
 * counted over all streams, and at the limit the loop stops reading until some are freed. Once
 * `dead` is set, the session stays ended.
 */
#include "engine/transport/smux/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "engine/common/net/async_mutex.h"
#include "engine/common/net/signal.h"
#include "engine/transport/smux/frame.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::smux {

namespace {

namespace asio = boost::asio;
using constant::Deadline;
using constant::Task;

constexpr std::uint8_t kVersion = 1;

// Shared by the session's table, the backlog and the stream's handle, so it can outlive its entry
// in the table.
struct StreamState {
  StreamState(std::uint32_t id, const constant::Executor& ex) : id(id), readable(ex) {}
  const std::uint32_t id;
  // Guarded by the session's mutex.
  std::deque<std::vector<std::byte>> chunks;
  std::size_t front = 0;  // bytes of chunks.front() already read
  // Ends reading only after the queued chunks have been used up.
  bool finReceived = false;
  // Set when the FIN is decided on, before it is written; from then on Write refuses.
  bool finSent = false;
  bool closed = false;
  Deadline readDeadline{};
  Deadline writeDeadline{};
  net::Signal readable;
};

}  // namespace

struct Session::State {
  State(constant::StreamPtr c, Config cfg)
      : conn(std::move(c)),
        cfg(cfg),
        ex(conn->GetExecutor()),
        local(conn->LocalAddr()),
        remote(conn->RemoteAddr()),
        writeLock(ex),
        acceptable(ex),
        room(ex) {
    // The length field has 16 bits, so larger frames cannot be sent. A size of 0 has to be
    // replaced as well: Write would take 0 bytes per round and never finish.
    if (this->cfg.MaxFrameSize == 0 || this->cfg.MaxFrameSize > kMaxFrameLength)
      this->cfg.MaxFrameSize = kMaxFrameLength;
  }

  // Declared before `ex`, `local` and `remote`, whose initializers read from it.
  std::unique_ptr<constant::Stream> conn;
  Config cfg;
  constant::Executor ex;
  constant::Addr local, remote;

  // Held across the connection write, which `mu` must not be; it keeps whole frames from mixing on
  // the wire.
  net::AsyncMutex writeLock;
  std::vector<std::byte> out;  // under writeLock

  mutable std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> backlog;
  bool client = false;
  std::uint32_t nextId = 1;  // the next stream a client session opens
  // Unread bytes over all streams: the sizes of the queued chunks less what was already read from
  // the front ones.
  std::size_t buffered = 0;
  bool dead = false;
  // Set only by ReadLoop, and only for failures other than an orderly end.
  std::optional<Error> err;
  net::Signal acceptable;
  net::Signal room;

  // Marks the session ended and wakes every waiter. Call with `mu` held.
  void EndLocked() {
    if (dead) return;
    dead = true;
    acceptable.Notify();
    room.Notify();
    for (auto& [id, st] : streams) st->readable.Notify();
  }

  void End() {
    {
      std::lock_guard lock(mu);
      EndLocked();
    }
    conn->Close();
  }

  // Frees the bytes a stream held unread; call with `mu` held.
  void DropChunksLocked(StreamState& st) {
    std::size_t n = 0;
    for (auto& c : st.chunks) n += c.size();
    // Read has already released the used part of the front chunk. With chunks of 100 and 50 bytes
    // and 30 read, 120 are still to be freed.
    n -= st.front;
    st.chunks.clear();
    st.front = 0;
    Release(n);
  }

  void Release(std::size_t n) {
    // Call with `mu` held. Only the step from full to below the limit wakes the reader: with a
    // limit of 100, going from 120 to 90 does, going on to 60 does not, as the reader no longer
    // waits.
    const bool wasFull = buffered >= cfg.MaxReceiveBuffer;
    buffered -= n;
    if (wasFull && buffered < cfg.MaxReceiveBuffer) room.Notify();
  }

  // One whole frame under the write lock.
  Task<Result<void>> WriteFrame(Command cmd, std::uint32_t id, std::span<const std::byte> data) {
    if (!co_await writeLock.Lock()) co_return Unexpected(ErrCanceled());
    // Gives the lock back on every way out, including the early returns.
    struct Unlock {
      net::AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{writeLock};
    {
      // Checked after the lock is won, since the session may have ended during the wait.
      std::lock_guard lock(mu);
      if (dead) co_return Unexpected(ErrClosedPipe());
    }
    out.clear();
    AppendFrame(out, kVersion, cmd, id, data);
    if (auto w = co_await conn->Write(out); !w) {
      // Part of the frame may already be on the wire, and the peer could not find the next header
      // behind it, so the whole session ends.
      End();
      co_return Unexpected(w.error());
    }
    co_return Result<void>{};
  }

  // Sends FIN for a stream once, on a task of its own.
  static void SendFin(std::shared_ptr<State> self, std::uint32_t id) {
    // Close and CloseWrite are not coroutines and cannot wait for a write. The lambda takes State
    // as a parameter and captures nothing, because parameters live in the coroutine's frame, while
    // captures would be gone with the temporary lambda.
    asio::co_spawn(
        self->ex,
        [](std::shared_ptr<State> s, std::uint32_t id) -> Task<void> {
          (void)co_await s->WriteFrame(Command::FIN, id, {});
        }(self, id),
        asio::detached);
  }
};

namespace {

class SmuxStream final : public constant::Stream {
 public:
  SmuxStream(std::shared_ptr<Session::State> s, std::shared_ptr<StreamState> st)
      : s_(std::move(s)), st_(std::move(st)) {}
  ~SmuxStream() override { Close(); }

  constant::Executor GetExecutor() override { return s_->ex; }

  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    // The order of the checks decides what a caller sees: queued data comes before the peer's FIN,
    // the session's end and a passed deadline, so nothing that arrived is lost to them. Only a
    // local close goes first.
    for (;;) {
      Deadline dl;
      {
        std::lock_guard lock(s_->mu);
        if (st_->closed) co_return Unexpected(ErrNetClosing());
        if (!st_->chunks.empty()) {
          std::size_t n = 0;
          // Fills the buffer across chunks. Chunks of 3 and 5 bytes and a 6-byte buffer give 3 and
          // 3, and `front` stays at 3 in the second chunk.
          while (n < buf.size() && !st_->chunks.empty()) {
            auto& c = st_->chunks.front();
            const std::size_t k = std::min(buf.size() - n, c.size() - st_->front);
            std::copy_n(c.begin() + static_cast<std::ptrdiff_t>(st_->front), k, buf.begin() + n);
            n += k;
            st_->front += k;
            if (st_->front == c.size()) {
              st_->chunks.pop_front();
              st_->front = 0;
            }
          }
          s_->Release(n);
          co_return n;
        }
        if (st_->finReceived) co_return Unexpected(ErrEOF());
        if (s_->dead) co_return Unexpected(ErrClosedPipe());
        dl = st_->readDeadline;
        // A default Deadline means no limit.
        if (dl != Deadline() && constant::DeadlineClock::now() >= dl)
          co_return Unexpected(ErrTimeout());
      }
      // Whatever ended the wait, the loop looks at every condition again under the lock.
      co_await st_->readable.Wait(dl);
    }
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    std::size_t done = 0;
    // Runs at least once, so an empty write sends an empty PSH. With frames of 65,535 bytes,
    // 150,000 go out as 65,535, 65,535 and 18,930. Close and deadline are looked at before each
    // frame, not while one is being written.
    do {
      {
        std::lock_guard lock(s_->mu);
        if (st_->closed || st_->finSent) co_return Unexpected(ErrClosedPipe());
        if (st_->writeDeadline != Deadline() &&
            constant::DeadlineClock::now() >= st_->writeDeadline)
          co_return Unexpected(ErrTimeout());
      }
      const std::size_t n = std::min(data.size() - done, s_->cfg.MaxFrameSize);
      if (auto w = co_await s_->WriteFrame(Command::PSH, st_->id, data.subspan(done, n)); !w)
        co_return Unexpected(w.error());
      done += n;
    } while (done < data.size());
    co_return data.size();
  }

  Result<void> CloseWrite() override {
    {
      std::lock_guard lock(s_->mu);
      if (st_->closed || st_->finSent) return {};
      // Set under the lock before the FIN is spawned, so neither a second call nor Close sends
      // another.
      st_->finSent = true;
    }
    Session::State::SendFin(s_, st_->id);
    return {};
  }

  void Close() override {
    bool fin = false;
    {
      std::lock_guard lock(s_->mu);
      // The destructor calls Close again after an explicit one; the second call must do nothing.
      if (st_->closed) return;
      st_->closed = true;
      fin = !st_->finSent;
      st_->finSent = true;
      // Nobody will read these bytes any more; if they stayed counted, they could hold up the
      // reader for all other streams.
      s_->DropChunksLocked(*st_);
      auto it = s_->streams.find(st_->id);
      // Compares the object as well as the id, so a different stream under the same number would
      // stay. After the erase, late data for the id is read and dropped by ReadLoop.
      if (it != s_->streams.end() && it->second == st_) s_->streams.erase(it);
    }
    // Wakes a Read that is still waiting, which then finds the stream closed.
    st_->readable.Notify();
    if (fin) Session::State::SendFin(s_, st_->id);
  }

  constant::Addr LocalAddr() const override { return s_->local; }
  constant::Addr RemoteAddr() const override { return s_->remote; }
  void SetReadDeadline(Deadline t) override {
    {
      std::lock_guard lock(s_->mu);
      st_->readDeadline = t;
    }
    // A waiting Read still holds the old deadline; waking it makes it pick up the new one.
    st_->readable.Notify();
  }
  void SetWriteDeadline(Deadline t) override {
    std::lock_guard lock(s_->mu);
    st_->writeDeadline = t;
  }

 private:
  std::shared_ptr<Session::State> s_;
  std::shared_ptr<StreamState> st_;
};

// Reads frames until the connection ends or a frame is malformed.
Task<void> ReadLoop(std::shared_ptr<Session::State> s) {
  Result<void> result;
  std::array<std::byte, kHeaderSize> head;
  // Takes payloads nobody wants. They must still be read off the connection, or the next header
  // would be looked for in the middle of the data.
  std::vector<std::byte> scratch(kMaxFrameLength);
  for (;;) {
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        // Checked before a frame, not against its size, so the total can pass the limit by up to
        // one frame. An ended session also leaves the wait.
        if (s->dead || s->buffered < s->cfg.MaxReceiveBuffer) break;
      }
      co_await s->room.Wait(Deadline());
    }
    if (auto r = co_await socks5::ReadFull(*s->conn, head); !r) {
      // An end while a header is due counts as orderly and leaves no error. An end inside a
      // payload, further down, is recorded whatever its kind.
      if (!IsClosedOrEOF(r.error())) result = Unexpected(r.error());
      break;
    }
    auto h = ParseHeader(head, kVersion);
    if (!h) {
      result = Unexpected(h.error());
      break;
    }
    std::shared_ptr<StreamState> st;
    if (h->Cmd == Command::PSH && h->Length > 0) {
      {
        std::lock_guard lock(s->mu);
        auto it = s->streams.find(h->StreamID);
        if (it != s->streams.end()) st = it->second;
      }
      std::vector<std::byte> chunk;
      std::span<std::byte> into = std::span(scratch).first(h->Length);
      // Known streams get a chunk of their own, read into directly and then moved to the queue
      // without a copy.
      if (st) {
        chunk.resize(h->Length);
        into = chunk;
      }
      if (auto r = co_await socks5::ReadFull(*s->conn, into); !r) {
        result = Unexpected(r.error());
        break;
      }
      if (!st) continue;
      std::lock_guard lock(s->mu);
      // `mu` was free during the read, so the stream may have been closed meanwhile. The chunk is
      // then dropped before it is counted.
      if (st->closed || st->finReceived) continue;
      s->buffered += chunk.size();
      st->chunks.push_back(std::move(chunk));
      st->readable.Notify();
      continue;
    }
    // Other commands carry no payload; whatever a length announces is skipped.
    if (h->Length > 0) {
      if (auto r = co_await socks5::ReadFull(*s->conn, std::span(scratch).first(h->Length)); !r) {
        result = Unexpected(r.error());
        break;
      }
    }
    if (h->Cmd == Command::SYN) {
      bool refuse = false;
      {
        std::lock_guard lock(s->mu);
        // A SYN for an id already in the table is ignored and leaves the existing stream as it is.
        if (s->streams.count(h->StreamID) != 0) continue;
        // Only a client opens streams: a SYN sent to one is turned down.
        if (s->client || s->streams.size() >= s->cfg.MaxStreams) {
          refuse = true;
        } else {
          auto fresh = std::make_shared<StreamState>(h->StreamID, s->ex);
          s->streams.emplace(h->StreamID, fresh);
          s->backlog.push_back(std::move(fresh));
          s->acceptable.Notify();
        }
      }
      // Sent outside the block above, because WriteFrame locks `mu` itself.
      if (refuse) (void)co_await s->WriteFrame(Command::FIN, h->StreamID, {});
    } else if (h->Cmd == Command::FIN) {
      std::lock_guard lock(s->mu);
      auto it = s->streams.find(h->StreamID);
      if (it != s->streams.end()) {
        // The stream stays in the table, and counts towards MaxStreams, until its own side closes
        // it.
        it->second->finReceived = true;
        it->second->readable.Notify();
      }
    }
    // NOP: nothing to do.
  }
  {
    std::lock_guard lock(s->mu);
    // Stored under the same lock as the end, so a waiter woken by it can already read the reason.
    if (!result) s->err = result.error();
    s->EndLocked();
  }
  s->conn->Close();
}

}  // namespace

Session::Session(std::shared_ptr<State> s) : s_(std::move(s)) {}

std::shared_ptr<Session> Session::Server(constant::StreamPtr conn, Config cfg) {
  auto st = std::make_shared<State>(std::move(conn), cfg);
  asio::co_spawn(st->ex, ReadLoop(st), asio::detached);
  return std::make_shared<Session>(std::move(st));
}

std::shared_ptr<Session> Session::Client(constant::StreamPtr conn, Config cfg) {
  auto st = std::make_shared<State>(std::move(conn), cfg);
  // Must be set before the loop starts, which reads it to turn down SYNs.
  st->client = true;
  asio::co_spawn(st->ex, ReadLoop(st), asio::detached);
  return std::make_shared<Session>(std::move(st));
}

Task<Result<constant::StreamPtr>> Session::Open() {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(s_->mu);
    if (s_->dead) co_return Unexpected(ErrClosedPipe());
    // The last id given out is 0xfffffffd. Going on from 0xffffffff in steps of two would wrap
    // round to 1 and repeat ids.
    if (s_->nextId > 0xfffffffdu) co_return Unexpected(Error::New("smux: stream id overflow"));
    st = std::make_shared<StreamState>(s_->nextId, s_->ex);
    s_->nextId += 2;
    // Entered before the SYN goes out, so an answer that comes at once finds its stream. Open
    // itself does not wait for one.
    s_->streams.emplace(st->id, st);
  }
  if (auto w = co_await s_->WriteFrame(Command::SYN, st->id, {}); !w) {
    std::lock_guard lock(s_->mu);
    // The peer was never told of this stream, so it is taken out without a FIN.
    s_->streams.erase(st->id);
    co_return Unexpected(w.error());
  }
  co_return constant::StreamPtr(std::make_unique<SmuxStream>(s_, std::move(st)));
}

Task<Result<constant::StreamPtr>> Session::Accept() {
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      // Looked at before `dead`, so the backlog is emptied first and only then does Accept fail.
      if (!s_->backlog.empty()) {
        auto st = std::move(s_->backlog.front());
        s_->backlog.pop_front();
        // Streams opened before the session ended are still handed out: they read what
        // arrived, then fail.
        co_return constant::StreamPtr(std::make_unique<SmuxStream>(s_, std::move(st)));
      }
      if (s_->dead) co_return Unexpected(ErrClosedPipe());
    }
    co_await s_->acceptable.Wait(Deadline());
  }
}

void Session::Close() { s_->End(); }

bool Session::IsClosed() const {
  std::lock_guard lock(s_->mu);
  return s_->dead;
}

std::size_t Session::NumStreams() const {
  std::lock_guard lock(s_->mu);
  // Includes streams that still wait in the backlog and those whose peer has sent FIN.
  return s_->streams.size();
}

std::optional<Error> Session::LastError() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

}  // namespace veyra::transport::smux
