/*
 * Carries many proxied streams over a few encrypted TCP connections to one mieru server. A dial
 * takes a slot on a pooled connection with room, or on a newly dialled one, gets a session id
 * there and runs a SOCKS5 connect request inside that session. Writes from the sessions go through
 * one locked segment writer per connection; in the other direction a single read loop sorts
 * segments by session id into bounded queues that the streams drain. A config has to be stored
 * before the client starts, and the client must be running before it can dial. Locks nest from the
 * pool to the connection, so connection code must not call back into the pool.
 */
#include "engine/transport/mieru/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>

#include "engine/common/clock/clock.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/net/signal.h"
#include "engine/common/netip/netip.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/mieru/codec.h"
#include "engine/transport/socks5/socks5.h"

namespace veyra::transport::mieru {

namespace {

constexpr std::size_t kQueueSegments = 32;  // per session, received and not yet read

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch())
      .count();
}

// Whole minutes since the epoch, rounded down: 125 seconds gives 2. Outgoing segments carry it as
// their timestamp.
std::uint32_t NowMinutes() { return std::uint32_t(NowSeconds() / 60); }

std::uint32_t RandomU32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

const Error& ErrSessionClosed() {
  static const Error e = Error::New("mieru: session closed");
  return e;
}

}  // namespace

// A name wins over an IP. The IP is raw bytes, 4 for IPv4 or 16 for IPv6; any other length leaves
// the host empty.
std::string NetAddrSpec::String() const {
  std::string host = fqdn;
  if (host.empty()) {
    if (ip.size() == 4) {
      host = netip::Addr::From4({ip[0], ip[1], ip[2], ip[3]}).String();
    } else if (ip.size() == 16) {
      std::array<std::uint8_t, 16> a{};
      std::copy(ip.begin(), ip.end(), a.begin());
      host = netip::Addr::From16(a).String();
    }
  }
  return netip::JoinHostPort(host, std::to_string(port));
}

// An unset level, and any level without a case of its own, gives 4. The result 1 also makes
// Acquire skip its one-at-a-time rule.
int MaxSessions(std::optional<MultiplexingLevel> level) {
  switch (level.value_or(MultiplexingLevel::MULTIPLEXING_DEFAULT)) {
    case MultiplexingLevel::MULTIPLEXING_OFF:
      return 1;
    case MultiplexingLevel::MULTIPLEXING_MIDDLE:
      return 16;
    case MultiplexingLevel::MULTIPLEXING_HIGH:
      return 64;
    default:
      return 4;
  }
}

// Checks the shape alone: "2000-2010" gives {2000, 2010}, while "2000" yields one number and
// fails. Order and bounds are left to the caller; Store checks them.
Result<std::pair<int, int>> ParsePortRange(const std::string& text) {
  int begin = 0, end = 0;
  if (std::sscanf(text.c_str(), "%d-%d", &begin, &end) != 2)
    return Unexpected(Error::New("invalid port-range format"));
  return std::pair{begin, end};
}

// One session's receiving side, filled by the connection's reader.
struct SessionState {
  explicit SessionState(const constant::Executor& ex) : readSig(ex), spaceSig(ex) {}
  std::uint32_t id = 0;
  // Guards the queue, flags, error and counters below. The read loop, the stream and the close
  // tasks all touch them, so it is held for short steps and released before any co_await.
  std::mutex mu;
  std::deque<std::vector<std::byte>> q;
  std::size_t off = 0;     // into q.front()
  bool eof = false;        // the server closed the session
  bool closed = false;     // closed here
  Error err;               // the connection failed
  bool peerClosed = false;  // the server asked to close; answered already
  // Number of data segments queued so far, sent back to the server as unackSeq: after three queued
  // segments it is 3. Dropped and empty segments are not counted.
  std::uint32_t recvSeq = 0;
  // The next outgoing sequence number. Open, data, close and close-answer segments all draw from
  // this one counter.
  std::uint32_t sendSeq = 0;
  net::Signal readSig;   // data, end or error arrived
  net::Signal spaceSig;  // the reader took a segment
};

