#include "engine/listener/server/stream.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/buffered_conn.h"
#include "engine/common/net/cert.h"
#include "engine/common/net/signal.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/net/wrapper.h"
#include "engine/listener/reality/reality.h"
#include "engine/transport/gun/gun.h"
#include "engine/transport/vmess/websocket.h"

namespace veyra::listener::server {

namespace {

namespace ws = transport::vmess;
namespace h2 = net::http2;
using constant::StreamPtr;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";  // the h2 preface's head
constexpr std::string_view kNotFound = "404 page not found\n";
// A connection that sends no request head within this time is closed.
constexpr auto kHeadTimeout = std::chrono::seconds(30);

std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// ALPN protocol lists in wire form, one per transport mix.
constexpr unsigned char kAlpnBoth[] = "\x02h2\x08http/1.1";
constexpr unsigned char kAlpnH2[] = "\x02h2";
constexpr unsigned char kAlpnHttp1[] = "\x08http/1.1";

struct AlpnList {
  const unsigned char* data;
  unsigned len;
};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
  const auto* list = static_cast<const AlpnList*>(arg);
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, list->data, list->len, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

const AlpnList kBoth{kAlpnBoth, sizeof(kAlpnBoth) - 1};
const AlpnList kH2{kAlpnH2, sizeof(kAlpnH2) - 1};
const AlpnList kHttp1{kAlpnHttp1, sizeof(kAlpnHttp1) - 1};

std::string Text(int status, std::string_view reason, std::string_view body) {
  return Sprintf(
             "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
             "nosniff\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
             status, std::string(reason), static_cast<int>(body.size())) +
         std::string(body);
}

Task<void> Respond(constant::Stream& c, std::string text) { (void)co_await c.Write(AsBytes(text)); }

}  // namespace

struct StreamServer::Impl {
  std::string wsPath, grpcService;  // empty: not served
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<const reality::Builder> reality;
};

Result<std::shared_ptr<const StreamServer>> StreamServer::New(const StreamOptions& opt) {
  auto impl = std::make_shared<Impl>();
  std::optional<net::Certificate> cert;
  if (!opt.Certificate.empty() && !opt.PrivateKey.empty()) {
    auto c = net::ParseCert(opt.Certificate, opt.PrivateKey);
    if (!c) return Unexpected(c.error());
    cert = std::move(*c);
  }
  if (!opt.Reality.PrivateKey.empty()) {
    if (cert) return Unexpected(Error::New("certificate is unavailable in reality"));
    auto b = reality::Build(opt.Reality);
    if (!b) return Unexpected(b.error());
    impl->reality = std::move(*b);
  }
  if (!opt.WsPath.empty()) {
    if (!opt.WsPath.starts_with('/'))
      return Unexpected(Errorf("ws-path %q does not begin with \"/\"", opt.WsPath));
    impl->wsPath = opt.WsPath;
  }
  impl->grpcService = opt.GrpcServiceName;
  if (cert) {
    auto c = net::NewTlsServerContext(cert->CertificatePEM, cert->PrivateKeyPEM);
    if (!c) return Unexpected(c.error());
    impl->tls = std::move(*c);
    const AlpnList* alpn = nullptr;
    if (!impl->wsPath.empty() && !impl->grpcService.empty())
      alpn = &kBoth;
    else if (!impl->grpcService.empty())
      alpn = &kH2;
    else if (!impl->wsPath.empty())
      alpn = &kHttp1;
    if (alpn)
      SSL_CTX_set_alpn_select_cb(impl->tls->native_handle(), SelectAlpn,
                                 const_cast<AlpnList*>(alpn));
  }
  return std::make_shared<const StreamServer>(std::move(impl));
}

bool StreamServer::HasSecurity() const { return impl_->tls || impl_->reality; }
bool StreamServer::HasTransport() const {
  return !impl_->wsPath.empty() || !impl_->grpcService.empty();
}

in::TcpListenerPtr StreamServer::Wrap(in::TcpListenerPtr l) const {
  if (impl_->reality) return impl_->reality->NewListener(std::move(l));
  if (impl_->tls) return in::NewTlsListener(std::move(l), impl_->tls);
  return l;
}

namespace {

// Over HTTP/2 the WebSocket route cannot take over the connection: it answers 500 as the
// upgrade's failure; every other path 404.
Task<void> H2Fallback(std::string wsPath, std::shared_ptr<h2::ServerStream> s) {
  const auto& r = s->Request();
  auto path = r.Path.substr(0, r.Path.find('?'));
  const bool ws = !wsPath.empty() && path == wsPath;
  std::string_view body = ws ? std::string_view("invalid connection, maybe HTTP/2\n") : kNotFound;
  std::vector<h2::HeaderField> head;
  head.push_back({"content-type", "text/plain; charset=utf-8"});
  head.push_back({"x-content-type-options", "nosniff"});
  (void)co_await s->Respond(ws ? 500 : 404, std::move(head));
  (void)co_await s->Write(AsBytes(body));
  (void)co_await s->Finish();
}

Task<void> ServeHTTP1(std::string wsPath, Sockets::ConnHandler handler, StreamPtr c,
                      std::string head, std::vector<std::byte> unread) {
  auto req = ws::ParseRequestHead(head);
  if (!req) {
    auto text = Text(400, "Bad Request", "400 Bad Request\n");
    co_await Respond(*c, std::move(text));
    co_return;
  }
  auto path = req->Target.substr(0, req->Target.find('?'));
  if (wsPath.empty() || path != wsPath) {
    auto text = Text(404, "Not Found", kNotFound);
    co_await Respond(*c, std::move(text));
    co_return;
  }
  ws::StreamResponseWriter w(std::move(c), std::move(unread));
  auto up = co_await ws::StreamUpgradedWebsocketConn(w, *req);
  if (!up) {
    auto taken = w.Hijack();
    if (taken) {
      auto text = Text(500, "Internal Server Error", up.error().Message() + "\n");
      co_await Respond(*taken->first, std::move(text));
    }
    co_return;
  }
  co_await handler(std::move(*up));
}

// Marks the call done when its holder closes or drops the stream.
struct CallDone {
  explicit CallDone(const constant::Executor& ex) : sig(ex) {}
  void Mark() {
    closed = true;
    sig.Notify();
  }
  std::atomic<bool> closed{false};
  net::Signal sig;
};

class HeldCall final : public net::StreamWrapper {
 public:
  HeldCall(StreamPtr up, std::shared_ptr<CallDone> done)
      : net::StreamWrapper(std::move(up)), done_(std::move(done)) {}
  ~HeldCall() override { done_->Mark(); }
  void Close() override {
    up_->Close();
    done_->Mark();
  }

