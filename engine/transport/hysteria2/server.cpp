/*
 * Accepts QUIC connections and runs a Conn for each, which sorts what arrives into HTTP requests,
 * proxy streams and datagrams. Run does the handshake, sets up HTTP/3 and the UDP table, then
 * starts one loop for each of the three. Request checks logins and sets authed, the flag that Bidi
 * and Datagrams test before they pass anything to the handler; other requests get the masquerade
 * site's answer. The coroutines hold their Conn through shared pointers, and Conn holds Shared, so
 * connections don't need the Server object to stay alive.
 */
#include "engine/transport/hysteria2/server.h"

#include <atomic>

#include "engine/common/net/conns.h"
#include "engine/common/net/http3/server.h"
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

// A proxy stream's head, with the padding at its largest.
constexpr std::size_t kMaxHead = 2 + 8 + kMaxAddressLength + 8 + kMaxPaddingLength;
constexpr auto kHeadTimeout = std::chrono::seconds(30);
// Sent as the initial packet size: room for the Salamander salt when obfuscating.
constexpr std::size_t kPacketSize = 1280;

quic::ConnectionConfig ConnConfig(const ServiceConfig& c) {
  quic::ConnectionConfig q;
  q.isClient = false;
  // Zero in the settings means unset and takes the default.
  auto or_ = [](std::uint64_t v, std::uint64_t d) { return v ? v : d; };
  q.streamWindow = or_(c.QUIC.InitialStreamReceiveWindow, kDefaultStreamWindow);
  q.maxStreamWindow = or_(c.QUIC.MaxStreamReceiveWindow, kDefaultStreamWindow);
  q.connectionWindow = or_(c.QUIC.InitialConnectionReceiveWindow, kDefaultConnectionWindow);
  q.maxConnectionWindow = or_(c.QUIC.MaxConnectionReceiveWindow, kDefaultConnectionWindow);
  q.streamSendBuffer = q.maxStreamWindow;  // a stream's share of the bandwidth-delay product
  q.maxIncomingStreams = kMaxIncomingStreams;
  q.idleTimeout = kDefaultIdleTimeout;
  q.maxDatagramFrameSize = 65535;
  // With a password this is 1280 - 8 = 1272, so the salted packet still comes to 1280 bytes.
  q.maxDatagramSize = kPacketSize - (c.SalamanderPassword.empty() ? 0 : kSalamanderSaltLen);
  return q;
}

Headers FromFields(const std::vector<http3::HeaderField>& f) {
  Headers h;
  h.reserve(f.size());
  for (const auto& x : f) h.emplace_back(x.Name, x.Value);
  return h;
}
// Names that start with a colon are HTTP/3 pseudo-headers; they are left out because the status
// goes to Respond on its own. The empty test comes first so that k[0] is not read from an empty
// name.
std::vector<http3::HeaderField> ToFields(Headers h) {
  std::vector<http3::HeaderField> f;
  f.reserve(h.size());
  for (auto& [k, v] : h)
    if (k.empty() || k[0] != ':') f.push_back({std::move(k), std::move(v)});
  return f;
}

// A session's datagrams for its UDP sessions.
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

struct Server::Shared {
  std::shared_ptr<const ServiceConfig> cfg;
  std::atomic<bool> closed{false};
};

namespace {

using SharedPtr = std::shared_ptr<Server::Shared>;

// One QUIC connection of the service.
struct Conn : std::enable_shared_from_this<Conn> {
  SharedPtr sh;
  std::shared_ptr<quic::Session> session;
  std::shared_ptr<http3::ServerConn> h3;
  std::shared_ptr<UDPServerTable> udp;
  std::atomic<bool> authed{false};
  std::string user;  // set once, before `authed`
  constant::Addr source;

  const ServiceConfig& Cfg() const { return *sh->cfg; }

  // Without a matching factory in the settings cc stays null and the session keeps the controller
  // it has; a missing Brutal one does not fall back to bbr.
  void SetCongestion(std::uint64_t clientRx) {
    const auto choice = ServerSendChoice(clientRx, Cfg().SendBPS, Cfg().IgnoreClientBandwidth);
    const auto size = static_cast<quic::ByteCount>(ConnConfig(Cfg()).maxDatagramSize);
    quic::CongestionControlPtr cc;
    if (choice.Brutal && Cfg().Congestion.Brutal)
      cc = Cfg().Congestion.Brutal(choice.Rate, size);
    else if (!choice.Brutal && Cfg().Congestion.Select)
      cc = Cfg().Congestion.Select("bbr", size, Cfg().CWND);
    if (cc) session->SetCongestionControl(std::move(cc));
  }