// One TCP connection and the sessions on it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The initialisers rely on the declaration order of the fields: conn_ comes before ex_, so the
  // executor is taken from the stream already moved into the field, and wmu_ comes after ex_.
  Connection(constant::StreamPtr conn, std::shared_ptr<KeyCache> keys, int maxSessions)
      : conn_(std::move(conn)),
        ex_(conn_->GetExecutor()),
        wmu_(ex_),
        keys_(std::move(keys)),
        max_(maxSessions) {}

  constant::Executor Executor() const { return ex_; }

  // Claims a slot ahead of NewSession, so that concurrent dials cannot overfill the connection
  // between choosing it and using it. Each claimed slot has to be given back through Release.
  bool TryReserve() {
    std::lock_guard lock(mu_);
    if (dead_ || retired_ || active_ >= max_) return false;
    ++active_;
    return true;
  }

  // True once the connection can take no more sessions for good, which lets the pool drop it. One
  // that is merely full is not dead, since a slot may come free.
  bool Dead() const {
    std::lock_guard lock(mu_);
    return dead_ || retired_;
  }

  // The caller must already hold a slot from TryReserve.
  std::shared_ptr<SessionState> NewSession() {
    auto st = std::make_shared<SessionState>(ex_);
    std::lock_guard lock(mu_);
    // Zero and ids in use on this connection are drawn again, because incoming segments are
    // matched to a session by id alone.
    do st->id = RandomU32();
    while (st->id == 0 || sessions_.contains(st->id));
    sessions_[st->id] = st;
    // The connection may have failed since the slot was taken. Fail sets err_ and lists the
    // sessions under this same lock, so a session is either in that list or picks up the error
    // here.
    if (!err_.IsNil()) st->err = err_;
    return st;
  }

  // The session is done here; the connection closes when it was the last.
  void Release(std::uint32_t id) {
    bool close = false;
    {
      std::lock_guard lock(mu_);
      sessions_.erase(id);
      // Going from 2 slots to 1 keeps the connection; going from 1 to 0 retires it. The flag is
      // set under the same lock as the count, so TryReserve cannot hand out a slot in the gap
      // before Fail runs.
      if (--active_ <= 0) {
        retired_ = true;
        close = true;
      }
    }
    // Called after the lock is released, because Fail takes mu_ itself.
    if (close) Fail(ErrSessionClosed());
  }

  // Writes the segments built by `build` as one unit.
  template <class Build>
  constant::Task<Result<void>> Send(Build build) {
    // Held from building the segments until they are written, so segments reach the wire in the
    // order they were built and buf_ has one user at a time. `build` does not run if the lock is
    // not obtained.
    if (!co_await wmu_.Lock()) co_return Unexpected(ErrCanceled());
    struct Unlock {
      net::AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{wmu_};
    {
      // Checked after the wait for the writer, since the connection may have failed meanwhile. The
      // scope drops mu_ before the write suspends.
      std::lock_guard lock(mu_);
      if (!err_.IsNil()) co_return Unexpected(err_);
    }
    bool first = false;
    if (!writer_) {
      // The key of the minute the first segment leaves in, for both directions.
      const Key key = keys_->For(NowSeconds());
      writer_.emplace(NewAead(key));
      // Set up here, before the read loop is spawned below, because that loop uses reader_ without
      // checking it.
      reader_.emplace(NewAead(key));
      first = true;
    }
    buf_.clear();
    build(*writer_, buf_);
    auto w = co_await conn_->Write(buf_);
    // Started once, after the first write, even if that write failed; Fail then closes the stream
    // the loop reads from. The shared pointer keeps the connection alive until the loop returns.
    if (first) runtime::Spawn(ex_, ReadLoop(shared_from_this()), "mieru connection");
    if (!w) {
      Fail(w.error());
      co_return Unexpected(w.error());
    }
    co_return Result<void>{};
  }

  // Ends the connection and every session on it with `err`.
  void Fail(const Error& err) {
    // The sessions are copied out first so that mu_ is not held while each session's own lock is
    // taken.
    std::vector<std::shared_ptr<SessionState>> all;
    {
      std::lock_guard lock(mu_);
      // The first error wins. Later calls return here, so the sessions are told once and the
      // stream is closed once.
      if (!err_.IsNil()) return;
      err_ = err;
      dead_ = true;
      for (auto& [id, st] : sessions_) all.push_back(st);
    }
    for (auto& st : all) {
      {
        std::lock_guard lock(st->mu);
        // An earlier error of the session's own, such as a refusal by the server, is kept.
        if (st->err.IsNil()) st->err = err;
      }
      st->readSig.Notify();
      // Frees the read loop if it is waiting for room in this session's queue.
      st->spaceSig.Notify();
    }
    conn_->Close();
  }

  // Free places in the receive queue, as advertised to the server: 10 queued segments give 22.
  // Call it with st.mu held.
  std::uint16_t Window(SessionState& st) {
    return std::uint16_t(kQueueSegments - std::min(st.q.size(), kQueueSegments));
  }

 private:
  // The one reader of the connection. Handling a segment finishes before the next is read, which
  // keeps each session's data in order but also means that a session with a full queue holds up
  // the others on this connection.
  static constant::Task<void> ReadLoop(std::shared_ptr<Connection> self) {
    for (;;) {
      auto seg = co_await self->reader_->Read(*self->conn_);
      if (!seg) {
        self->Fail(seg.error());
        co_return;
      }
      if (auto r = co_await self->Handle(std::move(*seg)); !r) {
        self->Fail(r.error());
        co_return;
      }
    }
  }

  // Returns a shared pointer, so the state stays valid even if Release removes the session while
  // the segment is being handled.
  std::shared_ptr<SessionState> Find(std::uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  constant::Task<Result<void>> Handle(Segment seg) {
    const auto& md = seg.md;
    // Acknowledgements are accepted but change nothing here unless they carry a payload. A type
    // outside this list is an error that makes ReadLoop end the whole connection.
    switch (md.type) {
      case openSessionResponse:
      case dataServerToClient:
        break;
      case closeSessionRequest:
      case closeSessionResponse:
      case ackServerToClient:
        break;
      default:
        co_return Unexpected(Errorf("mieru: unexpected protocol type %d", int(md.type)));
    }
    auto st = Find(md.sessionID);
    if (!st) co_return Result<void>{};  // a session closed here; late segments are dropped
    // A refusal ends this session alone. A response with status 0 goes on below, as it may already
    // carry data.
    if (md.type == openSessionResponse && md.status != 0) {
      {
        std::lock_guard lock(st->mu);
        st->err = Errorf("mieru: session refused with status %d", int(md.status));
      }
      st->readSig.Notify();
      co_return Result<void>{};
    }
    if (md.type == closeSessionRequest || md.type == closeSessionResponse) {
      std::uint32_t seq = 0;
      bool answer = false;
      {
        std::lock_guard lock(st->mu);
        st->eof = true;
        // A request is answered once, and not at all if this side has closed, since Close then
        // sends or skips its own request. A repeated request finds peerClosed set and just wakes
        // the reader.
        if (md.type == closeSessionRequest && !st->closed && !st->peerClosed) {
          st->peerClosed = answer = true;
          seq = st->sendSeq++;
        }
      }
      st->readSig.Notify();
      if (answer) {
        const std::uint32_t id = md.sessionID;
        // The answer leaves on a task of its own: the reader never waits for the writer.
        runtime::Spawn(
            ex_,
            [](std::shared_ptr<Connection> c, std::uint32_t id, std::uint32_t seq)
                -> constant::Task<void> {
              (void)co_await c->Send([&](SegmentWriter& w, std::vector<std::byte>& out) {
                Metadata m;
                m.type = closeSessionResponse;
                m.timestamp = NowMinutes();
                m.sessionID = id;
                m.seq = seq;
                w.Append(m, {}, out);
              });
            }(shared_from_this(), id, seq),
            "mieru close");
      }
      co_return Result<void>{};
    }
    if (seg.payload.empty()) co_return Result<void>{};
    // Bounded queue: the reader waits for room (or for the session to go away).
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        // Once the session is closed or failed, nobody will drain the queue, so the segment is
        // dropped and the loop goes on to serve other sessions.
        if (st->closed || !st->err.IsNil()) co_return Result<void>{};
        if (st->q.size() < kQueueSegments) {
          st->q.push_back(std::move(seg.payload));
          ++st->recvSeq;
          break;
        }
      }
      // Waits with st->mu released, as Read needs it to make room. Afterwards the loop checks both
      // the session's state and the queue again.
      co_await st->spaceSig.Wait(constant::Deadline());
    }
    st->readSig.Notify();
    co_return Result<void>{};
  }

  constant::StreamPtr conn_;
  constant::Executor ex_;
  // Held across co_await during a write, which is why it is a coroutine mutex. The plain mu_ below
  // must not be held over a suspension.
  net::AsyncMutex wmu_;
  std::shared_ptr<KeyCache> keys_;
  int max_;
  std::optional<SegmentWriter> writer_;  // under wmu_
  std::optional<SegmentReader> reader_;  // the read loop's
  std::vector<std::byte> buf_;           // under wmu_

  mutable std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<SessionState>> sessions_;
  int active_ = 0;  // slots taken, sessions not yet released
  bool dead_ = false;
  bool retired_ = false;
  Error err_;
};

