// A Hysteria server for tests, written from the protocol notes with a byte parser of its own
// (it shares nothing with the client's codec), and an in-memory QUIC connection that carries a
// client to it: streams are pipes, datagrams are queues with a size limit.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "engine/common/net/signal.h"
#include "engine/common/quic/errors.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/hysteria/transport/transport.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::hysteria::testing {

using constant::Task;
using Bytes = std::vector<std::byte>;

// Copies the characters as bytes, with no terminator added.
inline Bytes B(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()),
          reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

// Big-endian fields, as the protocol notes lay them out.
inline std::uint64_t BE(const Bytes& b, std::size_t at, int n) {
  // Shifts in one byte at a time, most significant first: 01 bb gives 0x01, then 0x01bb = 443. The
  // access through at() throws when the field runs past the end, so callers check or size the
  // buffer beforehand.
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b.at(at + i));
  return v;
}
inline void PutBE(Bytes& b, std::uint64_t v, int n) {
  // Appends the low n bytes of v, highest first, and drops any bits above them: PutBE(b, 443, 2)
  // adds 01 and bb.
  for (int i = n - 1; i >= 0; --i) b.push_back(std::byte((v >> (8 * i)) & 0xff));
}

// One UDP message as the fixture reads it.
struct FixtureMessage {
  std::uint32_t session = 0;
  std::string host;
  std::uint16_t port = 0, msgId = 0;
  std::uint8_t fragId = 0, fragCount = 0;
  Bytes data;
};

// Checks the size before each group of reads, since the host length and the data length both come
// from the datagram itself. Nothing is returned for a datagram cut short; bytes after the data are
// ignored.
inline std::optional<FixtureMessage> ParseMessage(const Bytes& d) {
  // Session id (4) and host length (2) must be present before the host length can be read.
  if (d.size() < 6) return std::nullopt;
  FixtureMessage m;
  m.session = static_cast<std::uint32_t>(BE(d, 0, 4));
  const std::size_t hl = BE(d, 4, 2);
  // The 8 bytes after the host are port, message id, fragment id, fragment count and data length:
  // 2 + 2 + 1 + 1 + 2.
  if (d.size() < 6 + hl + 8) return std::nullopt;
  m.host.assign(reinterpret_cast<const char*>(d.data()) + 6, hl);
  std::size_t p = 6 + hl;
  m.port = static_cast<std::uint16_t>(BE(d, p, 2));
  m.msgId = static_cast<std::uint16_t>(BE(d, p + 2, 2));
  m.fragId = static_cast<std::uint8_t>(d[p + 4]);
  m.fragCount = static_cast<std::uint8_t>(d[p + 5]);
  const std::size_t dl = BE(d, p + 6, 2);
  if (d.size() < p + 8 + dl) return std::nullopt;
  m.data.assign(d.begin() + static_cast<std::ptrdiff_t>(p + 8),
                d.begin() + static_cast<std::ptrdiff_t>(p + 8 + dl));
  return m;
}

// Writes the layout that ParseMessage reads, so an echoed message comes out field for field as it
// came in. Host and data must each fit a two-byte length.
inline Bytes BuildMessage(const FixtureMessage& m) {
  Bytes b;
  PutBE(b, m.session, 4);
  PutBE(b, m.host.size(), 2);
  auto h = B(m.host);
  b.insert(b.end(), h.begin(), h.end());
  PutBE(b, m.port, 2);
  PutBE(b, m.msgId, 2);
  b.push_back(std::byte{m.fragId});
  b.push_back(std::byte{m.fragCount});
  PutBE(b, m.data.size(), 2);
  b.insert(b.end(), m.data.begin(), m.data.end());
  return b;
}