  // Each coroutine holds its connection object through `self`.
  Task<void> Request(std::shared_ptr<Conn> self, std::shared_ptr<http3::ServerStream> st) {
    const auto& rq = st->Request();
    Headers h = FromFields(rq.Headers);
    if (auto login = ParseAuthRequest(rq.Method, rq.Authority, rq.Path, h)) {
      auto it = Cfg().Users.find(login->Auth);
      if (it != Cfg().Users.end()) {
        // A second login on the same connection is answered with OK again but changes neither the
        // user nor the congestion control.
        if (!authed.load()) {
          user = it->second;
          SetCongestion(login->Rx);
          // Set last: a coroutine that sees true here can read user without a lock.
          authed.store(true);
        }
        auto answer = ServerAnswer(Cfg().UDPEnabled, Cfg().ReceiveBPS, Cfg().IgnoreClientBandwidth);
        co_await st->Respond(kStatusAuthOK, ToFields(AuthResponseHeaders(answer)));
        co_return;
      }
    }
    // Anything else, a failed login included, is a visitor of the site.
    HTTPRequest r{rq.Method, rq.Scheme, rq.Authority, rq.Path, std::move(h), {}, {}};
    if (auto ep = constant::EndpointOf(source)) r.RemoteIP = ep->addr().String();
    std::byte buf[16 * 1024];
    // The total is tested before a read, so the body can pass 1 MiB by less than one 16 KiB
    // buffer. A failed read ends it, and the request is served with what has come so far.
    for (std::size_t total = 0; total < 1 << 20;) {  // a bounded request body
      auto n = co_await st->Read(buf);
      if (!n) break;
      r.Body.append(reinterpret_cast<const char*>(buf), *n);
      total += *n;
    }
    MasqueradePtr site = Cfg().Masquerade ? Cfg().Masquerade : NewNotFoundMasquerade();
    HTTPResponse res = co_await site->Serve(std::move(r));
    const bool body = res.Body != nullptr;
    auto sent = co_await st->Respond(res.Status, ToFields(std::move(res.Header)), body);
    if (!sent || !body) co_return;
    for (;;) {
      auto n = res.Body->Read(buf);
      if (!n) {
        // The response head is already out, so the stream is cancelled; a normal close would make
        // a cut body look complete.
        st->Cancel();
        co_return;
      }
      if (*n == 0) break;
      if (!co_await st->Write(std::span(buf).first(*n))) co_return;
    }
    co_await st->CloseWrite();
  }

  Task<void> Requests(std::shared_ptr<Conn> self) {
    for (;;) {
      auto st = co_await h3->Accept();
      if (!st) co_return;
      runtime::Spawn(session->GetExecutor(), Request(self, std::move(*st)),
                     "hysteria2 request");
    }
  }

  // The first bytes decide: a proxy stream, or an HTTP/3 request stream handed back.
  Task<void> Bidi(std::shared_ptr<Conn> self, quic::StreamConnPtr s) {
    std::vector<std::uint8_t> head;
    std::uint8_t buf[4096];
    // Set once as a fixed point in time: a client that sends its head byte by byte doesn't gain
    // time with each read.
    s->SetReadDeadline(constant::DeadlineClock::now() + kHeadTimeout);
    for (;;) {
      const auto kind = PeekStream(head);
      if (kind == StreamKind::HTTP3) {
        // The head's deadline must not follow the stream into HTTP/3, where it would cut off a
        // long request.
        s->SetReadDeadline({});
        // The bytes read so far go along, as they are no longer in the stream; false says the
        // stream has not ended, unlike the call after an end of input below.
        co_await h3->Adopt(std::move(s), std::move(head), false);
        co_return;
      }
      if (kind == StreamKind::Proxy) {
        auto p = ParseTCPRequest(head);
        // A broken head, or one before the login: the stream is reset.
        if (!p || !authed.load()) {
          s->CancelRead(0);
          s->CancelWrite(0);
          co_return;
        }
        if (*p) {
          s->SetReadDeadline({});
          co_await Proxy(std::move(s), std::move(head), std::move(**p));
          co_return;
        }
        // The largest head is 2 + 8 + 2048 + 8 + 4096 = 6162 bytes, so one still incomplete at
        // that size is given up.
        if (head.size() >= kMaxHead) co_return;
      }
      auto n = co_await s->Read(std::as_writable_bytes(std::span(buf)));
      if (!n) {
        // A request that ends inside its first byte is still HTTP/3's to judge.
        if (n.error().Is(ErrEOF()) && !head.empty() && kind != StreamKind::Proxy)
          co_await h3->Adopt(std::move(s), std::move(head), true);
        co_return;
      }
      head.insert(head.end(), buf, buf + *n);
    }
  }

