/*
 * Carries TCP streams and UDP packets through a session client that talks TLS to one configured
 * server. NewAnyTLS builds the client configuration around a shared dialer object, whose
 * underlying dialer each request replaces with one made from its own options before asking the
 * client for a stream. TCP requests name their target directly, while UDP travels over a stream
 * opened to a reserved destination. What is handed out holds a reference to the outbound, whose
 * destructor closes the client.
 */
#include "engine/adapter/outbound/anytls.h"

#include <chrono>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/tls/fingerprint.h"
#include "engine/transport/uot/uot.h"

namespace veyra::adapter::outbound {

namespace anytls = transport::anytls;
namespace socks5 = transport::socks5;
namespace uot = transport::uot;

void AnyTLSDialer::Set(std::shared_ptr<constant::Dialer> d) {
  std::lock_guard lock(mu_);
  current_ = std::move(d);
}

// The client's way to reach its server. It uses whichever dialer was set last, or a default one if
// none was set yet.
Task<Result<constant::StreamPtr>> AnyTLSDialer::Dial(const context::Context& ctx,
                                                     const std::string& addr) {
  std::shared_ptr<constant::Dialer> d;
  {
    // The lock covers only the pointer copy and is released before the co_await, since a mutex
    // must not be held across a suspension that may resume on another thread. The copy also keeps
    // the dialer alive if Set replaces it meanwhile.
    std::lock_guard lock(mu_);
    d = current_;
  }
  if (!d) d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer());
  auto c = co_await DialServer(ctx, *d, dialerProxy_, addr);
  if (!c) co_return Unexpected(c.error());
  co_return constant::StreamPtr(std::move(*c));
}

// `tls_` is copied from `cfg` in the initialiser list, before the body moves `cfg` into the
// client. The client gets a background context, so it is not tied to the request that first uses
// it.
AnyTLS::AnyTLS(BaseParams p, AnyTLSOption option, anytls::ClientConfig cfg,
               std::shared_ptr<AnyTLSDialer> dialer)
    : Base(std::move(p)), option_(std::move(option)), tls_(cfg.TLS), dialer_(std::move(dialer)) {
  client_ = std::make_unique<anytls::Client>(context::Context::Background(), std::move(cfg));
}

AnyTLS::~AnyTLS() { (void)client_->Close(); }

Task<Result<ConnPtr>> AnyTLS::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                          const DialOptions& opts) {
  dialer_->Set(std::make_shared<component::dialer::Dialer>(
      component::dialer::NewDialer(GetDialOptions(opts))));
  const std::string host = !m->Host.empty()     ? m->Host
                           : m->DstIP.IsValid() ? m->DstIP.String()
                                                : std::string("<nil>");
  auto st = co_await client_->CreateProxy(
      ctx, socks5::ParseAddr(netip::JoinHostPort(host, std::to_string(m->DstPort))));
  if (!st) co_return Unexpected(st.error());
  // While a stream is open the outbound and its sessions stay.
  auto ref = net::NewRefConn(std::move(*st), shared_from_this());
  co_return NewConn(std::move(ref), *this);
}

Task<Result<PacketConnPtr>> AnyTLS::ListenPacketContext(const context::Context& ctx,
                                                        const MetadataPtr& m,
                                                        const DialOptions& opts) {
  dialer_->Set(std::make_shared<component::dialer::Dialer>(
      component::dialer::NewDialer(GetDialOptions(opts))));
  auto st = co_await client_->CreateProxy(
      ctx, socks5::ParseAddr(Sprintf("%s:0", uot::RequestDestination(uot::kVersion))));
  if (!st) co_return Unexpected(st.error());
  // The packet request carries an address, not a name, so an unresolved host is looked up here.
  // The result is stored in the shared metadata, where AddrPort reads it below. On failure the
  // stream already opened is closed, and the resolver's own error is replaced by a fixed text.
  if (!m->Resolved()) {
    auto ip = co_await component::resolver::ResolveIPWithResolver(
        ctx, m->Host, component::resolver::DefaultResolver());
    if (!ip) {
      (*st)->Close();
      co_return Unexpected(Error::New("can't resolve ip"));
    }
    m->DstIP = *ip;
  }
  uot::Request request{false, socks5::AddrFromStdAddrPort(m->AddrPort())};
  PacketConnPtr pc = std::make_unique<uot::Conn>(std::move(*st), false, std::move(request));
  // The reference wrapper goes outermost, so the outbound stays alive as long as the packet
  // connection is held.
  pc = net::NewRefPacketConn(net::NewThreadSafePacketConn(std::move(pc)), shared_from_this());
  co_return NewPacketConn(std::move(pc), *this);
}

constant::ProxyInfo AnyTLS::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// The same dialer object goes to the client's callback and to the outbound; that is how a Set made
// by a request reaches the client's next dial. The callback copies the pointer before the final
// move gives it away.
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
  auto dialer = std::make_shared<AnyTLSDialer>(option.DialerProxy);

  anytls::ClientConfig cfg;
  cfg.Password = option.Password;
  cfg.IdleSessionCheckInterval = std::chrono::seconds(option.IdleSessionCheckInterval);
  cfg.IdleSessionTimeout = std::chrono::seconds(option.IdleSessionTimeout);
  cfg.MinIdleSession = option.MinIdleSession;
  cfg.Server = addr;
  // The session client holds the dialer, not the outbound: no cycle keeps an old outbound.
  cfg.Dialer = [dialer](const context::Context& ctx,
                        const std::string& a) -> Task<Result<constant::StreamPtr>> {
    return dialer->Dial(ctx, a);
  };
  // Without an SNI the server's own name is used. The client fingerprint likewise falls back to
  // the global one, but only when the option is empty and a global one exists.
  cfg.TLS.Host = option.SNI.empty() ? option.Server : option.SNI;
  cfg.TLS.SkipCertVerify = option.SkipCertVerify;
  cfg.TLS.NextProtos = option.ALPN;
  cfg.TLS.FingerPrint = option.Fingerprint;
  cfg.TLS.ClientFingerprint = option.ClientFingerprint;
  if (cfg.TLS.ClientFingerprint.empty() && component::tls::HaveGlobalFingerprint())
    cfg.TLS.ClientFingerprint = component::tls::GlobalClientFingerprint();

  BaseParams p;
  p.Name = option.Name;
  p.Addr = addr;
  p.Type = constant::AdapterType::AnyTLS;
  p.UDP = option.UDP;
  p.TFO = option.TFO;
  p.MPTCP = option.MPTCP;
  p.Interface = option.Interface;
  p.RoutingMark = option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(option.IPVersion);
  return std::make_shared<AnyTLS>(std::move(p), option, std::move(cfg), std::move(dialer));
}

}  // namespace veyra::adapter::outbound