// What the server answers and how it behaves. The server reads these without a lock, so set them
// before it starts serving.
struct FixtureOptions {
  bool authOk = true;
  std::string welcome = "welcome";
  std::uint64_t sendBPS = 12'500'000;  // the server's send rate
  std::uint64_t recvBPS = 2'500'000;   // what it accepts from the client
  bool rejectRequests = false;
  std::string rejectMessage = "blocked";
  bool noStreamCredit = false;  // a stream waiting for credit waits until its deadline
  bool discardTcp = false;      // TCP bytes are counted in tcpReceived instead of echoed
};

struct HelloRecord {
  // The hello as it came off the stream, the 19-byte head followed by the auth, so a test can
  // compare exact bytes as well as the parsed fields.
  Bytes raw;
  std::uint64_t sendBPS = 0, recvBPS = 0;
  Bytes auth;
};

// Serves streams and datagrams of connections; TCP requests are echoed back, UDP messages are
// echoed back datagram by datagram with the session they came in.
class FixtureServer : public std::enable_shared_from_this<FixtureServer> {
 public:
  // The server must be owned by a shared_ptr, because ServeStream calls shared_from_this().
  explicit FixtureServer(FixtureOptions o = {}) : opt(std::move(o)) {}

  using SendFn = std::function<void(Bytes)>;

