/*
 * Keeps one logged-in QUIC session and opens proxied streams and UDP sessions on it. DialTCP and
 * ListenUDP both go through Connection, which returns the live Conn or has Connect open the
 * socket, dial QUIC, log in and set the congestion controller. Each Conn gets a task that feeds
 * received datagrams through a Defragger to its UDP table until the session ends. The mutex mu_
 * guards conn_ and closed_, while connecting_ serialises the connects, which suspend. Once Close
 * has set closed_, no further Conn is handed out.
 */
#include "engine/transport/hysteria2/client.h"

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/http3/client.h"
#include "engine/common/quic/endpoint.h"
#include "engine/common/quic/session.h"
#include "engine/component/quictls/tls.h"
#include "engine/common/runtime/runtime.h"
#include "engine/log/log.h"
#include "engine/transport/hysteria2/protocol.h"
#include "engine/transport/hysteria2/salamander.h"
#include "engine/transport/hysteria2/udp.h"

namespace veyra::transport::hysteria2 {

namespace http3 = net::http3;

namespace {

constexpr std::size_t kPacketSize = 1280;
constexpr std::size_t kMaxResponseHead = 1 + 8 + kMaxMessageLength + 8 + kMaxPaddingLength;

// Gives the UDP table a way to send over the session. It shares ownership, so the session object
// lives as long as the table may still use it.
class SessionDatagrams final : public DatagramTransport {
 public:
  explicit SessionDatagrams(std::shared_ptr<quic::Session> s) : s_(std::move(s)) {}
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<void>> SendDatagram(ByteView payload) override {
    co_return co_await s_->SendDatagram(payload);
  }
  std::size_t MaxDatagramPayload() const override { return s_->MaxDatagramPayload(); }
  constant::Addr LocalAddr() const override { return s_->State().localAddr; }

 private:
  std::shared_ptr<quic::Session> s_;
};

}  // namespace

// Held by shared pointer by the client, the datagram task and any dial in progress, so replacing
// conn_ doesn't pull it away from a caller still using it.
struct Client::Conn {
  std::shared_ptr<quic::Session> session;
  std::shared_ptr<http3::ClientConn> h3;
  AuthResponse auth;
  std::shared_ptr<UDPClientTable> udp;

  bool Alive() const { return session->State().closeError.IsNil(); }

  // Runs until ReceiveDatagram fails, then closes the UDP sessions so that they don't wait on a
  // lost connection. The Defragger is local to this one task and needs no lock. A datagram that
  // doesn't parse is skipped and doesn't end the loop.
  Task<void> Datagrams() {
    Defragger defrag;
    for (;;) {
      auto d = co_await session->ReceiveDatagram();
      if (!d) break;
      auto m = ParseUDPMessage(*d);
      if (!m) continue;
      if (auto whole = defrag.Feed(std::move(*m))) udp->Dispatch(std::move(*whole));
    }
    udp->CloseAll();
  }
};

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)), connecting_(runtime::DefaultExecutor()) {}

Client::~Client() { Close(Error::New("client closed")); }

Result<std::shared_ptr<Client>> Client::New(ClientConfig cfg) {
  if (!cfg.ServerAddress || !cfg.ListenPacket) return Unexpected(Error::New("no server address"));
  if (cfg.UdpMTU <= 0) cfg.UdpMTU = kDefaultUdpMTU;
  return std::shared_ptr<Client>(new Client(std::move(cfg)));
}

// The first error wins; later calls leave it as it is. The Conn is moved out under the lock but
// its session is closed after the lock is released, so mu_ isn't held while session code runs.
void Client::Close(Error why) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (closed_.IsNil()) closed_ = why;
    c = std::move(conn_);
  }
  if (c) c->session->Close(0, "");
}

Task<Result<std::shared_ptr<Client::Conn>>> Client::Connection(const context::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!closed_.IsNil()) co_return Unexpected(closed_);
    if (conn_ && conn_->Alive()) co_return conn_;
  }
  // One connect at a time; those who waited take its connection.
  if (!co_await connecting_.Lock()) co_return Unexpected(ErrNetClosing());
  // Releases connecting_ on every way out of the coroutine, failed connects included; otherwise
  // the next caller would wait forever.
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{connecting_};
  {
    // The state may have changed while waiting for connecting_: the previous holder may have
    // connected, or Close may have run.
    std::lock_guard lock(mu_);
    if (!closed_.IsNil()) co_return Unexpected(closed_);
    if (conn_ && conn_->Alive()) co_return conn_;
  }
  auto c = co_await Connect(ctx);
  if (!c) co_return Unexpected(c.error());
  std::lock_guard lock(mu_);
  // Close can run while Connect is suspended. It can't see this new session, which isn't in conn_
  // yet, so the session has to be closed here.
  if (!closed_.IsNil()) {
    (*c)->session->Close(0, "");
    co_return Unexpected(closed_);
  }
  conn_ = *c;
  co_return std::move(*c);
}

