/*
 * Dials TCP relays and UDP associations over one shared QUIC connection. A dial takes the
 * reconnect lock, connects if there is no current connection, opens a stream and drops the lock;
 * its request and the answer then go over that stream. Incoming datagrams pass from a receive loop
 * through the session table, a defragmenter and a bounded queue to the reader. A UDP association
 * ends with its lifeline stream or its handle, and either way runs the same one-time cleanup.
 * Close() and Connect() meet under one mutex, so a connection finished after the close is shut
 * down and not stored.
 */
#include "engine/transport/hysteria/core/client.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <map>
#include <shared_mutex>

#include "engine/common/net/signal.h"
#include "engine/common/quic/errors.h"
#include "engine/log/log.h"

namespace veyra::transport::hysteria::core {

namespace asio = boost::asio;
using tuic::common::QuicStreamConn;
using StreamConnPtr = std::unique_ptr<QuicStreamConn>;

const Error& ErrClosed() {
  static const Error e = Error::New("closed");
  return e;
}

namespace {

// Received messages of one association; full or closed, new ones are dropped.
class MessageQueue {
 public:
  explicit MessageQueue(constant::Executor ex) : sig_(std::move(ex)) {}
  // With 1024 messages waiting the 1025th is refused and the older ones stay, so a slow reader
  // loses the newest packets.
  bool Push(UdpMessage m) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= kUdpQueueSize) return false;
    q_.push_back(std::move(m));
    sig_.Notify();
    return true;
  }
  // The order of the checks matters: queued messages come first, so those pushed before Close()
  // are still delivered, and one that is already there is returned even when the deadline has
  // passed. The inner scope releases the lock before the wait.
  Task<Result<UdpMessage>> Pop(constant::Deadline dl) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!q_.empty()) {
          UdpMessage m = std::move(q_.front());
          q_.pop_front();
          co_return m;
        }
        if (closed_) co_return Unexpected(ErrClosed());
      }
      // A default-constructed deadline means no limit.
      if (dl != constant::Deadline() && constant::DeadlineClock::now() >= dl)
        co_return Unexpected(ErrTimeout());
      // Waking up proves nothing by itself: the loop looks at the queue, the flag and the clock
      // again.
      co_await sig_.Wait(dl);
    }
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    sig_.Notify();
  }

 private:
  net::Signal sig_;
  std::mutex mu_;
  std::deque<UdpMessage> q_;
  bool closed_ = false;
};

// Receiving side of one association. The table and the QuicPktConn both own it, so a reader can
// drain the queue after the table entry is gone.
struct Session {
  explicit Session(constant::Executor ex) : queue(std::move(ex)) {}
  MessageQueue queue;
  std::mutex defragMu;  // an old connection's receive loop may still feed it
  Defragger defrag;
};

// Lookups and the count take the lock shared; adding and erasing an entry take it exclusively.
struct Sessions {
  std::shared_mutex mu;
  std::map<std::uint32_t, std::shared_ptr<Session>> m;
};

// Draws again on 0, the id that unfragmented messages carry. Bytes 0x12 and 0x34 give 0x1234. A
// failing random source ends the process.
std::uint16_t RandomMsgID() {
  for (;;) {
    unsigned char b[2];
    if (RAND_bytes(b, 2) != 1) std::abort();
    const std::uint16_t v = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    if (v != 0) return v;
  }
}

// The byte count is dropped: a Write() that reports no error is taken to have written the whole
// span.
Task<Result<void>> WriteAll(QuicStreamConn& s, std::span<const std::byte> b) {
  auto r = co_await s.Write(b);
  if (!r) co_return Unexpected(r.error());
  co_return Result<void>();
}