namespace {

// One session used as a stream. Deadlines are not kept here: the outbound's wrapper keeps them.
class SessionStream final : public constant::Stream {
 public:
  SessionStream(std::shared_ptr<Connection> c, std::shared_ptr<SessionState> st)
      : c_(std::move(c)), st_(std::move(st)) {}
  // Gives the session's slot back even if the owner never called Close; after an explicit Close it
  // does nothing.
  ~SessionStream() override { Close(); }

  constant::Executor GetExecutor() override { return c_->Executor(); }

  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    for (;;) {
      {
        // Queued data comes before any error or end, so what arrived before the server closed or
        // the connection failed is still delivered. After a local Close the queue is empty and the
        // read fails.
        std::lock_guard lock(st_->mu);
        if (!st_->q.empty()) {
          auto& f = st_->q.front();
          // A read takes from one segment at most. A 1000-byte segment read into a 600-byte buffer
          // gives 600, then 400 on the next call, with off marking the place between them.
          const std::size_t n = std::min(buf.size(), f.size() - st_->off);
          std::copy_n(f.begin() + std::ptrdiff_t(st_->off), n, buf.begin());
          st_->off += n;
          if (st_->off == f.size()) {
            st_->q.pop_front();
            st_->off = 0;
            // Signalled when a whole segment is gone, because the queue limit counts segments, not
            // bytes.
            st_->spaceSig.Notify();
          }
          co_return n;
        }
        if (st_->closed) co_return Unexpected(ErrNetClosing());
        if (!st_->err.IsNil()) co_return Unexpected(st_->err);
        if (st_->eof) co_return Unexpected(ErrEOF());
      }
      // Checked before each wait, so that a cancelled read returns an error instead of waiting
      // again.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none)
        co_return Unexpected(ErrCanceled());
      co_await st_->readSig.Wait(constant::Deadline());
    }
  }

  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) co_return Unexpected(ErrNetClosing());
      if (!st_->err.IsNil()) co_return Unexpected(st_->err);
      if (st_->eof) co_return Unexpected(ErrClosedPipe());
    }
    std::span<const std::byte> rest = data;
    // The test of opened_ lets an empty first write still send the open request. Once the session
    // is open, an empty write sends nothing and returns 0.
    while (!rest.empty() || !opened_) {
      // Up to 8 segments per turn of the shared writer.
      auto r = co_await c_->Send([&](SegmentWriter& w, std::vector<std::byte>& out) {
        for (int i = 0; i < 8 && (!rest.empty() || !opened_); ++i) {
          Metadata m;
          m.timestamp = NowMinutes();
          m.sessionID = st_->id;
          // The read loop and the close paths also change these counters, and Window needs this
          // lock held.
          std::lock_guard lock(st_->mu);
          m.seq = st_->sendSeq++;
          std::size_t n;
          if (!opened_) {
            m.type = openSessionRequest;
            // The open request carries the start of the data itself, under its own size limit, so
            // opening costs no separate round trip.
            n = std::min(rest.size(), kMaxSessionPayload);
            opened_ = true;
          } else {
            m.type = dataClientToServer;
            n = std::min(rest.size(), kMaxPayload);
            m.unackSeq = st_->recvSeq;
            m.windowSize = c_->Window(*st_);
          }
          w.Append(m, rest.first(n), out);
          rest = rest.subspan(n);
        }
      });
      if (!r) co_return Unexpected(r.error());
    }
    co_return data.size();
  }

  void Close() override {
    bool peerClosed = false;
    std::uint32_t seq = 0;
    {
      std::lock_guard lock(st_->mu);
      // The first call does the work; later ones, the destructor's included, return here.
      // Otherwise the slot would be released twice.
      if (st_->closed) return;
      st_->closed = true;
      st_->q.clear();
      peerClosed = st_->peerClosed;
      seq = st_->sendSeq++;
    }
    // Wakes a pending Read, which then reports the close, and a read loop waiting for room, which
    // then drops its segment.
    st_->readSig.Notify();
    st_->spaceSig.Notify();
    // No request is needed if the server was never told of the session or has itself asked to
    // close; giving back the slot is enough.
    if (!opened_ || peerClosed) {
      c_->Release(st_->id);
      return;
    }
    // Close cannot wait, so a task sends the request. Release comes after the send, as releasing
    // the last slot closes the connection and would cut the request off; it also runs if the send
    // fails. The task holds the connection, not this stream, which may be gone by then.
    runtime::Spawn(
        c_->Executor(),
        [](std::shared_ptr<Connection> c, std::uint32_t id, std::uint32_t seq)
            -> constant::Task<void> {
          (void)co_await c->Send([&](SegmentWriter& w, std::vector<std::byte>& out) {
            Metadata m;
            m.type = closeSessionRequest;
            m.timestamp = NowMinutes();
            m.sessionID = id;
            m.seq = seq;
            w.Append(m, {}, out);
          });
          c->Release(id);
        }(c_, st_->id, seq),
        "mieru close");
  }

  constant::Addr LocalAddr() const override { return {}; }
  constant::Addr RemoteAddr() const override { return {}; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  std::shared_ptr<Connection> c_;
  std::shared_ptr<SessionState> st_;
  bool opened_ = false;  // openSessionRequest sent
};

}  // namespace