Task<Result<std::shared_ptr<Client::Conn>>> Client::Connect(const context::Context& ctx) {
  auto server = co_await cfg_.ServerAddress(ctx);
  if (!server) co_return Unexpected(server.error());
  const bool hop = cfg_.HopInterval.count() > 0 && cfg_.HopConn;
  // Only a starting value, since a Result must hold something; one of the two branches below
  // replaces it.
  Result<constant::PacketConnPtr> pc = Unexpected(ErrNetClosing());
  if (hop)
    pc = co_await cfg_.HopConn(ctx, *server);
  else
    pc = co_await cfg_.ListenPacket(ctx, *server);
  if (!pc) co_return Unexpected(pc.error());
  constant::PacketConnPtr conn = std::move(*pc);
  if (!cfg_.SalamanderPassword.empty())
    conn = std::make_unique<SalamanderPacketConn>(std::move(conn), cfg_.SalamanderPassword);

  quic::ConnectionConfig q;
  q.isClient = true;
  auto or_ = [](std::uint64_t v, std::uint64_t d) { return v ? v : d; };
  q.streamWindow = or_(cfg_.QUIC.InitialStreamReceiveWindow, kDefaultStreamWindow);
  q.maxStreamWindow = or_(cfg_.QUIC.MaxStreamReceiveWindow, kDefaultStreamWindow);
  q.connectionWindow = or_(cfg_.QUIC.InitialConnectionReceiveWindow, kDefaultConnectionWindow);
  q.maxConnectionWindow = or_(cfg_.QUIC.MaxConnectionReceiveWindow, kDefaultConnectionWindow);
  q.streamSendBuffer = q.maxStreamWindow;  // a stream's share of the bandwidth-delay product
  q.idleTimeout = kDefaultIdleTimeout;
  q.keepAlive = kDefaultKeepAlive;
  q.maxDatagramFrameSize = 65535;
  // With Salamander on, QUIC packets shrink by the salt length, so packet and salt together stay
  // within kPacketSize.
  q.maxDatagramSize = kPacketSize - (cfg_.SalamanderPassword.empty() ? 0 : kSalamanderSaltLen);

  component::quictls::ClientTlsConfig tls;
  tls.alpn = cfg_.ALPN.empty() ? std::vector<std::string>{"h3"} : cfg_.ALPN;
  tls.verify = cfg_.TLS;
  auto s = co_await quic::Dial(std::move(conn), constant::MakeUDPAddr(*server), q,
                               component::quictls::ClientTls(std::move(tls)));
  if (!s) co_return Unexpected(s.error());
  auto session = std::move(*s);
  auto h3 = co_await http3::ClientConn::New(session);
  if (!h3) {
    session->Close(0, "");
    co_return Unexpected(h3.error());
  }
  http3::Request req;
  req.Method = std::string(kAuthMethod);
  req.Authority = std::string(kAuthAuthority);
  req.Path = std::string(kAuthPath);
  // Method, authority and path are already fields of the request, so the pseudo-headers are left
  // out here and only the ordinary headers are moved over.
  for (auto& [k, v] : AuthRequestHeaders(cfg_.Password, cfg_.ReceiveBPS))
    if (k[0] != ':') req.Headers.push_back({std::move(k), std::move(v)});
  auto rt = co_await (*h3)->RoundTrip(std::move(req));
  if (!rt) {
    session->Close(0, "");
    co_return Unexpected(rt.error());
  }
  Headers got;
  for (const auto& f : (*rt)->Head().Headers) got.emplace_back(f.Name, f.Value);
  auto auth = ParseAuthResponse((*rt)->Head().Status, got);
  if (!auth) {
    session->Close(0, "");
    co_return Unexpected(auth.error());
  }

  // Has to follow the login, since the answer holds the server's rate. With SendBPS 12500000 and
  // an answer of 2500000, Brutal gets 2500000.
  const auto choice = ClientSendChoice(*auth, cfg_.SendBPS);
  const auto size = static_cast<quic::ByteCount>(q.maxDatagramSize);
  quic::CongestionControlPtr cc;
  if (choice.Brutal && cfg_.Congestion.Brutal)
    cc = cfg_.Congestion.Brutal(choice.Rate, size);
  else if (!choice.Brutal && cfg_.Congestion.Select)
    cc = cfg_.Congestion.Select("bbr", size, cfg_.CWND);
  if (cc) session->SetCongestionControl(std::move(cc));

  auto c = std::make_shared<Conn>();
  c->session = session;
  c->h3 = std::move(*h3);
  c->auth = *auth;
  c->udp = std::make_shared<UDPClientTable>(std::make_shared<SessionDatagrams>(session),
                                            static_cast<std::size_t>(cfg_.UdpMTU));
  // The Conn is passed as a parameter, not captured: parameters are copied into the coroutine
  // frame, while captures would die with the temporary lambda at the first suspension.
  runtime::Spawn(session->GetExecutor(), [](std::shared_ptr<Conn> c) -> Task<void> {
    co_await c->Datagrams();
  }(c), "hysteria2 datagrams");
  co_return c;
}

