/*
 * Carries an outbound's TCP and UDP traffic as streams inside shared connections to its server. A
 * dial first stores its options in dialer_, then asks client_ for a stream. When the client needs
 * a new connection, its Dial callback runs DialMux, which uses that same dialer and so goes out
 * through the wrapped outbound. The options therefore have to be set before the client is asked.
 */
#include "engine/adapter/outbound/mux.h"

#include "engine/common/net/conns.h"
#include "engine/common/net/packet_conn.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/log/log.h"

namespace veyra::adapter::outbound {

namespace multiplex = transport::multiplex;
namespace proxydialer = component::proxydialer;

SingMux::SingMux(std::shared_ptr<constant::ProxyAdapter> wrapped, const Base* base,
                 std::shared_ptr<proxydialer::SocksAddrDialer> dialer,
                 std::shared_ptr<multiplex::Client> client, bool onlyTcp)
    : wrapped_(std::move(wrapped)),
      base_(base),
      client_(std::move(client)),
      dialer_(std::move(dialer)),
      onlyTcp_(onlyTcp) {}

SingMux::~SingMux() { client_->Reset(); }

void SingMux::SetInnerDialer(const DialOptions& opts) {
  // Without a Base the caller's options are used unchanged.
  DialOptions all = base_ ? base_->GetDialOptions(opts) : opts;
  dialer_->SetDialer(
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(all)));
}

Task<Result<ConnPtr>> SingMux::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                           const DialOptions& opts) {
  SetInnerDialer(opts);
  // A host name wins over an address already resolved, so the name itself goes into the request.
  std::string host = !m->Host.empty() ? m->Host : m->DstIP.IsValid() ? m->DstIP.String() : "<nil>";
  auto dest = transport::socks5::ParseAddr(netip::JoinHostPort(host, std::to_string(m->DstPort)));
  if (dest.empty()) co_return Unexpected(Errorf("mux: bad destination %s", host));
  auto s = co_await client_->DialTCP(ctx, dest);
  if (!s) co_return Unexpected(s.error());
  // The returned connection holds a reference to the wrapper. Without it the wrapper could be
  // destroyed while streams are open, and its destructor resets the client under them.
  co_return NewConn(net::NewRefConn(std::move(*s), shared_from_this()), *wrapped_);
}

Task<Result<PacketConnPtr>> SingMux::ListenPacketContext(const context::Context& ctx,
                                                         const MetadataPtr& m,
                                                         const DialOptions& opts) {
  if (onlyTcp_) co_return co_await wrapped_->ListenPacketContext(ctx, m, opts);
  SetInnerDialer(opts);
  if (!m->DstIP.IsValid()) {
    auto ip = co_await component::resolver::ResolveIPWithResolver(
        ctx, m->Host, component::resolver::DefaultResolver());
    if (!ip) co_return Unexpected(Error::New("can't resolve ip"));
    // Written into the caller's metadata, so the caller sees the address that was chosen.
    m->DstIP = *ip;
  }
  auto udp = m->UDPAddr();
  if (!udp) co_return Unexpected(Error::New("can't resolve ip"));
  auto pc = co_await client_->ListenPacket(ctx, transport::socks5::AddrFromStdAddrPort(*udp));
  if (!pc) co_return Unexpected(pc.error());
  // A null result without an error is turned into one here, before the wrappers below would take
  // it.
  if (!*pc) co_return Unexpected(Error::New("packetConn is nil"));
  auto safe = net::NewThreadSafePacketConn(std::move(*pc));
  co_return NewPacketConn(net::NewRefPacketConn(std::move(safe), shared_from_this()), *wrapped_);
}

// Multiplexed packets travel inside streams, so support depends on the wrapped outbound only when
// UDP bypasses the client.
bool SingMux::SupportUDP() const { return onlyTcp_ ? wrapped_->SupportUDP() : true; }
bool SingMux::SupportUOT() const { return onlyTcp_ ? wrapped_->SupportUOT() : true; }

constant::ProxyInfo SingMux::GetProxyInfo() const {
  auto info = wrapped_->GetProxyInfo();
  info.SMUX = true;
  return info;
}

namespace {

// An underlying connection: the wrapped outbound towards the reserved name.
Task<Result<constant::StreamPtr>> DialMux(std::shared_ptr<proxydialer::SocksAddrDialer> dialer,
                                          context::Context ctx) {
  proxydialer::SocksAddr dst;
  dst.Host = std::string(multiplex::kMuxFqdn);
  dst.Port = 0;
  auto c = co_await dialer->DialContext(ctx, "tcp", dst);
  if (!c) co_return Unexpected(c.error());
  co_return constant::StreamPtr(std::move(*c));
}

}  // namespace

Result<std::shared_ptr<constant::ProxyAdapter>> NewSingMux(
    const SingMuxOption& option, std::shared_ptr<constant::ProxyAdapter> wrapped,
    const Base* base) {
  auto inner = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer());
  auto dialer = proxydialer::NewSocksAddrDialer(wrapped, inner, option.Statistic);
  multiplex::ClientOptions o;
  // The callback holds the dialer and not the wrapper, which does not exist yet. A reference to
  // the wrapper would also make a cycle, since the wrapper owns the client.
  o.Dial = [dialer](context::Context ctx) { return DialMux(dialer, std::move(ctx)); };
  o.Protocol = option.Protocol;
  o.MaxConnections = option.MaxConnections;
  o.MinStreams = option.MinStreams;
  o.MaxStreams = option.MaxStreams;
  o.Padding = option.Padding;
  o.Brutal.Enabled = option.BrutalOpts.Enabled;
  // Up limits what this side sends and Down what it receives, both in bytes per second.
  o.Brutal.SendBPS = StringToBps(option.BrutalOpts.Up);
  o.Brutal.ReceiveBPS = StringToBps(option.BrutalOpts.Down);
  auto client = multiplex::Client::New(std::move(o));
  if (!client) return Unexpected(client.error());
  return std::shared_ptr<constant::ProxyAdapter>(std::make_shared<SingMux>(
      std::move(wrapped), base, std::move(dialer), std::move(*client), option.OnlyTcp));
}

}  // namespace veyra::adapter::outbound