// The state of one run, from Start to Stop. Dials in progress share it, so it outlives Stop until
// the last of them returns.
struct Client::Running {
  std::string host;
  int portBegin = 0, portEnd = 0;
  int maxSessions = 4;
  std::shared_ptr<constant::Dialer> dialer;
  std::shared_ptr<KeyCache> keys;
  net::AsyncMutex acquireMu{runtime::DefaultExecutor()};
  // Guards conns, stopped and opened. It may be held while a connection's own lock is taken, never
  // the other way round.
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> conns;
  bool stopped = false;
  int opened = 0;
};

Client::Client() = default;
Client::~Client() { Stop(); }

// Start relies on these checks: it uses the first server, its first binding and the parsed port
// range without testing them again. A rejected config leaves the stored one in place, and a
// running client keeps its settings until the next Start.
Result<void> Client::Store(ClientConfig config) {
  if (!config.profileName || config.profileName->empty())
    return Unexpected(Error::New("profile name is not set"));
  if (!config.user.name || config.user.name->empty())
    return Unexpected(Error::New("user name is not set"));
  if (!config.user.password || config.user.password->empty())
    return Unexpected(Error::New("user password is not set"));
  if (config.servers.size() != 1)
    return Unexpected(Error::New("exactly one server endpoint is required"));
  const auto& s = config.servers[0];
  if (!s.ipAddress && !s.domainName)
    return Unexpected(Error::New("server endpoint has neither IP address nor domain name"));
  if (s.portBindings.size() != 1)
    return Unexpected(Error::New("exactly one port binding is required"));
  const auto& b = s.portBindings[0];
  if (b.protocol.value_or(TransportProtocol::TCP) != TransportProtocol::TCP)
    return Unexpected(Error::New("only TCP port bindings are supported"));
  // Equal means both are set or neither is; exactly one is required.
  if (b.port.has_value() == b.portRange.has_value())
    return Unexpected(Error::New("port binding needs either a port or a port range"));
  if (b.port && (*b.port < 1 || *b.port > 65535))
    return Unexpected(Errorf("invalid port %d", *b.port));
  if (b.portRange) {
    auto r = ParsePortRange(*b.portRange);
    if (!r) return Unexpected(r.error());
    // With the lower end at least 1, the upper at most 65535 and the two in order, every port
    // between them is valid.
    if (r->first < 1 || r->second > 65535 || r->first > r->second)
      return Unexpected(Errorf("invalid port range %s", *b.portRange));
  }
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  return {};
}

