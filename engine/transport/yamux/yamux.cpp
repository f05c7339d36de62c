/*
 * Runs many streams over one connection. A single read loop decodes frames and files their payload
 * into per-stream buffers, while the application's reads, writes and closes work on the same state
 * from the other side. Both meet under the session mutex, which is released before a wait or a
 * frame write; signals wake a waiter, which then checks the state again. Outgoing frames queue on
 * one asynchronous lock. Flow control is by credit: a writer spends the send window and sleeps at
 * zero, and a reader earns the peer new credit by consuming. The first failure marks the session
 * dead, wakes its streams and closes the connection.
 */
#include "engine/transport/yamux/yamux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_mutex.h"
#include "engine/common/net/signal.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::yamux {

namespace asio = boost::asio;
using constant::Deadline;
using constant::DeadlineClock;
using constant::Executor;

namespace {

void PutU16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
void PutU32(std::byte* p, std::uint32_t v) {
  // The shift runs 24, 16, 8, 0, so the most significant byte comes first: 262144 (0x40000)
  // becomes 00 04 00 00.
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (24 - 8 * i));
}
std::uint32_t GetU32(const std::byte* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(p[i]);
  return v;
}

const Error& ErrStreamReset() {
  static const Error e = Error::New("yamux: stream reset");
  return e;
}
const Error& ErrSessionShutdown() {
  static const Error e = Error::New("yamux: session shutdown");
  return e;
}

// A default-constructed deadline means "none" and has to be ruled out first, or the clock's epoch
// would pass for a moment long gone.
bool Expired(Deadline dl) { return dl != Deadline() && DeadlineClock::now() >= dl; }

}  // namespace

std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<std::byte, kHeaderSize> b{};
  // Byte 0 keeps the zero it was initialised with, which is the version DecodeHeader insists on.
  b[1] = std::byte(h.Type);
  PutU16(&b[2], h.Flags);
  PutU32(&b[4], h.StreamID);
  PutU32(&b[8], h.Length);
  return b;
}

Result<Header> DecodeHeader(std::span<const std::byte, kHeaderSize> b) {
  if (b[0] != std::byte{0})
    return Unexpected(Errorf("yamux: invalid protocol version %d", std::to_integer<int>(b[0])));
  const int type = std::to_integer<int>(b[1]);
  // Checked before the cast, so the read loop meets just the four known types. Flags and stream id
  // are not judged here.
  if (type > 3) return Unexpected(Errorf("yamux: invalid frame type %d", type));
  Header h;
  h.Type = static_cast<FrameType>(type);
  h.Flags = static_cast<std::uint16_t>((std::to_integer<unsigned>(b[2]) << 8) |
                                       std::to_integer<unsigned>(b[3]));
  h.StreamID = GetU32(&b[4]);
  h.Length = GetU32(&b[8]);
  return h;
}

// Both halves of one stream, shared by the session's map, the accept backlog and the application's
// handle, so it survives whichever lets go first.
struct StreamState {
  StreamState(std::uint32_t id, const Executor& ex) : id(id), readSig(ex), writeSig(ex) {}
  std::uint32_t id;
  // Guarded by the session's mutex.
  std::vector<std::byte> buf;
  // Index of the first unread byte of buf. It never passes buf.size(); the consumed bytes before
  // it are trimmed later.
  std::size_t off = 0;
  // What the peer may still send. It falls as data is buffered and rises when a grant is decided,
  // never above kInitialWindow; a longer data frame ends the session.
  std::uint32_t recvWindow = kInitialWindow;
  std::uint32_t unacked = 0;  // read since the last window update
  std::uint32_t sendWindow = kInitialWindow;
  // The Fin flags mean that side sends no more data; closed means the local application has let go
  // of the stream altogether.
  bool remoteFin = false, localFin = false, reset = false, closed = false;
  Deadline readDl{}, writeDl{};
  net::Signal readSig, writeSig;
};

struct Session::State : std::enable_shared_from_this<Session::State> {
  State(StreamPtr c, Role r, Config cfg)
      : conn(std::move(c)),
        ex(conn->GetExecutor()),
        role(r),
        cfg(cfg),
        writeLock(ex),
        acceptSig(ex) {}