  // The first stream of a connection is the control stream.
  Task<void> ServeStream(std::shared_ptr<constant::Stream> s, bool control) {
    // Keeps the server alive while this body runs; the fixtures spawn it detached, so no caller
    // waits for it.
    auto self = shared_from_this();
    if (control) {
      // Version, two eight-byte rates and the auth length, 19 bytes in all. The length at offset
      // 17 then says how much more to read.
      Bytes head(1 + 8 + 8 + 2);
      if (!co_await socks5::ReadFull(*s, head)) co_return;
      HelloRecord h;
      h.sendBPS = BE(head, 1, 8);
      h.recvBPS = BE(head, 9, 8);
      h.auth.resize(BE(head, 17, 2));
      // With no auth there is nothing to wait for, so the read is skipped.
      if (!h.auth.empty() && !co_await socks5::ReadFull(*s, h.auth)) co_return;
      h.raw = head;
      h.raw.insert(h.raw.end(), h.auth.begin(), h.auth.end());
      {
        // The lock covers just the append and is gone before the next co_await; a std::mutex must
        // not be held while the coroutine is suspended, as it may resume on another thread.
        std::lock_guard lock(mu);
        hellos.push_back(h);
      }
      Bytes out;
      // A refused login differs only in this byte: the rates and the message are still sent, and
      // the stream stays open for the client to close.
      out.push_back(std::byte{opt.authOk ? std::uint8_t{1} : std::uint8_t{0}});
      PutBE(out, opt.sendBPS, 8);
      PutBE(out, opt.recvBPS, 8);
      PutBE(out, opt.welcome.size(), 2);
      auto w = B(opt.welcome);
      out.insert(out.end(), w.begin(), w.end());
      (void)co_await s->Write(out);
      // Kept open and idle until the client goes.
      Bytes sink(256);
      while (co_await s->Read(sink)) {
      }
      co_return;
    }
    // The flag and the host length come first, which gives the size of the remainder: for
    // "example.com" that is 11 + 2 = 13 bytes, the host and then the port.
    Bytes head(3);
    if (!co_await socks5::ReadFull(*s, head)) co_return;
    const bool udp = head[0] != std::byte{0};
    Bytes rest(BE(head, 1, 2) + 2);
    if (!co_await socks5::ReadFull(*s, rest)) co_return;
    {
      std::lock_guard lock(mu);
      requests.push_back({udp,
                          std::string(reinterpret_cast<const char*>(rest.data()), rest.size() - 2),
                          static_cast<std::uint16_t>(BE(rest, rest.size() - 2, 2))});
    }
    std::uint32_t id = 0;
    // Only an accepted UDP request uses up a session id; a TCP or rejected request is answered
    // with 0.
    if (udp && !opt.rejectRequests) {
      std::lock_guard lock(mu);
      id = nextSession++;
    }
    Bytes resp;
    resp.push_back(std::byte{opt.rejectRequests ? std::uint8_t{0} : std::uint8_t{1}});
    PutBE(resp, id, 4);
    const std::string msg = opt.rejectRequests ? opt.rejectMessage : "ok";
    PutBE(resp, msg.size(), 2);
    auto mb = B(msg);
    resp.insert(resp.end(), mb.begin(), mb.end());
    if (!co_await s->Write(resp)) co_return;
    // The answer is written before the close, so the client can still read the reason and then
    // meets the end of the stream.
    if (opt.rejectRequests) {
      s->Close();
      co_return;
    }
    // The handler takes over the stream after the answer: this path returns without closing it, so
    // closing is left to the handler or to the last owner.
    if (!udp && tcpHandler) {
      const std::string host(reinterpret_cast<const char*>(rest.data()), rest.size() - 2);
      co_await tcpHandler(s, host, static_cast<std::uint16_t>(BE(rest, rest.size() - 2, 2)));
      co_return;
    }
    if (udp) {
      {
        std::lock_guard lock(mu);
        // Registered once the answer has been written, so that EndSession can find the stream by
        // its id. Closing it there makes the Read below fail and ends this coroutine.
        sessionEnds[id] = s;
      }
      // The lifeline stays open until either side closes it; what comes on it is ignored.
      Bytes sink(256);
      while (co_await s->Read(sink)) {
      }
      s->Close();
      co_return;
    }
    Bytes buf(16384);  // echo
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      // Counts without writing back, which lets a test measure upload alone. The counter is atomic
      // because mu is not held here.
      if (opt.discardTcp) {
        tcpReceived += *n;
        continue;
      }
      if (!co_await s->Write(std::span(buf).first(*n))) break;
    }
    s->Close();
  }

  // A datagram from the client; `send` reaches the client.
  void OnDatagram(const Bytes& d, const SendFn& send) {
    // Parsing needs no shared state and so runs before the lock. A datagram that does not parse is
    // only counted and gets no answer.
    auto m = ParseMessage(d);
    std::lock_guard lock(mu);
    if (!m) {
      ++badDatagrams;
      return;
    }
    messages.push_back(*m);
    // Called with mu held, so a send function must not lock the server's mu again. Each fragment
    // is echoed by itself, without reassembly, under its own message and fragment ids.
    if (echo) send(BuildMessage(*m));
  }

  void EndSession(std::uint32_t id) {
    std::lock_guard lock(mu);
    // An id that is not registered is ignored.
    if (auto it = sessionEnds.find(id); it != sessionEnds.end()) it->second->Close();
  }

  struct Request {
    bool udp;
    std::string host;
    std::uint16_t port;
  };
  FixtureOptions opt;
  // Guards the records, the session table and its counter, and the gate. The streams and the
  // datagrams of several connections may reach them at once, so tests should lock it too when
  // reading while the server runs.
  std::mutex mu;
  std::vector<HelloRecord> hellos;
  std::vector<Request> requests;
  std::vector<FixtureMessage> messages;
  int badDatagrams = 0;
  bool echo = true;
  std::atomic<std::uint64_t> tcpReceived{0};
  // Set before serving: the QUIC fixture's sender for each session, and what serves a TCP
  // request after the answer instead of the echo (a relay to the named host).
  std::function<quic::CongestionControlPtr()> sessionCongestion;
  std::function<Task<void>(std::shared_ptr<constant::Stream>, std::string, std::uint16_t)>
      tcpHandler;
  // When set (under mu), the QUIC fixture holds each datagram's echo: `arrived` once it came
  // in, sent when `release` is notified.
  struct Gate {
    // Two separate signals, so the test can wait for the datagram to come in, act while the echo
    // is held, and then let it go.
    explicit Gate(constant::Executor e) : arrived(e), release(e) {}
    net::Signal arrived, release;
  };
  std::shared_ptr<Gate> gate;

  // Starts above zero, so a UDP session id can be told from the 0 given to TCP requests.
  std::uint32_t nextSession = 7;
  std::map<std::uint32_t, std::shared_ptr<constant::Stream>> sessionEnds;
};