Result<ClientConfig> Client::Load() const {
  std::lock_guard lock(mu_);
  if (!config_) return Unexpected(Error::New("no client config"));
  return *config_;
}

bool Client::IsRunning() const {
  std::lock_guard lock(mu_);
  return run_ != nullptr;
}

// Counts successful dials of the current run, not connections still open. It is 0 when stopped and
// starts afresh with the next run.
int Client::ConnectionsOpened() const {
  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (!run) return 0;
  std::lock_guard lock(run->mu);
  return run->opened;
}

constant::Task<Result<void>> Client::Start(const context::Context& ctx) {
  auto cfg = Load();
  if (!cfg) co_return Unexpected(cfg.error());
  if (!cfg->dialer) co_return Unexpected(Error::New("no dialer in client config"));
  auto run = std::make_shared<Running>();
  const auto& s = cfg->servers[0];
  run->host = s.ipAddress ? *s.ipAddress : *s.domainName;
  const auto& b = s.portBindings[0];
  if (b.port) {
    // A single port becomes a range with equal ends, so Connect handles both forms.
    run->portBegin = run->portEnd = *b.port;
  } else {
    auto r = ParsePortRange(*b.portRange);
    run->portBegin = r->first;
    run->portEnd = r->second;
  }
  run->maxSessions = MaxSessions(cfg->multiplexing ? cfg->multiplexing->level : std::nullopt);
  run->dialer = cfg->dialer;
  run->keys = std::make_shared<KeyCache>(HashPassword(*cfg->user.password, *cfg->user.name));
  // The first connection proves the server reachable; the first session uses it.
  auto c = co_await Connect(ctx, run);
  if (!c) co_return Unexpected(c.error());
  {
    std::lock_guard lock(run->mu);
    run->conns.push_back(*c);
  }
  // The run is published after the first connection succeeds; a failed Start leaves run_ as it
  // was. That connection is pooled with no slot taken, ready for the first dial.
  std::lock_guard lock(mu_);
  run_ = run;
  co_return Result<void>{};
}