// A relayed TCP connection; with fast open its first read takes the server's answer.
class QuicConn final : public constant::Stream {
 public:
  QuicConn(StreamConnPtr s, bool established) : s_(std::move(s)), established_(established) {}
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    // The flag is set after a good answer, so later reads go straight to the stream. Reads must
    // not overlap before that, or two of them would parse the same answer.
    if (!established_) {
      auto resp = co_await ReadServerResponse(*s_);
      if (!resp) {
        s_->Close();
        co_return Unexpected(resp.error());
      }
      if (!resp->OK) {
        s_->Close();
        co_return Unexpected("connection rejected: " + resp->Message);
      }
      established_ = true;
    }
    co_return co_await s_->Read(buf);
  }
  // With fast open this does not wait for the server's answer, so data may leave before the
  // request is accepted or refused.
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    return s_->Write(data);
  }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }

 private:
  StreamConnPtr s_;
  bool established_;
};

// What an association and its lifeline task share.
struct Assoc {
  StreamConnPtr stream;
  std::function<void()> closeFn;
  std::once_flag once;
  // Reached from the handle's Close(), its destructor and the lifeline task, in any order; the
  // flag lets one of them do the work. The table entry goes before the stream is closed.
  void Close() {
    std::call_once(once, [&] {
      if (closeFn) closeFn();
      stream->Close();
    });
  }
};

// The caller's handle. Packets arrive through the session queue and leave as datagrams on the
// connection; the stream carries none of them.
class QuicPktConn final : public UDPConn {
 public:
  QuicPktConn(transport::ConnectionPtr conn, std::shared_ptr<Assoc> a, std::uint32_t id,
              std::shared_ptr<Session> s)
      : conn_(std::move(conn)), a_(std::move(a)), id_(id), s_(std::move(s)) {}
  // The lifeline task owns the Assoc too, so dropping the handle alone would not end the
  // association.
  ~QuicPktConn() override { a_->Close(); }

  Task<Result<std::pair<Bytes, std::string>>> ReadFrom() override {
    auto m = co_await s_->queue.Pop(readDeadline_.load());
    if (!m) co_return Unexpected(m.error());
    co_return std::pair<Bytes, std::string>{std::move(m->Data), JoinHostPort(m->Host, m->Port)};
  }

  // Sends the packet whole first and fragments it only when the connection reports it as too
  // large. For 3000 bytes to a one-byte host with a limit of 1200, the fragments carry 1185, 1185
  // and 630 bytes.
  Task<Result<void>> WriteTo(std::span<const std::byte> data, std::string addr) override {
    auto hp = SplitHostPort(addr);
    if (!hp) co_return Unexpected(hp.error());
    UdpMessage m;
    m.SessionID = id_;
    m.Host = std::move(hp->first);
    m.Port = hp->second;
    m.Data.assign(data.begin(), data.end());
    auto enc = EncodeUdpMessage(m);
    if (!enc) co_return Unexpected(enc.error());
    auto r = co_await conn_->SendDatagram(*enc);
    if (r) co_return Result<void>();
    const quic::QuicError* q = quic::QuicOf(r.error());
    // For this kind of error, code holds the datagram size limit, which becomes the fragment size
    // below.
    if (!q || q->kind != quic::QuicError::Kind::kDatagramTooLarge) co_return Unexpected(r.error());
    // The id is set before the split so that all fragments share it and the receiver can group
    // them.
    m.MsgID = RandomMsgID();
    auto frags = FragUDPMessage(m, q->code);
    if (!frags) co_return Unexpected(frags.error());
    for (const auto& f : *frags) {
      auto fe = EncodeUdpMessage(f);
      if (!fe) co_return Unexpected(fe.error());
      // An error here stops the rest, but fragments already sent are not taken back.
      auto fr = co_await conn_->SendDatagram(*fe);
      if (!fr) co_return Unexpected(fr.error());
    }
    co_return Result<void>();
  }

  Result<void> Close() override {
    a_->Close();
    return {};
  }
  constant::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override {
    readDeadline_ = t;
    a_->stream->SetReadDeadline(t);
  }
  void SetWriteDeadline(constant::Deadline t) override { a_->stream->SetWriteDeadline(t); }

 private:
  transport::ConnectionPtr conn_;
  std::shared_ptr<Assoc> a_;
  std::uint32_t id_;
  std::shared_ptr<Session> s_;
  // Atomic, so that setting it does not race with a ReadFrom() loading it.
  std::atomic<constant::Deadline> readDeadline_{constant::Deadline()};
};