namespace {

// Reads the TCPResponse at the head of `s`: the payload bytes read past it, or the refusal.
Task<Result<std::vector<std::byte>>> ReadTCPResponse(constant::Stream& s) {
  std::vector<std::uint8_t> head;
  std::uint8_t buf[2048];
  for (;;) {
    // Parses from the start again after each read. An error ends it, an empty optional means more
    // bytes are needed, and a value gives the response with its length in Size.
    auto p = ParseTCPResponse(head);
    if (!p) co_return Unexpected(p.error());
    if (*p) {
      if (!(*p)->Value.OK) co_return Unexpected(Error::New((*p)->Value.Message));
      // Reads don't stop at the response's end. If 100 bytes came in and Size is 60, the last 40
      // are payload and go back to the caller.
      auto rest = std::as_bytes(std::span(head).subspan((*p)->Size));
      co_return std::vector<std::byte>(rest.begin(), rest.end());
    }
    if (head.size() >= kMaxResponseHead) co_return Unexpected(Error::New("response too long"));
    auto n = co_await s.Read(std::as_writable_bytes(std::span(buf)));
    if (!n) co_return Unexpected(n.error());
    head.insert(head.end(), buf, buf + *n);
  }
}

}  // namespace

class FastOpenConn final : public net::StreamWrapper {
 public:
  using net::StreamWrapper::WrapperOf;
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (!err_.IsNil()) co_return Unexpected(err_);
    if (!answered_) {
      auto r = co_await ReadTCPResponse(*up_);
      if (!r) {
        err_ = r.error();
        up_->Close();
        co_return Unexpected(err_);
      }
      answered_ = true;
      rest_ = std::move(*r);
    }
    // Payload that came with the response goes out before anything new is read. With 25 bytes left
    // and a buffer of 10, three reads return 10, 10 and 5.
    if (off_ < rest_.size()) {
      const std::size_t n = std::min(buf.size(), rest_.size() - off_);
      std::copy_n(rest_.begin() + static_cast<std::ptrdiff_t>(off_), n, buf.begin());
      off_ += n;
      co_return n;
    }
    co_return co_await up_->Read(buf);
  }
  // Reads may bypass this wrapper only once the response is taken and rest_ is used up; sooner,
  // the reader would see response bytes or lose payload. Writes pass through unchanged from the
  // start.
  bool ReaderReplaceable() const override { return answered_ && off_ == rest_.size(); }
  bool WriterReplaceable() const override { return true; }

 private:
  bool answered_ = false;
  Error err_;
  std::vector<std::byte> rest_;
  std::size_t off_ = 0;
};

constant::StreamPtr NewFastOpenConn(constant::StreamPtr s) {
  return std::make_unique<FastOpenConn>(std::move(s));
}

Task<Result<constant::StreamPtr>> Client::DialTCP(const context::Context& ctx, std::string addr) {
  auto c = co_await Connection(ctx);
  if (!c) co_return Unexpected(c.error());
  auto s = co_await (*c)->session->OpenStream();
  if (!s) co_return Unexpected(s.error());
  auto req = WriteTCPRequest({addr});
  if (!req) co_return Unexpected(req.error());
  if (auto w = co_await (*s)->Write(std::as_bytes(std::span(*req))); !w)
    co_return Unexpected(w.error());
  constant::StreamPtr out = std::move(*s);
  if (cfg_.FastOpen) co_return NewFastOpenConn(std::move(out));
  auto rest = co_await ReadTCPResponse(*out);
  if (!rest) co_return Unexpected(rest.error());
  // Puts payload read along with the response back in front of the stream, so the caller's first
  // read starts at the first byte.
  if (!rest->empty()) out = net::NewCachedConn(std::move(out), std::move(*rest));
  co_return out;
}

Task<Result<constant::PacketConnPtr>> Client::ListenUDP(const context::Context& ctx) {
  // Tested before Connection so that a client with UDP off doesn't connect just to fail. The
  // server's own setting is known only after the login.
  if (cfg_.DisableUDP) co_return Unexpected(Error::New("UDP disabled"));
  auto c = co_await Connection(ctx);
  if (!c) co_return Unexpected(c.error());
  if (!(*c)->auth.UDPEnabled) co_return Unexpected(Error::New("UDP disabled by server"));
  co_return constant::PacketConnPtr((*c)->udp->Open());
}

}  // namespace veyra::transport::hysteria2