void Client::Stop() {
  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu_);
    // Emptying run_ makes later dials fail at once and a second Stop do nothing.
    run = std::move(run_);
  }
  if (!run) return;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(run->mu);
    // Set under the same lock that empties the pool. A dial still connecting either added its
    // connection before this, and it is ended below, or it sees the flag in Acquire.
    run->stopped = true;
    conns.swap(run->conns);
  }
  for (auto& c : conns) c->Fail(Error::New("mieru: client stopped"));
}

constant::Task<Result<std::shared_ptr<Connection>>> Client::Connect(
    const context::Context& ctx, std::shared_ptr<Running> run) {
  int port = run->portBegin;
  // Each connection draws its own port. For 2000-2010 the remainder is taken by 11, giving offsets
  // 0 to 10, so both ends are included.
  if (run->portEnd > run->portBegin)
    port += int(RandomU32() % std::uint32_t(run->portEnd - run->portBegin + 1));
  auto conn = co_await run->dialer->DialContext(
      ctx, "tcp", netip::JoinHostPort(run->host, std::to_string(port)));
  if (!conn) co_return Unexpected(conn.error());
  {
    std::lock_guard lock(run->mu);
    ++run->opened;
  }
  co_return std::make_shared<Connection>(std::move(*conn), run->keys, run->maxSessions);
}

