#include "engine/transport/tuic/session/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <deque>
#include <mutex>

#include "engine/common/net/signal.h"
#include "engine/common/quic/errors.h"
#include "engine/common/utils/uuid.h"
#include "engine/transport/tuic/common/congestion.h"

namespace veyra::transport::tuic {

namespace asio = boost::asio;

namespace {

quic::ByteView View(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

std::vector<std::byte> ToBytes(const quic::Bytes& b) {
  const auto* p = reinterpret_cast<const std::byte*>(b.data());
  return {p, p + b.size()};
}

// Reads a peer's one-way stream to its end (at most `limit` bytes), then stops it.
Task<Result<std::vector<std::byte>>> ReadWhole(quic::StreamConn& s, std::size_t limit) {
  std::vector<std::byte> out;
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) break;
      s.CancelRead(0);
      co_return Unexpected(n.error());
    }
    if (out.size() + *n > limit) {
      s.CancelRead(0);
      co_return Unexpected(Error::New("tuic: unidirectional stream over " + std::to_string(limit) + " bytes"));
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
  s.CancelRead(0);
  co_return out;
}

// The peer's one-way streams, all read at once, each whole, handed out in the order they were
// opened. Read one at a time, the data of the streams behind the one being read would hold
// the connection's window, and a sender whose streams share packets would wait for credit that
// never comes. A stream that fails (reset, over the limit) is left out; the end of the
// connection ends the hand-out.
class UniStreams : public std::enable_shared_from_this<UniStreams> {
 public:
  UniStreams(std::shared_ptr<quic::Session> s, std::size_t limit)
      : s_(std::move(s)), limit_(limit), sig_(s_->GetExecutor()) {}

  void Start() {
    asio::co_spawn(s_->GetExecutor(), AcceptLoop(shared_from_this()), asio::detached);
  }

  // One consumer at a time.
  Task<Result<std::vector<std::byte>>> Next() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        while (!slots_.empty() && slots_.front()->done) {
          auto slot = std::move(slots_.front());
          slots_.pop_front();
          if (slot->data) co_return std::move(*slot->data);
        }
        if (slots_.empty() && !end_.IsNil()) co_return Unexpected(end_);
      }
      co_await sig_.Wait(constant::Deadline());
    }
  }

 private:
  struct Slot {
    bool done = false;
    std::optional<std::vector<std::byte>> data;
  };

  static Task<void> AcceptLoop(std::shared_ptr<UniStreams> self) {
    for (;;) {
      auto st = co_await self->s_->AcceptUniStream();
      auto slot = std::make_shared<Slot>();
      {
        std::lock_guard lock(self->mu_);
        if (!st) {
          self->end_ = st.error();
        } else {
          self->slots_.push_back(slot);
        }
      }
      if (!st) {
        self->sig_.Notify();
        co_return;
      }
      asio::co_spawn(self->s_->GetExecutor(), ReadOne(self, slot, std::move(*st)), asio::detached);
    }
  }

  static Task<void> ReadOne(std::shared_ptr<UniStreams> self, std::shared_ptr<Slot> slot,
                            quic::StreamConnPtr st) {
    auto d = co_await ReadWhole(*st, self->limit_);
    {
      std::lock_guard lock(self->mu_);
      slot->done = true;
      if (d) slot->data = std::move(*d);
    }
    self->sig_.Notify();
  }

  std::shared_ptr<quic::Session> s_;
  const std::size_t limit_;
  net::Signal sig_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Slot>> slots_;  // in the order the streams were accepted
  Error end_;
};

// What both sides do on a session.
class SessionOps {
 public:
  explicit SessionOps(std::shared_ptr<quic::Session> s) : s_(std::move(s)) {}