 private:
  std::shared_ptr<CallDone> done_;
};

// A gRPC call ends when its handler returns, but the connection handler hands the stream on
// (to the routing core) and returns at once: the call is held until that stream is closed or
// dropped.
Task<void> ServeCall(Sockets::ConnHandler handler, StreamPtr c) {
  auto done = std::make_shared<CallDone>(c->GetExecutor());
  StreamPtr held = std::make_unique<HeldCall>(std::move(c), done);
  co_await handler(std::move(held));
  while (!done->closed) co_await done->sig.Wait(constant::Deadline());
}

Task<void> Route(std::shared_ptr<const StreamServer::Impl> impl, Sockets::ConnHandler handler,
                 StreamPtr c) {
  bool h2 = false;
  if (auto* t = dynamic_cast<net::TlsConn*>(c.get())) {
    if (auto hs = co_await t->Handshake(); !hs) co_return;
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(t->NativeSSL(), &p, &n);
    h2 = std::string_view(reinterpret_cast<const char*>(p), p ? n : 0) == "h2";
  }
  std::vector<std::byte> replay;
  if (!h2) {
    // An HTTP/2 preface reads as a head "PRI * HTTP/2.0" followed by "SM\r\n\r\n".
    c->SetReadDeadline(constant::DeadlineClock::now() + kHeadTimeout);
    auto head = co_await ws::ReadHead(*c);
    if (!head) co_return;
    c->SetReadDeadline({});
    if (impl->grpcService.empty() || head->first != kPreface) {
      co_await ServeHTTP1(impl->wsPath, std::move(handler), std::move(c), std::move(head->first),
                          std::move(head->second));
      co_return;
    }
    auto text = head->first + "\r\n";  // the empty line ReadHead took
    auto bytes = AsBytes(text);
    replay.assign(bytes.begin(), bytes.end());
    replay.insert(replay.end(), head->second.begin(), head->second.end());
  }
  if (impl->grpcService.empty()) co_return;  // "h2" is offered only with the gRPC service
  auto conn = net::WarpConnWithBioReader(std::move(c), std::move(replay));
  h2::Handler fallback = [wsPath = impl->wsPath](std::shared_ptr<h2::ServerStream> s) {
    return H2Fallback(wsPath, std::move(s));
  };
  transport::gun::ConnHandler call = [handler = std::move(handler)](StreamPtr c) {
    return ServeCall(handler, std::move(c));
  };
  auto h =
      transport::gun::NewServerHandler(impl->grpcService, std::move(call), std::move(fallback));
  co_await transport::gun::ServeH2(std::move(conn), std::move(h));
}

}  // namespace

Sockets::ConnHandler StreamServer::Serve(Sockets::ConnHandler handler) const {
  if (!HasTransport()) return handler;
  return [impl = impl_, handler = std::move(handler)](StreamPtr c) {
    return Route(impl, handler, std::move(c));
  };
}

}  // namespace veyra::listener::server