constant::Task<Result<std::shared_ptr<Connection>>> Client::Acquire(
    const context::Context& ctx, std::shared_ptr<Running> run) {
  // Drops dead connections, then takes the first with a free slot, so older connections fill up
  // before newer ones.
  auto pick = [&]() -> std::shared_ptr<Connection> {
    std::lock_guard lock(run->mu);
    std::erase_if(run->conns, [](const auto& c) { return c->Dead(); });
    for (auto& c : run->conns)
      if (c->TryReserve()) return c;
    return nullptr;
  };
  // Without multiplexing every dial connects on its own; with it, dials that find no room
  // connect one at a time so that they fill the new connection.
  const bool serial = run->maxSessions > 1;
  // With 4 sessions per connection and an empty pool, five dials at once make two connections: the
  // first connects, three find room on it when their turn comes, and the fifth connects again.
  if (serial && !co_await run->acquireMu.Lock()) co_return Unexpected(ErrCanceled());
  struct Unlock {
    net::AsyncMutex* m;
    ~Unlock() {
      if (m) m->Unlock();
    }
  } unlock{serial ? &run->acquireMu : nullptr};
  // Runs after the wait for the lock, so a dial that queued behind another can use the connection
  // that one just added.
  if (auto c = pick()) co_return c;
  auto c = co_await Connect(ctx, run);
  if (!c) co_return Unexpected(c.error());
  (*c)->TryReserve();
  // The slot was taken before the connection joins the pool, so no other dial can fill it first.
  // The stop check and the insertion share one lock, so Stop cannot slip between them and leave a
  // live connection behind.
  std::lock_guard lock(run->mu);
  if (run->stopped) {
    (*c)->Fail(Error::New("mieru: client stopped"));
    co_return Unexpected(Error::New("mieru: client stopped"));
  }
  run->conns.push_back(*c);
  co_return *c;
}

constant::Task<Result<constant::StreamPtr>> Client::DialContext(const context::Context& ctx,
                                                                NetAddrSpec target) {
  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (!run) co_return Unexpected(Error::New("mieru client is not running"));
  auto c = co_await Acquire(ctx, run);
  if (!c) co_return Unexpected(c.error());
  // From here the stream owns the slot that Acquire took, and closing or destroying it gives the
  // slot back.
  auto stream = std::make_unique<SessionStream>(*c, (*c)->NewSession());
  const socks5::Addr addr = socks5::ParseAddr(target.String());
  if (addr.empty()) {
    // Nothing has been sent yet, so this releases the slot without a message to the server.
    stream->Close();
    co_return Unexpected(Errorf("mieru: invalid target %s", target.String()));
  }
  // The handshake's first write also sends the session's open request. Once it succeeds, the
  // stream carries the target's own bytes.
  auto h = co_await socks5::ClientHandshake(*stream, addr.View(), socks5::kCmdConnect, nullptr);
  if (!h) {
    stream->Close();
    co_return Unexpected(h.error());
  }
  co_return constant::StreamPtr(std::move(stream));
}

}  // namespace veyra::transport::mieru