  constant::Executor Executor() const { return s_->GetExecutor(); }
  // The size is checked now; the datagram leaves in order on the session's strand. Before
  // the handshake of an early connection without 0-RTT keys no size is known yet: the datagram
  // waits for the handshake (and is lost if it then proves too large).
  Result<void> SendDatagram(std::span<const std::byte> payload) {
    const auto st = s_->State();
    if (!st.closeError.IsNil()) return Unexpected(st.closeError);
    const bool wait = !st.handshakeComplete && st.maxDatagramPayload == 0;
    if (!wait && payload.size() > st.maxDatagramPayload)
      return Unexpected(quic::DatagramTooLargeError(st.maxDatagramPayload));
    auto copy = std::make_shared<quic::Bytes>(View(payload).begin(), View(payload).end());
    asio::co_spawn(
        s_->GetExecutor(),
        [](std::shared_ptr<quic::Session> s, std::shared_ptr<quic::Bytes> d, bool wait) -> Task<void> {
          if (wait) {
            auto hs = co_await s->Handshake();
            if (!hs) co_return;
          }
          (void)co_await s->SendDatagram(*d);
        }(s_, std::move(copy), wait),
        asio::detached);
    return {};
  }
  Task<Result<void>> SendUniStream(std::span<const std::byte> data) {
    auto st = co_await s_->OpenUniStream();
    if (!st) co_return Unexpected(st.error());
    auto w = co_await (*st)->Write(data);
    if (!w) {
      (*st)->CancelWrite(0);
      co_return Unexpected(w.error());
    }
    auto r = (*st)->CloseWrite();
    (*st)->Close();
    co_return r;
  }
  constant::Addr Local() const { return s_->State().localAddr; }
  constant::Addr Remote() const { return s_->Peer(); }
  void Close(std::uint64_t code, std::string reason) { s_->Close(code, std::move(reason)); }
  // Waits for the handshake: an early connection has no keying material before it.
  Task<Result<std::vector<std::byte>>> Export(std::span<const std::byte> label,
                                              std::span<const std::byte> ctx, std::size_t n) {
    auto hs = co_await s_->Handshake();
    if (!hs) co_return Unexpected(hs.error());
    auto r = co_await s_->ExportKeyingMaterial(View(label), View(ctx), n);
    if (!r) co_return Unexpected(r.error());
    co_return ToBytes(*r);
  }
  Task<Result<std::vector<std::byte>>> ReceiveDatagram() {
    auto d = co_await s_->ReceiveDatagram();
    if (!d) co_return Unexpected(d.error());
    co_return ToBytes(*d);
  }
  // The streams are read from the first call on, with the first call's limit.
  Task<Result<std::vector<std::byte>>> AcceptUniStream(std::size_t limit) {
    std::shared_ptr<UniStreams> uni;
    {
      std::lock_guard lock(uniMu_);
      if (!uni_) {
        uni_ = std::make_shared<UniStreams>(s_, limit);
        uni_->Start();
      }
      uni = uni_;
    }
    co_return co_await uni->Next();
  }
  quic::Session& Session() { return *s_; }

 private:
  std::shared_ptr<quic::Session> s_;
  std::mutex uniMu_;
  std::shared_ptr<UniStreams> uni_;
};

class ClientSession final : public v5::ClientConnection {
 public:
  explicit ClientSession(std::shared_ptr<quic::Session> s) : ops_(std::move(s)) {}
  constant::Executor GetExecutor() override { return ops_.Executor(); }
  Result<void> SendDatagram(std::span<const std::byte> d) override { return ops_.SendDatagram(d); }
  Task<Result<void>> SendUniStream(std::span<const std::byte> d) override { return ops_.SendUniStream(d); }
  constant::Addr LocalAddr() const override { return ops_.Local(); }
  constant::Addr RemoteAddr() const override { return ops_.Remote(); }
  void CloseWithError(std::uint64_t code, std::string reason) override { ops_.Close(code, std::move(reason)); }
  Task<Result<std::vector<std::byte>>> Export(std::span<const std::byte> l, std::span<const std::byte> c,
                                              std::size_t n) override {
    return ops_.Export(l, c, n);
  }
  // An early connection without 0-RTT keys (no ticket) opens once the handshake completed.
  // After a refusal the handshake is awaited whatever its state reads now: it may have
  // completed between the two (the wait then returns at once, and a limit refuses again).
  Task<Result<std::unique_ptr<common::QuicStream>>> OpenStream() override {
    auto st = co_await ops_.Session().TryOpenStream();
    if (!st) {
      auto hs = co_await ops_.Session().Handshake();
      if (!hs) co_return Unexpected(hs.error());
      st = co_await ops_.Session().TryOpenStream();
    }
    if (!st) co_return Unexpected(st.error());
    co_return std::unique_ptr<common::QuicStream>(std::make_unique<SessionStream>(std::move(*st)));
  }
  Task<Result<std::vector<std::byte>>> ReceiveDatagram() override { return ops_.ReceiveDatagram(); }
  Task<Result<std::vector<std::byte>>> AcceptUniStream() override {
    return ops_.AcceptUniStream(kMaxUniStream);
  }

 private:
  SessionOps ops_;
};