// Reads the lifeline and drops what comes; its end ends the association.
Task<void> WatchLifeline(std::shared_ptr<Assoc> a) {
  std::array<std::byte, 1024> buf;
  for (;;) {
    auto r = co_await a->stream->Read(buf);
    if (!r) break;
  }
  a->Close();
}

}  // namespace

// Shared ownership lets dials under way outlive the Client, while the receive loop refers to it
// weakly.
struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(ClientConfig c, std::shared_ptr<transport::ClientTransport> t, constant::Executor e)
      : cfg(std::move(c)), transport(std::move(t)), ex(e), reconnect(e) {}

  // The current connection, its control stream (kept open and idle) and its sessions.
  struct ConnState {
    transport::ConnectionPtr conn;
    StreamConnPtr control;
    std::shared_ptr<Sessions> sessions;
  };

  ClientConfig cfg;
  std::shared_ptr<transport::ClientTransport> transport;
  constant::Executor ex;
  // Held across the whole connect, unlike mu: dials that arrive during a handshake wait here and
  // then use its connection, and do not start their own.
  net::AsyncMutex reconnect;
  mutable std::mutex mu;  // guards cur and closed; never held across co_await
  std::shared_ptr<ConnState> cur;
  bool closed = false;

  // Returns a counted reference, so the state stays valid for the caller when a reconnect or
  // Close() replaces it.
  std::shared_ptr<ConnState> Current() const {
    std::lock_guard lock(mu);
    return cur;
  }

  // Static and given a weak pointer, so a loop waiting for a datagram does not keep the Impl
  // alive. The strong reference lasts for the handling of one datagram. The loop ends when
  // receiving fails or the Impl is gone.
  static Task<void> ReceiveLoop(std::weak_ptr<Impl> weak, transport::ConnectionPtr conn) {
    for (;;) {
      auto d = co_await conn->ReceiveDatagram();
      if (!d) co_return;
      auto m = DecodeUdpMessage(*d);
      // A datagram that does not decode is skipped; it must not stop delivery for the other
      // sessions.
      if (!m) continue;
      auto self = weak.lock();
      if (!self) co_return;
      auto st = self->Current();
      if (!st) continue;
      std::shared_ptr<Session> s;
      {
        // The session is copied out under the lock, so reassembly and queueing run without
        // blocking the table.
        std::shared_lock lock(st->sessions->mu);
        auto it = st->sessions->m.find(m->SessionID);
        if (it != st->sessions->m.end()) s = it->second;
      }
      if (!s) continue;  // no such session here
      std::optional<UdpMessage> whole;
      {
        std::lock_guard lock(s->defragMu);
        whole = s->defrag.Feed(std::move(*m));
      }
      if (whole) s->queue.Push(std::move(*whole));
    }
  }

  // Call with the reconnect lock held. The new state is stored in cur only after the server has
  // accepted the hello, so a failed attempt leaves cur as it was.
  Task<Result<void>> Connect(std::shared_ptr<udp::PacketDialer> dialer) {
    auto c = co_await transport->QUICDial(cfg.Protocol, cfg.ServerAddr, cfg.ServerPorts, cfg.TLS,
                                          cfg.QUIC, cfg.Obfuscator, cfg.HopInterval, dialer);
    if (!c) co_return Unexpected(c.error());
    auto conn = *c;
    // Every failure after the dial, except a refused login and a closed client, ends the new
    // connection through here.
    auto fail = [&](Error e) -> Result<void> {
      conn->CloseWithError(kCodeProtocolError, "protocol error");
      return Unexpected(std::move(e));
    };
    auto s = co_await conn->OpenStreamSync(constant::DeadlineClock::now() + kControlStreamTimeout);
    if (!s) co_return fail(s.error());
    auto control = std::make_unique<QuicStreamConn>(std::move(*s), conn->LocalAddr(),
                                                    conn->RemoteAddr(), nullptr);
    auto hello = EncodeClientHello({cfg.SendBPS, cfg.RecvBPS, cfg.Auth});
    if (!hello) co_return fail(hello.error());
    auto w = co_await WriteAll(*control, *hello);
    if (!w) co_return fail(w.error());
    auto sh = co_await ReadServerHello(*control);
    if (!sh) co_return fail(sh.error());
    if (!sh->OK) {
      conn->CloseWithError(kCodeAuthError, "auth error");
      co_return Unexpected("auth error: " + sh->Message);
    }
    // A grant of 0 gives no window and a pacer without rate: nothing could ever be sent.
    if (sh->RecvBPS == 0) co_return fail(Error::New("hysteria: server granted a send rate of 0"));
    // The rate is the server's receive limit, not cfg.SendBPS: asked for 1,250,000 and granted
    // 2,500,000, the controller gets 2,500,000. Without a factory the connection keeps the
    // controller it has.
    if (cfg.Congestion) conn->SetCongestionControl(cfg.Congestion(sh->RecvBPS));
    auto st = std::make_shared<ConnState>();
    st->conn = conn;
    st->control = std::move(control);
    st->sessions = std::make_shared<Sessions>();
    {
      // Close() may have run during the handshake. Testing closed and storing cur under one lock
      // leaves no gap in which a connection could be stored after Close() had looked for it.
      std::lock_guard lock(mu);
      if (closed) {
        conn->CloseWithError(kCodeOK, "");
        co_return Unexpected(ErrClosed());
      }
      cur = st;
    }
    // Started after cur is set, since the loop finds the session table through it.
    asio::co_spawn(conn->GetExecutor(), ReceiveLoop(weak_from_this(), conn), asio::detached);
    co_return Result<void>();
  }

  // Pairs the stream with the connection it belongs to; DialUDP() must register its session in
  // that connection's table even if cur has changed since.
  struct Opened {
    StreamConnPtr stream;
    std::shared_ptr<ConnState> st;
  };

  static Task<Result<Opened>> OpenOn(std::shared_ptr<ConnState> st) {
    auto s = co_await st->conn->OpenStream();
    if (!s) co_return Unexpected(s.error());
    co_return Opened{std::make_unique<QuicStreamConn>(std::move(*s), st->conn->LocalAddr(),
                                                      st->conn->RemoteAddr(), nullptr),
                     st};
  }

  Task<Result<Opened>> OpenStream(std::shared_ptr<udp::PacketDialer> dialer) {
    const bool locked = co_await reconnect.Lock();
    if (!locked) co_return Unexpected(ErrCanceled());
    // Releases the lock on every co_return below, errors included.
    struct Unlock {
      net::AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{reconnect};
    {
      std::lock_guard lock(mu);
      if (closed) co_return Unexpected(ErrClosed());
    }
    if (!Current()) {
      auto r = co_await Connect(dialer);
      if (!r) co_return Unexpected(r.error());
    }
    auto o = co_await OpenOn(Current());
    if (o) co_return o;
    // A temporary error, such as a reached stream limit, goes to the caller; reconnecting would
    // cut off the relays that still work.
    if (const auto* q = quic::QuicOf(o.error()); q && q->Temporary()) co_return o;
    // The connection is gone for good: a new one replaces it (the old ends on its own).
    auto r = co_await Connect(dialer);
    if (!r) co_return Unexpected(r.error());
    // There is one retry: a failure on the fresh connection goes to the caller, so a dial connects
    // at most twice.
    co_return co_await OpenOn(Current());
  }
};