  StreamPtr conn;
  Executor ex;
  Role role;
  Config cfg;
  // Held across a whole asynchronous write, where a coroutine may suspend. The plain mutex mu must
  // not be, so it covers short state changes only.
  net::AsyncMutex writeLock;
  mutable std::mutex mu;
  // Streams that incoming frames can reach. An entry leaves through MaybeForget or Fail, though a
  // YamuxStream may keep the object alive longer.
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> backlog;
  net::Signal acceptSig;
  std::uint32_t nextId = 0;
  // dead is final. goAwaySent refuses new streams both ways, while remoteGoAway refuses just the
  // ones we would open.
  bool dead = false, goAwaySent = false, remoteGoAway = false;
  Error err;

  // Writes header + payload in one go on the connection's executor, frames never interleaved.
  Task<Result<void>> WriteLocked(Header h, std::span<const std::byte> data) {
    if (!co_await writeLock.Lock()) co_return Unexpected(ErrCanceled());
    // Releases the lock on each way out, early returns and exceptions included; otherwise the next
    // frame would wait forever.
    struct Unlock {
      net::AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{writeLock};
    {
      std::lock_guard lock(mu);
      // Looked at once the lock is held, because the session may have failed while this frame was
      // queued.
      if (dead) co_return Unexpected(err.IsNil() ? ErrSessionShutdown() : err);
    }
    auto head = EncodeHeader(h);
    std::vector<std::byte> out;
    out.reserve(head.size() + data.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
    auto w = co_await conn->Write(out);
    if (!w) {
      // A failed write may have left part of a frame on the wire, after which the peer cannot find
      // the next header. So the whole session ends, not one stream.
      Fail(w.error());
      co_return Unexpected(w.error());
    }
    co_return Result<void>{};
  }

  // Callers may sit on any executor, but the connection is written from its own: a call from
  // elsewhere runs there and is awaited, which also keeps `data` valid until the frame is sent.
  Task<Result<void>> Write(Header h, std::span<const std::byte> data) {
    auto here = co_await asio::this_coro::executor;
    if (here == ex) co_return co_await WriteLocked(h, data);
    co_return co_await asio::co_spawn(ex, WriteLocked(h, data), asio::use_awaitable);
  }

  // For frames sent from non-coroutine paths (FIN, RST, acknowledgements).
  void Post(Header h) {
    // Returns before the frame is written, so the caller sees no error; a failed write shows up
    // through Fail. The lambda takes its values as parameters, not captures, because the coroutine
    // outlives the lambda object.
    runtime::Spawn(
        ex,
        [](std::shared_ptr<State> self, Header h) -> Task<void> {
          (void)co_await self->WriteLocked(h, {});
        }(shared_from_this(), h),
        "yamux control frame");
  }

  // The first error wins and later calls do nothing. Streams are copied out under mu and notified
  // after it is released, so a woken reader or writer can take mu and find the session dead.
  void Fail(const Error& e) {
    std::vector<std::shared_ptr<StreamState>> all;
    {
      std::lock_guard lock(mu);
      if (dead) return;
      dead = true;
      err = e;
      for (auto& [id, s] : streams) all.push_back(s);
      streams.clear();
    }
    for (auto& s : all) {
      s->readSig.Notify();
      s->writeSig.Notify();
    }
    acceptSig.Notify();
    conn->Close();
  }

  // Drops a stream both sides have finished with. Under mu.
  void MaybeForget(StreamState& s) {
    // Until the peer has sent FIN or RST, its late frames still need the entry. The erase drops
    // the map's reference, so callers must hold their own.
    if (s.closed && (s.remoteFin || s.reset)) streams.erase(s.id);
  }

  Task<void> ReadLoop();
};

namespace {

class YamuxStream final : public constant::Stream {
 public:
  YamuxStream(std::shared_ptr<Session::State> sess, std::shared_ptr<StreamState> st)
      : sess_(std::move(sess)), st_(std::move(st)) {}
  ~YamuxStream() override { Close(); }

  Executor GetExecutor() override { return sess_->ex; }

  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    auto& s = *st_;
    for (;;) {
      std::uint32_t grant = 0;
      std::size_t n = 0;
      Deadline dl;
      {
        std::lock_guard lock(sess_->mu);
        // Buffered bytes win over a reset, a FIN, a dead session or an expired deadline, so data
        // that has already arrived is still delivered.
        if (s.off < s.buf.size()) {
          n = std::min(buf.size(), s.buf.size() - s.off);
          std::copy_n(s.buf.begin() + static_cast<std::ptrdiff_t>(s.off), n, buf.begin());
          s.off += n;
          if (s.off == s.buf.size()) {
            s.buf.clear();
            s.off = 0;
          }
          s.unacked += static_cast<std::uint32_t>(n);
          // Credit goes back in lumps of at least half a window, 131072 bytes, so small reads do
          // not each cost a frame. A peer that has finished gets none.
          if (s.unacked >= kInitialWindow / 2 && !s.remoteFin && !s.reset && !sess_->dead) {
            grant = s.unacked;
            // Raised before the update is sent: the peer cannot use credit it has not heard of, so
            // its data never meets a window that is still too small.
            s.recvWindow += grant;
            s.unacked = 0;
          }
        } else if (s.closed) {
          co_return Unexpected(ErrNetClosing());
        } else if (s.reset) {
          co_return Unexpected(ErrStreamReset());
        } else if (s.remoteFin) {
          co_return Unexpected(ErrEOF());
        } else if (sess_->dead) {
          // A session that ended by an ordinary close reads as end of stream; another cause is
          // passed on as it is.
          co_return Unexpected(IsClosedOrEOF(sess_->err) || sess_->err.IsNil() ? ErrEOF()
                                                                               : sess_->err);
        } else if (Expired(s.readDl)) {
          co_return Unexpected(ErrTimeout());
        }
        dl = s.readDl;
      }
      if (n > 0) {
        // The result is ignored because the n bytes are already in the caller's buffer; a dead
        // session shows on a later read.
        if (grant > 0) (void)co_await sess_->Write({FrameType::WindowUpdate, 0, s.id, grant}, {});
        co_return n;
      }
      co_await s.readSig.Wait(dl);
    }
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    auto& s = *st_;
    std::size_t done = 0;
    while (done < data.size()) {
      std::size_t n = 0;
      Deadline dl;
      {
        std::lock_guard lock(sess_->mu);
        if (s.closed || s.localFin) co_return Unexpected(ErrNetClosing());
        if (s.reset) co_return Unexpected(ErrStreamReset());
        if (sess_->dead) co_return Unexpected(ErrSessionShutdown());
        if (Expired(s.writeDl)) co_return Unexpected(ErrTimeout());
        // The least of credit, remaining data and frame limit. With 262139 bytes of credit and the
        // default limit, a 262144-byte write goes out as three frames of 65536 and one of 65531,
        // then waits to send the last 5.
        n = std::min<std::size_t>({s.sendWindow, data.size() - done, sess_->cfg.MaxFrameData});
        // Taken under mu before the write, so two writers cannot spend the same credit.
        s.sendWindow -= static_cast<std::uint32_t>(n);
        dl = s.writeDl;
      }
      if (n == 0) {
        co_await s.writeSig.Wait(dl);
        continue;
      }
      auto w = co_await sess_->Write({FrameType::Data, 0, s.id, static_cast<std::uint32_t>(n)},
                                     data.subspan(done, n));
      if (!w) co_return Unexpected(w.error());
      done += n;
    }
    co_return data.size();
  }

  Result<void> CloseWrite() override {
    {
      std::lock_guard lock(sess_->mu);
      if (st_->localFin || st_->reset || sess_->dead) return {};
      st_->localFin = true;
      sess_->MaybeForget(*st_);
    }
    // FIN rides on a window update of length 0, which adds no credit. A repeated call returns
    // early and sends no second FIN.
    sess_->Post({FrameType::WindowUpdate, kFlagFIN, st_->id, 0});
    st_->writeSig.Notify();
    return {};
  }

  void Close() override {
    bool fin = false;
    {
      std::lock_guard lock(sess_->mu);
      if (st_->closed) return;
      st_->closed = true;
      // Worked out before localFin is set below: a FIN is due only if CloseWrite has not sent one
      // and neither a reset nor the session's end has made it pointless.
      fin = !st_->localFin && !st_->reset && !sess_->dead;
      st_->localFin = true;
      // Data still on its way is dropped on arrival; grant it back so the peer is not stuck.
      st_->buf.clear();
      st_->off = 0;
      // If the peer has not finished, the entry stays, so the read loop can still match late data
      // and return its credit.
      sess_->MaybeForget(*st_);
    }
    if (fin) sess_->Post({FrameType::WindowUpdate, kFlagFIN, st_->id, 0});
    st_->readSig.Notify();
    st_->writeSig.Notify();
  }

  constant::Addr LocalAddr() const override { return sess_->conn->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return sess_->conn->RemoteAddr(); }
  void SetReadDeadline(Deadline t) override {
    {
      std::lock_guard lock(sess_->mu);
      st_->readDl = t;
    }
    // Wakes a waiting Read so that it goes round again with the new deadline instead of the one it
    // copied earlier.
    st_->readSig.Notify();
  }
  void SetWriteDeadline(Deadline t) override {
    {
      std::lock_guard lock(sess_->mu);
      st_->writeDl = t;
    }
    st_->writeSig.Notify();
  }

 private:
  std::shared_ptr<Session::State> sess_;
  std::shared_ptr<StreamState> st_;
};

}  // namespace

// The one reader of the connection, run until a read fails or the peer breaks the protocol. Each
// exit from the loop leads to Fail, which wakes the streams with the reason.
Task<void> Session::State::ReadLoop() {
  // Keeps the state alive while the loop is suspended, even if the Session and its streams are
  // gone.
  auto self = shared_from_this();
  std::vector<std::byte> payload;
  Error end = ErrEOF();
  for (;;) {
    std::array<std::byte, kHeaderSize> hb;
    if (auto r = co_await socks5::ReadFull(*conn, hb); !r) {
      end = r.error();
      break;
    }
    auto h = DecodeHeader(hb);
    if (!h) {
      (void)co_await WriteLocked({FrameType::GoAway, 0, 0, 1}, {});
      end = h.error();
      break;
    }
    if (h->Type == FrameType::Ping) {
      // Only a SYN ping is answered, with its Length echoed as an opaque value. Replies carry ACK
      // and are dropped, so two ends cannot ping each other endlessly.
      if ((h->Flags & kFlagSYN) != 0)
        (void)co_await WriteLocked({FrameType::Ping, kFlagACK, 0, h->Length}, {});
      continue;
    }
    if (h->Type == FrameType::GoAway) {
      std::lock_guard lock(mu);
      remoteGoAway = true;
      continue;
    }
    std::shared_ptr<StreamState> st;
    bool accepted = false, refuse = false, protocolError = false;
    {
      std::lock_guard lock(mu);
      if ((h->Flags & kFlagSYN) != 0) {
        // The peer's ids have the other parity.
        const bool peerParity = (h->StreamID % 2 == 1) == (role == Role::Server);
        // A server expects odd ids and a client even ones: id 3 passes on a server and fails on a
        // client. Zero needs its own test, since a client would take it for even.
        if (h->StreamID == 0 || !peerParity || streams.count(h->StreamID) != 0) {
          protocolError = true;
        } else if (goAwaySent || backlog.size() >= cfg.AcceptBacklog) {
          refuse = true;
        } else {
          st = std::make_shared<StreamState>(h->StreamID, ex);
          streams.emplace(h->StreamID, st);
          backlog.push_back(st);
          accepted = true;
        }
      } else if (auto it = streams.find(h->StreamID); it != streams.end()) {
        st = it->second;
      }
    }
    if (protocolError) {
      (void)co_await WriteLocked({FrameType::GoAway, 0, 0, 1}, {});
      end = Error::New("yamux: protocol error");
      break;
    }
    if (accepted) {
      acceptSig.Notify();
      (void)co_await WriteLocked({FrameType::WindowUpdate, kFlagACK, h->StreamID, 0}, {});
    }
    // The loop goes on after a refusal, because the refused frame may carry a payload that must
    // still be read off.
    if (refuse) (void)co_await WriteLocked({FrameType::WindowUpdate, kFlagRST, h->StreamID, 0}, {});
    std::uint32_t giveBack = 0;
    if (h->Type == FrameType::Data && h->Length > kInitialWindow) {
      // No window of ours is ever larger: refused before anything is read or allocated.
      (void)co_await WriteLocked({FrameType::GoAway, 0, 0, 1}, {});
      end = Error::New("yamux: receive window exceeded");
      break;
    }
    // Length counts bytes only in a data frame; in a window update it is credit and nothing
    // follows. The payload is read even without a stream to take it, or it would be parsed as the
    // next header.
    if (h->Type == FrameType::Data && h->Length > 0) {
      payload.resize(h->Length);
      if (auto r = co_await socks5::ReadFull(*conn, payload); !r) {
        end = r.error();
        break;
      }
      if (st) {
        std::lock_guard lock(mu);
        if (h->Length > st->recvWindow) {
          protocolError = true;
        } else if (st->closed || st->reset) {
          // No reader will consume these bytes, so their credit returns at once. recvWindow was
          // not lowered, so both ends still agree.
          giveBack = h->Length;
        } else {
          st->recvWindow -= h->Length;
          // Trims once at least half the buffer is consumed: at off 60 of 100, 40 bytes move. This
          // stops the buffer growing under a reader that never quite drains it, without shifting
          // bytes on each frame.
          if (st->off > 0 && st->off >= st->buf.size() / 2) {
            st->buf.erase(st->buf.begin(), st->buf.begin() + static_cast<std::ptrdiff_t>(st->off));
            st->off = 0;
          }
          st->buf.insert(st->buf.end(), payload.begin(), payload.end());
        }
      }
      if (protocolError) {
        (void)co_await WriteLocked({FrameType::GoAway, 0, 0, 1}, {});
        end = Error::New("yamux: receive window exceeded");
        break;
      }
      if (giveBack > 0)
        (void)co_await WriteLocked({FrameType::WindowUpdate, 0, h->StreamID, giveBack}, {});
    }
    if (!st) continue;
    {
      // Flags apply after the payload is stored, so a data frame with FIN delivers its bytes
      // before the end of stream.
      std::lock_guard lock(mu);
      if (h->Type == FrameType::WindowUpdate) st->sendWindow += h->Length;
      if ((h->Flags & kFlagFIN) != 0) st->remoteFin = true;
      if ((h->Flags & kFlagRST) != 0) st->reset = true;
      MaybeForget(*st);
    }
    st->readSig.Notify();
    st->writeSig.Notify();
  }
  Fail(end);
}

std::shared_ptr<Session> Session::New(StreamPtr conn, Role role, Config cfg) {
  auto st = std::make_shared<State>(std::move(conn), role, cfg);
  st->nextId = role == Role::Client ? 1 : 2;
  runtime::Spawn(st->ex, st->ReadLoop(), "yamux session");
  return std::shared_ptr<Session>(new Session(std::move(st)));
}

Session::~Session() { Close(); }

Task<Result<StreamPtr>> Session::Open() {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(s_->mu);
    if (s_->dead || s_->goAwaySent) co_return Unexpected(ErrSessionShutdown());
    if (s_->remoteGoAway)
      co_return Unexpected(Error::New("yamux: remote end is not accepting connections"));
    // Ids step by two and must not wrap. The last one used is 0xfffffffd for a client and
    // 0xfffffffc for a server.
    if (s_->nextId > 0xfffffffdu) co_return Unexpected(Error::New("yamux: streams exhausted"));
    st = std::make_shared<StreamState>(s_->nextId, s_->ex);
    s_->nextId += 2;
    // Registered before the SYN goes out, so the peer's first reply finds the stream.
    s_->streams.emplace(st->id, st);
  }
  auto w = co_await s_->Write({FrameType::WindowUpdate, kFlagSYN, st->id, 0}, {});
  if (!w) co_return Unexpected(w.error());
  co_return StreamPtr(std::make_unique<YamuxStream>(s_, std::move(st)));
}