class AcceptedSession final : public AcceptedConnection {
 public:
  explicit AcceptedSession(std::shared_ptr<quic::Session> s) : ops_(std::move(s)) {}
  constant::Executor GetExecutor() override { return ops_.Executor(); }
  Result<void> SendDatagram(std::span<const std::byte> d) override { return ops_.SendDatagram(d); }
  Task<Result<void>> SendUniStream(std::span<const std::byte> d) override { return ops_.SendUniStream(d); }
  constant::Addr LocalAddr() const override { return ops_.Local(); }
  constant::Addr RemoteAddr() const override { return ops_.Remote(); }
  void CloseWithError(std::uint64_t code, std::string reason) override { ops_.Close(code, std::move(reason)); }
  Task<Result<std::vector<std::byte>>> Export(std::span<const std::byte> l, std::span<const std::byte> c,
                                              std::size_t n) override {
    return ops_.Export(l, c, n);
  }
  Task<Result<void>> HandshakeComplete() override { return ops_.Session().Handshake(); }
  Task<Result<std::unique_ptr<common::QuicStream>>> AcceptStream() override {
    auto st = co_await ops_.Session().AcceptStream();
    if (!st) co_return Unexpected(st.error());
    co_return std::unique_ptr<common::QuicStream>(std::make_unique<SessionStream>(std::move(*st)));
  }
  Task<Result<std::vector<std::byte>>> AcceptUniStream(std::size_t limit) override {
    return ops_.AcceptUniStream(limit);
  }
  Task<Result<std::vector<std::byte>>> ReceiveDatagram() override { return ops_.ReceiveDatagram(); }

 private:
  SessionOps ops_;
};

void InstallController(quic::Session& s, const std::string& name, const quic::ConnectionConfig& c,
                       int cwnd) {
  if (auto cc = common::NewCongestionController(name, c.maxDatagramSize, cwnd))
    s.SetCongestionControl(std::move(cc));
}

class ClientEndpoint final : public QuicEndpoint {
 public:
  ClientEndpoint(std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<const ClientQuicConfig> cfg)
      : ep_(std::move(ep)), cfg_(std::move(cfg)), tls_(component::quictls::ClientTls(cfg_->Tls)) {}
  Task<Result<std::shared_ptr<v5::ClientConnection>>> Dial(const netip::AddrPort& server) override {
    auto s = ep_->Dial(constant::MakeUDPAddr(server), cfg_->Conn, tls_);
    if (!s) co_return Unexpected(s.error());
    if (!cfg_->Early) {
      auto hs = co_await (*s)->Handshake();
      if (!hs) co_return Unexpected(hs.error());
    }
    InstallController(**s, cfg_->CongestionController, cfg_->Conn, cfg_->CWND);
    co_return NewClientConnection(std::move(*s));
  }
  // Made shared (or single-use) when opened.
  void SetShared() override {}
  void Close() override { ep_->Close(); }

 private:
  std::shared_ptr<quic::Endpoint> ep_;
  std::shared_ptr<const ClientQuicConfig> cfg_;
  quic::HandshakerFactory tls_;
};

}  // namespace

std::shared_ptr<v5::ClientConnection> NewClientConnection(std::shared_ptr<quic::Session> s) {
  return std::make_shared<ClientSession>(std::move(s));
}

std::shared_ptr<AcceptedConnection> NewAcceptedConnection(std::shared_ptr<quic::Session> s) {
  return std::make_shared<AcceptedSession>(std::move(s));
}

std::shared_ptr<QuicEndpoint> NewClientEndpoint(constant::PacketConnPtr pc, bool shared,
                                                std::shared_ptr<const ClientQuicConfig> cfg) {
  // A dialer's socket gets batched I/O and its large buffers from the endpoint (net::UdpBatch).
  quic::EndpointConfig ecfg;
  ecfg.closeWithLastConnection = !shared;
  return std::make_shared<ClientEndpoint>(quic::Endpoint::New(std::move(pc), ecfg), std::move(cfg));
}

namespace {

// The endpoint and settings are taken when Serve is called: the server may be gone before the
// task first runs.
Task<Error> ServeLoop(std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<const ServerConfig> cfg) {
  for (;;) {
    auto s = co_await ep->Accept();
    if (!s) co_return s.error();
    InstallController(**s, cfg->CongestionController, cfg->Conn, cfg->CWND);
    const std::string id = utils::NewUUIDV4().String();
    auto conn = NewAcceptedConnection(std::move(*s));
    Handlers h;
    if (cfg->V4) h.v4 = std::make_shared<v4::ServerHandler>(cfg->V4, conn, id);
    if (cfg->V5) h.v5 = std::make_shared<v5::ServerHandler>(cfg->V5, conn, id);
    ServeConnection(conn, std::move(h), cfg->Serve);
  }
}

}  // namespace

Task<Error> Server::Serve() { return ServeLoop(ep_, cfg_); }

std::unique_ptr<Server> NewServer(std::shared_ptr<const ServerConfig> cfg, constant::PacketConnPtr pc) {
  quic::ConnectionConfig conn = cfg->Conn;
  conn.isClient = false;
  auto ep = quic::Listen(std::move(pc), conn, component::quictls::ServerTls(cfg->Tls));
  return std::make_unique<Server>(std::move(ep), std::move(cfg));
}

}  // namespace veyra::transport::tuic