// A buffered in-memory stream pair, as QUIC streams are: writes never wait for the reader.
class BufferedEnd final : public constant::Stream {
 public:
  // Owned jointly by both ends, so one end can still read what was buffered after the other has
  // been destroyed.
  struct State {
    explicit State(constant::Executor e) : ex(e), sig{net::Signal(e), net::Signal(e)} {}
    constant::Executor ex;
    std::mutex mu;
    std::deque<std::byte> buf[2];  // buf[i]: bytes for side i to read
    bool closed[2] = {false, false};
    // sig[i] wakes the reader of side i, matching buf[i].
    net::Signal sig[2];
  };
  BufferedEnd(std::shared_ptr<State> s, int side) : s_(std::move(s)), side_(side) {}
  // Dropping an end counts as closing it, so the peer sees the end of the stream and is not left
  // waiting.
  ~BufferedEnd() override { Close(); }
  static std::pair<std::unique_ptr<BufferedEnd>, std::unique_ptr<BufferedEnd>> Pair(
      constant::Executor ex) {
    auto st = std::make_shared<State>(ex);
    return {std::make_unique<BufferedEnd>(st, 0), std::make_unique<BufferedEnd>(st, 1)};
  }
  constant::Executor GetExecutor() override { return s_->ex; }
  Task<Result<std::size_t>> Read(std::span<std::byte> out) override {
    for (;;) {
      constant::Deadline dl;
      {
        std::lock_guard lock(s_->mu);
        auto& b = s_->buf[side_];
        // The order of these checks matters. A side that closed itself fails at once, even with
        // bytes buffered; a side whose peer closed first drains its buffer and only then gets the
        // end of the stream.
        if (s_->closed[side_]) co_return Unexpected(ErrNetClosing());
        if (!b.empty()) {
          // Hands out what is there, up to the size of out, without waiting to fill it: 10
          // buffered bytes read into 4 give 4, and 6 stay for the next call.
          const std::size_t n = std::min(out.size(), b.size());
          std::copy_n(b.begin(), n, out.begin());
          b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (s_->closed[1 - side_]) co_return Unexpected(ErrEOF());
        dl = readDeadline_;
      }
      // A default deadline means none. The test comes after the buffer check, so bytes already
      // there are returned even past the deadline.
      if (dl != constant::Deadline() && constant::DeadlineClock::now() >= dl)
        co_return Unexpected(ErrTimeout());
      // Waits with the lock released, or the writer could never add bytes. The wake may come from
      // data, a close or the deadline, so the loop looks at the state afresh.
      co_await s_->sig[side_].Wait(dl);
    }
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    {
      std::lock_guard lock(s_->mu);
      // Fails when either side has closed, since nobody would read the bytes.
      if (s_->closed[side_] || s_->closed[1 - side_]) co_return Unexpected(ErrClosedPipe());
      s_->buf[1 - side_].insert(s_->buf[1 - side_].end(), d.begin(), d.end());
    }
    s_->sig[1 - side_].Notify();
    co_return d.size();
  }
  void Close() override {
    {
      std::lock_guard lock(s_->mu);
      // A second close does nothing, which matters because the destructor closes again after an
      // explicit Close.
      if (s_->closed[side_]) return;
      s_->closed[side_] = true;
    }
    // Both readers must wake: the one on this side to fail with ErrNetClosing, the one on the
    // other side to see the end of the stream.
    s_->sig[0].Notify();
    s_->sig[1].Notify();
  }
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline t) override {
    std::lock_guard lock(s_->mu);
    readDeadline_ = t;
  }
  // Has no effect, as a write never waits.
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  std::shared_ptr<State> s_;
  int side_;
  constant::Deadline readDeadline_{};
};

