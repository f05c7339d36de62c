/*
 * Accepts TCP connections, runs TLS over them, checks the client's head against a table of
 * password digests, and then serves a session whose streams go to the tunnel under the matched
 * user's name. New fills one Shared record completely before the first socket opens, and
 * connection and stream tasks hold it by shared_ptr. Control passes from the accept callback to
 * HandleConn, which authenticates once per connection, and from there to HandleStream for each
 * stream. Until the session starts, a failure simply returns, because the coroutine's locals own
 * the connection.
 */
#include "engine/listener/anytls/anytls.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/ssl/context.hpp>
#include <cstring>

#include "engine/common/net/cert.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/pool/allocator.h"
#include "engine/listener/handoff/handoff.h"
#include "engine/listener/server/server.h"
#include "engine/log/log.h"
#include "engine/transport/anytls/client/client.h"
#include "engine/transport/anytls/padding/padding.h"
#include "engine/transport/anytls/session/session.h"
#include "engine/transport/anytls/session/stream.h"
#include "engine/transport/socks5/addr.h"
#include "engine/transport/uot/uot.h"

namespace veyra::listener::anytls {

namespace {

using constant::Task;
namespace padding = transport::anytls::padding;
namespace session = transport::anytls::session;
namespace socks5 = transport::socks5;

constexpr std::string_view kDefaultName = "DEFAULT-ANYTLS";
// The first read: one TLS record's plaintext fits.
constexpr std::int64_t kFirstReadSize = 32 * 1024;
// As the other servers bound their request heads.
constexpr auto kHeadTimeout = std::chrono::seconds(30);

// State common to the connections of one listener. Tasks keep their own shared_ptr to it, so it
// stays valid for a running connection after the Listener is gone.
struct Shared {
  std::shared_ptr<boost::asio::ssl::context> tls;
  UserTable users;
  std::shared_ptr<padding::Holder> padding;
  std::shared_ptr<handoff::ListenerHandler> handler;
  in::Additions additions;
};

// A stream begins with its destination as a SOCKS5 address; what follows is left unread for the
// handler. `source` is the peer of the whole connection, so streams of one connection report the
// same source.
Task<void> HandleStream(std::shared_ptr<Shared> sh, context::Context ctx, constant::Addr source,
                        std::shared_ptr<session::Stream> s) {
  std::byte buf[socks5::kMaxAddrLen];
  auto dest = co_await socks5::ReadAddr(*s, buf);
  // Nothing has taken the stream over yet, so it has to be closed here.
  if (!dest) {
    s->Close();
    co_return;
  }
  handoff::InboundContext md;
  md.Source = handoff::Endpoint::FromAddr(source);
  md.Destination = handoff::Endpoint::FromAddr(transport::uot::ToNetAddr(*dest));
  // The hand-off owns the stream from here; dropping it closes the stream.
  auto r = co_await sh->handler->NewConnection(ctx, transport::anytls::OwnedStream(std::move(s)),
                                               std::move(md));
  // The failure goes to the handler and not back to the session, since this task returns nothing.
  if (!r) sh->handler->NewError(ctx, r.error());
}

// The head is checked before the session is created, so a client with an unknown digest reaches
// neither the session nor the handler.
Task<void> HandleConn(std::shared_ptr<Shared> sh, constant::StreamPtr c) {
  auto tls = std::make_unique<net::TlsConn>(std::move(c), sh->tls, net::TlsRole::Server);
  auto buf = pool::Get(kFirstReadSize);
  // A client that never finishes the handshake or its head does not hold the task for good.
  tls->SetReadDeadline(constant::DeadlineClock::now() + kHeadTimeout);
  // The head is what the first record holds, whatever follows it on the wire.
  tls->SetOneRecordPerRead(true);
  auto n = co_await tls->Read(buf.Span());
  if (!n) co_return;  // a failed handshake included; the connection closes with `tls`
  tls->SetOneRecordPerRead(false);
  tls->SetReadDeadline({});
  // The read is not repeated, so a head split over two records fails even if the rest would arrive
  // later.
  auto head = ReadHead(buf.Span().first(*n), sh->users);
  if (!head) co_return;  // no answer and no log line
  // Must be taken before `tls` is moved into `conn`.
  const constant::Addr source = tls->RemoteAddr();
  auto ctx = handoff::WithUser(
      handoff::WithAdditions(context::Context::Background(), sh->additions), head->User);
  // Bytes after the head already belong to the session. With 42 bytes read and 5 of padding, Size
  // is 39 and the last 3 are kept. ReadHead keeps Size within `n`, so the subtraction cannot wrap.
  auto rest = buf.Span().subspan(head->Size, *n - head->Size);
  constant::StreamPtr conn = std::move(tls);
  // The leftover is copied out of the pooled buffer and put in front of the connection; without
  // this the session would miss its first bytes.
  if (!rest.empty())
    conn = net::NewCachedConn(std::move(conn), std::vector<std::byte>(rest.begin(), rest.end()));
  // A plain lambda, not a coroutine: it hands copies of its captures to HandleStream, whose frame
  // owns them, so a suspended stream task does not depend on the lambda still existing.
  auto onStream = [sh, ctx, source](std::shared_ptr<session::Stream> s) -> Task<void> {
    return HandleStream(sh, ctx, source, std::move(s));
  };
  auto sess = session::Session::NewServerSession(std::move(conn), onStream, sh->padding);
  co_await sess->Run();
  (void)sess->Close();
}

class Listener final : public constant::MultiAddrListener {
 public:
  Listener(config::AnyTLSServer cfg, std::shared_ptr<Shared> sh)
      : cfg_(std::move(cfg)), sh_(std::move(sh)) {}
  ~Listener() override { (void)Close(); }