  // Needs no self of its own: Bidi awaits it and holds the Conn meanwhile. The OK goes out before
  // the handler is called, so it does not tell the client whether the target was reached.
  Task<void> Proxy(quic::StreamConnPtr s, std::vector<std::uint8_t> head,
                   Parsed<TCPRequest> req) {
    auto ok = WriteTCPResponse({true, ""});
    if (!ok) co_return;
    if (auto w = co_await s->Write(std::as_bytes(std::span(*ok))); !w) co_return;
    constant::StreamPtr conn = std::move(s);
    // Payload may have come in the same read as the head. With 90 bytes read and a Size of 87, the
    // last three are put in front of what the stream still delivers.
    if (head.size() > req.Size) {
      auto rest = std::as_bytes(std::span(head).subspan(req.Size));
      conn = net::NewCachedConn(std::move(conn), std::vector<std::byte>(rest.begin(), rest.end()));
    }
    co_await Cfg().Handler->NewConnection(std::move(conn), user, source, req.Value.Addr);
  }

  Task<void> Streams(std::shared_ptr<Conn> self) {
    for (;;) {
      auto s = co_await h3->AcceptRawBidi();
      if (!s) co_return;
      runtime::Spawn(session->GetExecutor(), Bidi(self, std::move(*s)),
                     "hysteria2 stream");
    }
  }

  Task<void> Datagrams(std::shared_ptr<Conn> self) {
    // Local to this one coroutine, so the reassembly state needs no lock.
    Defragger defrag;
    for (;;) {
      auto d = co_await session->ReceiveDatagram();
      if (!d) co_return;
      // Datagrams before the login are taken off the session and dropped, not kept for later.
      if (!authed.load() || !Cfg().UDPEnabled) continue;
      auto m = ParseUDPMessage(*d);
      if (!m) continue;
      if (auto whole = defrag.Feed(std::move(*m))) udp->Dispatch(std::move(*whole));
    }
  }

  Task<void> Run(std::shared_ptr<Conn> self) {
    if (auto hs = co_await session->Handshake(); !hs) co_return;
    source = session->State().remoteAddr;
    http3::ServerOptions o;
    o.RawBidi = true;
    auto h = co_await http3::ServerConn::New(session, o);
    if (!h) co_return;
    h3 = std::move(*h);
    udp = std::make_shared<UDPServerTable>(
        std::make_shared<SessionDatagrams>(session), Cfg().UdpMTU, Cfg().UDPTimeout,
        [weak = std::weak_ptr<Conn>(self)](std::shared_ptr<UDPSessionConn> c) {
          // Conn owns the table and the table owns this callback; a strong pointer here would
          // close a cycle and neither would be freed.
          auto self = weak.lock();
          if (!self) return;
          runtime::Spawn(c->GetExecutor(),
                         self->Cfg().Handler->NewPacketConnection(c, self->user, self->source),
                         "hysteria2 udp");
        });
    // These three use h3, udp and source, so they start after all of them are set.
    runtime::Spawn(session->GetExecutor(), Requests(self), "hysteria2 requests");
    runtime::Spawn(session->GetExecutor(), Streams(self), "hysteria2 streams");
    runtime::Spawn(session->GetExecutor(), Datagrams(self), "hysteria2 datagrams");
    co_await session->Done();
    // Ends the UDP sessions' pending reads, which would otherwise wait for their idle limit.
    udp->CloseAll();
  }
};

Task<void> AcceptLoop(SharedPtr sh, std::shared_ptr<quic::Endpoint> ep) {
  for (;;) {
    auto s = co_await ep->Accept();
    if (!s) co_return;
    auto c = std::make_shared<Conn>();
    c->sh = sh;
    c->session = std::move(*s);
    runtime::Spawn(c->session->GetExecutor(), c->Run(c), "hysteria2 connection");
  }
}

}  // namespace

Server::Server(std::shared_ptr<const ServiceConfig> cfg) : sh_(std::make_shared<Shared>()) {
  sh_->cfg = std::move(cfg);
}

Server::~Server() { Close(); }

Result<void> Server::Serve(constant::PacketConnPtr pc) {
  const ServiceConfig& c = *sh_->cfg;
  if (!c.SalamanderPassword.empty())
    pc = std::make_unique<SalamanderPacketConn>(std::move(pc), c.SalamanderPassword);
  component::tls::ServerConfig tls;
  tls.credentials = {c.Certificate};
  tls.alpn = c.ALPN.empty() ? std::vector<std::string>{"h3"} : c.ALPN;
  tls.quic = true;
  ep_ = quic::Listen(std::move(pc), ConnConfig(c), component::quictls::ServerTls(std::move(tls)));
  runtime::Spawn(ep_->GetExecutor(), AcceptLoop(sh_, ep_), "hysteria2 accept");
  return {};
}

void Server::Close() {
  // The exchange lets one caller through, so the destructor after an explicit Close does nothing.
  if (sh_->closed.exchange(true)) return;
  if (ep_) ep_->Close();
}

constant::Addr Server::LocalAddr() const { return ep_ ? ep_->LocalAddr() : nullptr; }

}  // namespace veyra::transport::hysteria2