Client::Client(ClientConfig cfg, std::shared_ptr<transport::ClientTransport> t,
               constant::Executor ex)
    : impl_(std::make_shared<Impl>(std::move(cfg), std::move(t), std::move(ex))) {}

Client::~Client() { (void)Close(); }

Task<Result<constant::StreamPtr>> Client::DialTCP(std::string host, std::uint16_t port,
                                                  std::shared_ptr<udp::PacketDialer> dialer) {
  // This copy keeps the Impl alive across the waits below, even if the Client is destroyed
  // meanwhile.
  auto impl = impl_;
  auto o = co_await impl->OpenStream(std::move(dialer));
  if (!o) co_return Unexpected(o.error());
  auto& s = o->stream;
  auto req = EncodeClientRequest({false, host, port});
  if (!req) {
    s->Close();
    co_return Unexpected(req.error());
  }
  auto w = co_await WriteAll(*s, *req);
  if (!w) {
    s->Close();
    co_return Unexpected(w.error());
  }
  // With fast open the answer stays unread in the stream and the QuicConn, made as not
  // established, takes it before any payload.
  if (!impl->cfg.FastOpen) {
    auto resp = co_await ReadServerResponse(*s);
    if (!resp) {
      s->Close();
      co_return Unexpected(resp.error());
    }
    if (!resp->OK) {
      s->Close();
      co_return Unexpected("connection rejected: " + resp->Message);
    }
  }
  co_return constant::StreamPtr(std::make_unique<QuicConn>(std::move(s), !impl->cfg.FastOpen));
}