  std::vector<constant::Addr> AddrList() const override { return sockets_.AddrList(); }
  Result<void> Close() override { return sockets_.Close(); }
  std::string Config() const override { return cfg_.String(); }

  // Opens the addresses in order and returns at the first failure. Sockets opened before it are
  // closed by the destructor when New drops the listener.
  Result<void> Start() {
    for (const auto& addr : server::SplitListen(cfg_.Listen)) {
      auto l = sockets_.OpenTCP(addr);
      if (!l) return Unexpected(l.error());
      // Captures the shared state and not `this`, so a connection task does not refer to the
      // Listener.
      sockets_.ServeTCP(*l,
                        [sh = sh_](constant::StreamPtr c) { return HandleConn(sh, std::move(c)); });
    }
    return {};
  }

 private:
  config::AnyTLSServer cfg_;
  std::shared_ptr<Shared> sh_;
  server::Sockets sockets_;
};

}  // namespace

// The input map runs in name order and later entries overwrite earlier ones, so "u" and "w" with
// the same password leave one entry naming "w".
UserTable UsersOf(const std::map<std::string, std::string>& users) {
  UserTable t;
  for (const auto& [name, password] : users) {
    Digest d;
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(),
           reinterpret_cast<unsigned char*>(d.data()));
    t[d] = name;
  }
  return t;
}

// Layout: 32 bytes of digest, 2 bytes of padding length, then the padding. Its contents are not
// looked at, only skipped through Size.
std::optional<Head> ReadHead(std::span<const std::byte> first, const UserTable& users) {
  // Guards the reads of bytes 32 and 33 below and the subtraction of 34 after them.
  if (first.size() < 34) return std::nullopt;
  // Every entry is compared in full, so the time says nothing of which bytes matched.
  const std::string* user = nullptr;
  for (const auto& [d, name] : users)
    if (CRYPTO_memcmp(d.data(), first.data(), d.size()) == 0) user = &name;
  if (user == nullptr) return std::nullopt;
  // High byte first: 0x01 0x02 gives 258.
  const std::size_t p =
      std::to_integer<std::size_t>(first[32]) << 8 | std::to_integer<std::size_t>(first[33]);
  // Subtracting on the left cannot wrap after the check above. With p = 5, 38 bytes leave 4 and
  // are refused, while 39 leave exactly 5 and pass.
  if (first.size() - 34 < p) return std::nullopt;
  return Head{*user, 34 + p};
}

// Certificate, padding scheme and handler are settled before any socket opens, so a bad setting
// fails the start without having listened.
Result<ServerPtr> New(const config::AnyTLSServer& cfg, constant::Tunnel* tunnel,
                      in::Additions additions) {
  additions = server::DefaultAdditions(std::move(additions), kDefaultName);
  auto sh = std::make_shared<Shared>();
  if (cfg.Certificate.empty() && cfg.PrivateKey.empty())
    log::Warnln("AnyTLS: no certificate and private-key set, serving a self-signed certificate");
  auto cert = net::ParseCert(cfg.Certificate, cfg.PrivateKey);
  if (!cert) return Unexpected(cert.error());
  auto ctx = net::NewTlsServerContext(cert->CertificatePEM, cert->PrivateKeyPEM);
  if (!ctx) return Unexpected(ctx.error());
  sh->tls = std::move(*ctx);
  sh->users = UsersOf(cfg.Users);

  auto factory = cfg.PaddingScheme.empty() ? padding::DefaultPaddingFactory()
                                           : padding::NewPaddingFactory(cfg.PaddingScheme);
  if (!factory) return Unexpected(Error::New("incorrect padding scheme format"));
  sh->padding = std::make_shared<padding::Holder>(std::move(factory));

  // Takes `additions` while it is still intact; the move into `sh` has to come after this.
  auto h = server::NewHandler(tunnel, constant::Type::ANYTLS, additions, config::MuxOption{});
  if (!h) return Unexpected(h.error());
  sh->handler = std::move(*h);
  sh->additions = std::move(additions);

  auto l = std::make_unique<Listener>(cfg, std::move(sh));
  if (auto r = l->Start(); !r) return Unexpected(r.error());
  return ServerPtr(std::move(l));
}

}  // namespace veyra::listener::anytls