Task<Result<StreamPtr>> Session::Accept() {
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      // Looked at before dead, so streams queued before the session ended are still handed out
      // with their buffered data.
      if (!s_->backlog.empty()) {
        auto st = std::move(s_->backlog.front());
        s_->backlog.pop_front();
        co_return StreamPtr(std::make_unique<YamuxStream>(s_, std::move(st)));
      }
      if (s_->dead) co_return Unexpected(ErrNetClosing());
    }
    co_await s_->acceptSig.Wait(Deadline());
  }
}

std::size_t Session::NumStreams() const {
  std::lock_guard lock(s_->mu);
  return s_->streams.size();
}

bool Session::IsClosed() const {
  std::lock_guard lock(s_->mu);
  // True means no new stream can be opened; after the peer's Go Away, existing streams may still
  // be running.
  return s_->dead || s_->remoteGoAway || s_->goAwaySent;
}

void Session::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->dead || s_->goAwaySent) {
      // A second call does not wait for the first one's Go Away frame but closes the connection
      // under it.
      if (!s_->dead) s_->conn->Close();
      return;
    }
    s_->goAwaySent = true;
  }
  runtime::Spawn(
      s_->ex,
      [](std::shared_ptr<State> st) -> Task<void> {
        (void)co_await st->WriteLocked({FrameType::GoAway, 0, 0, 0}, {});
        // Must follow the write, since WriteLocked refuses frames once the session is dead. The
        // coroutine holds the state itself, as Close also runs from the destructor.
        st->Fail(ErrNetClosing());
      }(s_),
      "yamux go away");
}

}  // namespace veyra::transport::yamux