// A stream of the in-memory connection.
class PipeQuicStream final : public transport::QuicStream {
 public:
  PipeQuicStream(constant::StreamPtr p, std::uint64_t id) : p_(std::move(p)), id_(id) {}
  constant::Executor GetExecutor() override { return p_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return p_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override { return p_->Write(d); }
  void Close() override { p_->Close(); }
  constant::Addr LocalAddr() const override { return p_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return p_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { p_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { p_->SetWriteDeadline(t); }
  // Cancelling either direction closes the whole pipe, and the error code is not passed on.
  void CancelRead(std::uint64_t) override { p_->Close(); }
  void CancelWrite(std::uint64_t) override { p_->Close(); }
  std::uint64_t StreamID() const override { return id_; }

 private:
  constant::StreamPtr p_;
  std::uint64_t id_;
};

// A client QUIC connection to a FixtureServer, in memory.
class FakeConnection final : public transport::Connection,
                             public std::enable_shared_from_this<FakeConnection> {
 public:
  explicit FakeConnection(std::shared_ptr<FixtureServer> srv)
      : srv_(std::move(srv)), ex_(runtime::DefaultExecutor()), sig_(ex_) {}

  constant::Executor GetExecutor() override { return ex_; }
  Task<Result<std::unique_ptr<transport::QuicStream>>> OpenStream() override {
    std::lock_guard lock(mu);
    if (closed) co_return Unexpected(Error::New("connection closed"));
    // Zero means no limit. The count is of streams opened so far, not of those still open, so
    // closing one gives nothing back: with a limit of 1 only the control stream opens.
    if (streamLimit && opened >= streamLimit) co_return Unexpected(quic::StreamLimitError());
    if (failOpen) co_return Unexpected(Error::New("open failed"));
    co_return OpenLocked();
  }
  Task<Result<std::unique_ptr<transport::QuicStream>>> OpenStreamSync(
      constant::Deadline dl) override {
    std::lock_guard lock(mu);
    // Recorded before the checks, so a test can see the deadline even when the call fails.
    syncDeadline = dl;
    if (closed) co_return Unexpected(Error::New("connection closed"));
    // Reports the timeout at once without sleeping until dl, so tests of this case take no real
    // time.
    if (srv_->opt.noStreamCredit) co_return Unexpected(ErrTimeout());
    co_return OpenLocked();
  }
  Task<Result<void>> SendDatagram(std::span<const std::byte> p) override {
    {
      // The lock must end before OnDatagram: the server may echo within that call, and Deliver
      // locks this same mutex.
      std::lock_guard lock(mu);
      if (closed) co_return Unexpected(Error::New("connection closed"));
      // Only datagrams that pass this check are counted and reach the server; the error carries
      // the limit, so the sender can split to fit.
      if (p.size() > maxDatagram) co_return Unexpected(quic::DatagramTooLargeError(maxDatagram));
      ++datagramsSent;
    }
    // A weak reference, so the callback does not prolong the connection's life; an echo for a
    // connection that is gone is dropped.
    std::weak_ptr<FakeConnection> weak = weak_from_this();
    srv_->OnDatagram(Bytes(p.begin(), p.end()), [weak](Bytes d) {
      if (auto c = weak.lock()) c->Deliver(std::move(d));
    });
    co_return Result<void>();
  }
  Task<Result<std::vector<std::byte>>> ReceiveDatagram() override {
    for (;;) {
      {
        std::lock_guard lock(mu);
        // Looks at the queue before closed, so datagrams that arrived before the close are still
        // handed out.
        if (!in_.empty()) {
          Bytes d = std::move(in_.front());
          in_.pop_front();
          co_return d;
        }
        if (closed) co_return Unexpected(Error::New("connection closed"));
      }
      co_await sig_.Wait(constant::Deadline());
    }
  }
  void CloseWithError(std::uint64_t code, std::string reason) override {
    {
      std::lock_guard lock(mu);
      // The first close wins: later calls leave the recorded code and reason as they are.
      if (closed) return;
      closed = true;
      closeCode = code;
      closeReason = std::move(reason);
      // Ends the server's coroutines and lets client reads finish, once they have drained what was
      // buffered.
      for (auto& s : serverEnds_) s->Close();
    }
    sig_.Notify();
  }
  void SetCongestionControl(quic::CongestionControlPtr c) override {
    std::lock_guard lock(mu);
    // Only kept for a test to inspect; nothing here paces the traffic.
    cc = std::move(c);
  }
  constant::Addr LocalAddr() const override {
    return constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:40000"));
  }
  constant::Addr RemoteAddr() const override {
    return constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:443"));
  }

  // A datagram from the server.
  void Deliver(Bytes d) {
    {
      std::lock_guard lock(mu);
      // What arrives after the close is dropped.
      if (closed) return;
      in_.push_back(std::move(d));
    }
    sig_.Notify();
  }

  std::mutex mu;
  bool closed = false, failOpen = false;
  // Stands for "not closed yet", so that a close with code 0 can be told apart.
  std::uint64_t closeCode = ~0ull;
  std::string closeReason;
  constant::Deadline syncDeadline{};  // the last OpenStreamSync's
  std::size_t streamLimit = 0, opened = 0, maxDatagram = 1200, datagramsSent = 0;
  quic::CongestionControlPtr cc;

 private:
  // The caller holds mu, which protects opened and serverEnds_.
  std::unique_ptr<transport::QuicStream> OpenLocked() {
    auto [a, b] = BufferedEnd::Pair(ex_);
    // True for the first stream of this connection only; the server reads it as a hello and the
    // later ones as requests.
    const bool control = opened++ == 0;
    // Shared with the connection, which closes it when it closes.
    std::shared_ptr<constant::Stream> srvEnd(std::move(b));
    serverEnds_.push_back(srvEnd);
    boost::asio::co_spawn(ex_, srv_->ServeStream(srvEnd, control), boost::asio::detached);
    // opened has already been raised, hence the - 1: the ids run 0, 4, 8, as QUIC numbers the
    // bidirectional streams a client opens.
    return std::make_unique<PipeQuicStream>(std::move(a), (opened - 1) * 4);
  }

  std::shared_ptr<FixtureServer> srv_;
  constant::Executor ex_;
  net::Signal sig_;
  std::deque<Bytes> in_;
  std::vector<std::shared_ptr<constant::Stream>> serverEnds_;
};

// A transport whose dials make FakeConnections to one fixture server.
class FakeTransport final : public transport::ClientTransport {
 public:
  explicit FakeTransport(std::shared_ptr<FixtureServer> srv)
      : ClientTransport(nullptr), srv_(std::move(srv)) {}
  Task<Result<transport::ConnectionPtr>> QUICDial(std::string protocol, std::string, std::string,
                                                  transport::TLSConfig, transport::QUICConfig,
                                                  obfs::ObfuscatorPtr, std::chrono::nanoseconds,
                                                  std::shared_ptr<udp::PacketDialer>) override {
    // Counted before the protocol check, so failed dials are included.
    ++dials;
    if (protocol == "faketcp") co_return Unexpected("faketcp is not supported on this platform");
    auto c = std::make_shared<FakeConnection>(srv_);
    // Kept so a test can reach each connection after the dial; this also holds them alive as long
    // as the transport.
    conns.push_back(c);
    co_return transport::ConnectionPtr(c);
  }
  std::atomic<int> dials{0};
  std::vector<std::shared_ptr<FakeConnection>> conns;

 private:
  std::shared_ptr<FixtureServer> srv_;
};

}  // namespace veyra::transport::hysteria::testing