Task<Result<std::unique_ptr<UDPConn>>> Client::DialUDP(std::shared_ptr<udp::PacketDialer> dialer) {
  auto impl = impl_;
  auto o = co_await impl->OpenStream(std::move(dialer));
  if (!o) co_return Unexpected(o.error());
  auto& s = o->stream;
  auto req = EncodeClientRequest({true, "", 0});
  auto w = co_await WriteAll(*s, *req);
  if (!w) {
    s->Close();
    co_return Unexpected(w.error());
  }
  // Awaited with fast open too, because the answer carries the session id.
  auto resp = co_await ReadServerResponse(*s);
  if (!resp) {
    s->Close();
    co_return Unexpected(resp.error());
  }
  if (!resp->OK) {
    s->Close();
    co_return Unexpected("connection rejected: " + resp->Message);
  }
  const std::uint32_t id = resp->UDPSessionID;
  auto session = std::make_shared<Session>(o->st->conn->GetExecutor());
  std::weak_ptr<Sessions> table = o->st->sessions;
  {
    // If the server reuses an id still in the table, the former queue is closed; its reader would
    // otherwise wait for messages that now go to the new session.
    std::unique_lock lock(o->st->sessions->mu);
    if (auto it = o->st->sessions->m.find(id); it != o->st->sessions->m.end())
      it->second->queue.Close();  // replaced
    o->st->sessions->m[id] = session;
  }
  auto a = std::make_shared<Assoc>();
  a->stream = std::move(s);
  // Holds the table and the session weakly, so an association left from a replaced connection does
  // not keep that table alive. With the table gone, closing the queue is all that remains.
  a->closeFn = [table, id, weakSession = std::weak_ptr<Session>(session)] {
    auto t = table.lock();
    auto mine = weakSession.lock();
    if (!t) {
      if (mine) mine->queue.Close();
      return;
    }
    // The queue is closed and the entry erased under one lock, so a reader woken by the close that
    // then calls UdpSessions() no longer counts this entry.
    std::unique_lock lock(t->mu);
    auto it = t->m.find(id);
    // Only this association's own entry: a later one with the same id stays.
    if (it != t->m.end() && it->second == mine) {
      it->second->queue.Close();
      t->m.erase(it);
    } else if (mine) {
      mine->queue.Close();
    }
  };
  // Started after closeFn is set, because the task may call Close() at once.
  asio::co_spawn(a->stream->GetExecutor(), WatchLifeline(a), asio::detached);
  co_return std::unique_ptr<UDPConn>(
      std::make_unique<QuicPktConn>(o->st->conn, std::move(a), id, std::move(session)));
}

Result<void> Client::Close() {
  std::shared_ptr<Impl::ConnState> st;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
    // Taken out under the lock, so later callers find no connection; the close itself runs after
    // the lock is released. Queues are not touched here: the lifelines end with the connection and
    // close them.
    st = std::move(impl_->cur);
  }
  if (!st) return {};
  st->conn->CloseWithError(kCodeOK, "");
  return {};
}

std::size_t Client::UdpSessions() const {
  auto st = impl_->Current();
  if (!st) return 0;
  std::shared_lock lock(st->sessions->mu);
  return st->sessions->m.size();
}

}  // namespace veyra::transport::hysteria::core
