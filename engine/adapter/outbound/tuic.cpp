/*
 * Turns the user's TUIC options into effective settings, then serves TCP and UDP through a pool of
 * QUIC clients. NewTuic computes the settings once, builds the shared QUIC and TLS configuration
 * from them and creates a version 4 or version 5 pool. Each dial or listen call picks a dialer and
 * a matching pool key, and hands the pool an opener that creates a QUIC endpoint on request. UDP
 * either goes to the pool directly or, with UDPOverStream, travels inside a stream obtained the
 * same way as for TCP.
 */
#include "engine/adapter/outbound/tuic.h"

#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/uuid.h"
#include "engine/component/ca/ca.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/tls/session.h"
#include "engine/log/log.h"
#include "engine/transport/tuic/common/common.h"
#include "engine/transport/tuic/v4/protocol.h"
#include "engine/transport/uot/uot.h"

namespace veyra::adapter::outbound {

namespace tuic = transport::tuic;

Result<TuicSettings> TuicSettingsOf(const TuicOption& o) {
  TuicSettings s;
  // A non-empty token selects version 4 even when a UUID and password are also given.
  s.Version = o.Token.empty() ? 5 : 4;
  s.ServerName = o.SNI.empty() ? o.Server : o.SNI;
  s.VerifyChain = !o.SkipCertVerify;
  // Only an absent list gets the default; a list that is present but empty stays empty.
  s.ALPN = o.ALPN ? *o.ALPN : std::vector<std::string>{"h3"};

  // Only zero is replaced here, so a negative value passes through and means no timeout. The
  // heartbeat below differs: zero and negative values both become 10 seconds.
  s.RequestTimeout = std::chrono::milliseconds(o.RequestTimeout == 0 ? 8000 : o.RequestTimeout);
  s.KeepAlive = std::chrono::milliseconds(o.HeartbeatInterval <= 0 ? 10000 : o.HeartbeatInterval);
  // Anything other than the exact string "quic", including an empty value, selects native mode.
  s.RelayMode = o.UdpRelayMode == "quic" ? tuic::common::UdpRelayMode::kQuic
                                         : tuic::common::UdpRelayMode::kNative;
  const std::int64_t openStreams = o.MaxOpenStreams == 0 ? 100 : o.MaxOpenStreams;
  s.CWND = o.CWND == 0 ? 32 : o.CWND;

  // The frame limit wins when both sizes are given; the overhead is the version-4 one for both
  // versions, as the two differ by the fragment fields only.
  const std::int64_t overhead = std::int64_t(tuic::PacketOverheadV4());
  std::int64_t relay = o.MaxUdpRelayPacketSize == 0 ? 1252 : o.MaxUdpRelayPacketSize;
  // With a frame size of 1200 and a relay size of 1000, the frame stays 1200 and the relay size
  // becomes 1200 minus the overhead. With only a relay size of 1500, the frame would be 1500 plus
  // the overhead, is cut to 1400, and the relay size shrinks to match.
  std::int64_t frame = o.MaxDatagramFrameSize == 0 ? overhead + relay : o.MaxDatagramFrameSize;
  if (frame > 1400) frame = 1400;
  // Recomputed in every case, so that a packet of the relay size plus its header exactly fills the
  // frame.
  relay = frame - overhead;
  s.MaxDatagramFrameSize = frame;
  s.MaxUdpRelayPacketSize = relay;

  // Adds a tenth, rounded up: 100 gives 100 + 109 / 10 = 110, and 25 gives 25 + 34 / 10 = 28.
  s.IncomingStreams = openStreams + (openStreams + 9) / 10;
  // ReceiveWindowConn sets the per-stream windows and ReceiveWindow the whole connection's. A
  // configured value is both start and maximum, so that window cannot grow; the defaults start at
  // about a tenth of their maximum.
  s.StreamWindow = o.ReceiveWindowConn == 0 ? 1572864 : std::uint64_t(o.ReceiveWindowConn);
  s.StreamWindowMax = o.ReceiveWindowConn == 0 ? 15728640 : std::uint64_t(o.ReceiveWindowConn);
  s.ConnWindow = o.ReceiveWindow == 0 ? 6710886 : std::uint64_t(o.ReceiveWindow);
  s.ConnWindowMax = o.ReceiveWindow == 0 ? 67108864 : std::uint64_t(o.ReceiveWindow);

  // Ip changes only where packets are sent; the TLS name still comes from SNI or Server.
  s.Addr = netip::JoinHostPort(o.Ip.empty() ? o.Server : o.Ip, std::to_string(o.Port));
  if (o.DisableSni) {
    // No name and no chain check; a pinned fingerprint is still verified.
    s.ServerName.clear();
    s.VerifyChain = false;
  }
  s.UDPOverStreamVersion = o.UDPOverStreamVersion == 0 ? 1 : o.UDPOverStreamVersion;
  // Checked even when UDPOverStream is off, so version 3 is rejected either way.
  if (s.UDPOverStreamVersion != 1 && s.UDPOverStreamVersion != 2)
    return Unexpected(Error::New(Sprintf("tuic %s unknown udp over stream protocol version: %d",
                                         s.Addr, o.UDPOverStreamVersion)));

  // A limit of 100, whether default or configured, becomes 90 per client; other values are kept,
  // and negative ones are raised to 1 below.
  s.ClientStreams = openStreams == 100 ? 90 : openStreams;
  if (s.ClientStreams <= 0) s.ClientStreams = 1;

  if (s.Version == 4) {
    s.Token = tuic::v4::GenTKN(o.Token);
  } else {
    // Lowers only the relay size. The frame size stays as computed, so in version 5 the two may
    // differ by more than the overhead.
    if (s.MaxUdpRelayPacketSize > std::int64_t(tuic::kMaxFragmentSizeV5))
      s.MaxUdpRelayPacketSize = std::int64_t(tuic::kMaxFragmentSizeV5);
    if (auto u = utils::UUID::Parse(o.UUID)) {
      const auto b = u->Bytes();
      std::memcpy(s.UUID.data(), b.data(), 16);
    } else if (!o.UUID.empty()) {
      log::Warnln("[TUIC] %s: uuid %s is not a UUID, the zero UUID is used", o.Name, o.UUID);
    }
  }
  return s;
}

}  // namespace veyra::adapter::outbound

namespace veyra::adapter::outbound {

namespace {

namespace uot = transport::uot;

}  // namespace

Tuic::Tuic(BaseParams p, TuicOption option, TuicSettings settings,
           std::shared_ptr<const tuic::ClientQuicConfig> quic, std::shared_ptr<tuic::PoolClient> pool)
    : Base(std::move(p)),
      option_(std::move(option)),
      settings_(std::move(settings)),
      quic_(std::move(quic)),
      pool_(std::move(pool)) {}

// The returned opener holds a strong reference to this object, a copy of the context and a share
// of the dialer, so it can run after the calling method has ended. shared_from_this throws unless
// a shared_ptr owns the object, as NewTuic arranges. The captures live in the lambda, not in the
// coroutine frame, so the DialFunc must stay alive until its task finishes.
tuic::DialFunc Tuic::DialFor(const context::Context& ctx, std::shared_ptr<constant::Dialer> d,
                             bool plain) {
  return [self = shared_from_this(), ctx, d, plain]() -> Task<Result<tuic::DialResult>> {
    // Each run of the opener gets its own packet socket and builds a new endpoint over it.
    auto sp = co_await ListenServerPacket(ctx, *d, self->option_.DialerProxy, self->addr_,
                                          self->prefer_);
    if (!sp) co_return Unexpected(sp.error());
    co_return tuic::DialResult{tuic::NewClientEndpoint(std::move(sp->conn), plain, self->quic_),
                               sp->server, plain};
  };
}

// The metadata is taken by value, so it stays in this coroutine's frame while the pool works on
// it.
Task<Result<constant::StreamPtr>> Tuic::Stream(const context::Context& ctx,
                                               std::shared_ptr<constant::Dialer> d,
                                               tuic::DialerKey key, bool plain,
                                               constant::Metadata m) {
  auto dial = DialFor(ctx, std::move(d), plain);
  co_return co_await pool_->DialContext(m, key, std::move(dial));
}

Task<Result<PacketConnPtr>> Tuic::Packet(const context::Context& ctx,
                                         std::shared_ptr<constant::Dialer> d, tuic::DialerKey key,
                                         bool plain, MetadataPtr m) {
  if (!option_.UDPOverStream) {
    auto dial = DialFor(ctx, std::move(d), plain);
    // The pool works from a snapshot, apart from the metadata shared with the caller.
    const constant::Metadata copy = *m;
    auto pc = co_await pool_->ListenPacket(copy, key, std::move(dial));
    if (!pc) co_return Unexpected(pc.error());
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), *this);
  }
  const int version = settings_.UDPOverStreamVersion;
  constant::Metadata reserved = *m;
  // The stream is addressed to a reserved host name that tells the server to expect UDP over TCP.
  // The IP and port are cleared on the copy so that name is the destination; the real target stays
  // in m.
  reserved.Host = std::string(uot::RequestDestination(version));
  reserved.DstIP = {};
  reserved.DstPort = 0;
  auto st = co_await Stream(ctx, std::move(d), key, plain, std::move(reserved));
  if (!st) co_return Unexpected(st.error());
  // The stream is already open here, so a failed lookup has to close it. The caller then gets a
  // fixed message instead of the resolver's own error.
  if (!m->Resolved()) {
    auto ip = co_await component::resolver::ResolveIPWithResolver(
        ctx, m->Host, component::resolver::DefaultResolver());
    if (!ip) {
      (*st)->Close();
      co_return Unexpected(Error::New("can't resolve ip"));
    }
    // Writes through the shared pointer, so the caller's metadata also becomes resolved.
    m->DstIP = *ip;
  }
  std::optional<uot::Request> request;
  // Must follow the lookup, since the request carries the resolved address. With the other
  // protocol version the optional stays empty.
  if (version == uot::kVersion)
    request = uot::Request{false, transport::socks5::AddrFromStdAddrPort(m->AddrPort())};
  PacketConnPtr pc = std::make_unique<uot::Conn>(std::move(*st), false, std::move(request));
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), *this);
}

Task<Result<ConnPtr>> Tuic::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                        const DialOptions& opts) {
  auto d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(GetDialOptions(opts)));
  // Taken from the options before d is moved into Stream, after which d is null.
  const tuic::DialerKey key = tuic::DialerKey::Of(d->Opt);
  // True only when the outbound uses its own dialer with no DialerProxy; the WithDialer methods
  // pass false.
  const bool plain = option_.DialerProxy.empty();
  auto st = co_await Stream(ctx, std::move(d), key, plain, *m);
  if (!st) co_return Unexpected(st.error());
  co_return NewConn(std::move(*st), *this);
}

Task<Result<ConnPtr>> Tuic::DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                                  const MetadataPtr& m) {
  // The key comes from the dialer's address, not its options, so the pool tells custom dialers
  // apart by object.
  const tuic::DialerKey key = tuic::DialerKey::Custom(&d);
  auto st = co_await Stream(ctx, BorrowDialer(d), key, false, *m);
  if (!st) co_return Unexpected(st.error());
  co_return NewConn(std::move(*st), *this);
}

Task<Result<PacketConnPtr>> Tuic::ListenPacketContext(const context::Context& ctx,
                                                      const MetadataPtr& m,
                                                      const DialOptions& opts) {
  auto d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(GetDialOptions(opts)));
  const tuic::DialerKey key = tuic::DialerKey::Of(d->Opt);
  // The same dialer, key and plain choice as DialContext; Packet then decides between pool
  // datagrams and a stream.
  co_return co_await Packet(ctx, std::move(d), key, option_.DialerProxy.empty(), m);
}

Task<Result<PacketConnPtr>> Tuic::ListenPacketWithDialer(const context::Context& ctx,
                                                         constant::Dialer& d, const MetadataPtr& m) {
  const tuic::DialerKey key = tuic::DialerKey::Custom(&d);
  co_return co_await Packet(ctx, BorrowDialer(d), key, false, m);
}

constant::ProxyInfo Tuic::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Settings are checked before the certificate options are read, so a bad UDP-over-stream version
// is reported first when both are wrong.
Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option) {
  auto s = TuicSettingsOf(option);
  if (!s) return Unexpected(s.error());
  auto roots = component::ca::GetTLSConfig(nullptr, option.Fingerprint, option.CustomCA,
                                           option.CustomCAString);
  if (!roots) return Unexpected(roots.error());

  auto q = std::make_shared<tuic::ClientQuicConfig>();
  q->Conn.streamWindow = s->StreamWindow;
  q->Conn.maxStreamWindow = s->StreamWindowMax;
  q->Conn.connectionWindow = s->ConnWindow;
  q->Conn.maxConnectionWindow = s->ConnWindowMax;
  q->Conn.streamSendBuffer = transport::tuic::common::kStreamSendBuffer;
  // The clamp comes before the cast because a negative MaxOpenStreams gives a negative count,
  // which would turn into a huge unsigned limit. For -5 the count is -5 + 4 / 10 = -5, and the
  // limit becomes 1.
  const std::uint64_t incoming = std::uint64_t(std::max<std::int64_t>(1, s->IncomingStreams));
  q->Conn.maxIncomingStreams = q->Conn.maxIncomingUniStreams = incoming;
  q->Conn.keepAlive = s->KeepAlive;
  q->Conn.maxDatagramFrameSize = std::uint64_t(s->MaxDatagramFrameSize);
  q->Tls.alpn = s->ALPN;
  q->Tls.verify.roots = *roots;
  q->Tls.verify.serverName = s->ServerName;
  q->Tls.verify.insecureSkipVerify = !s->VerifyChain;
  q->Tls.verify.pin = option.Fingerprint;
  // One cache serves every connection made from this configuration. Early data depends on it,
  // since TLS can send it only when resuming an earlier session.
  q->Tls.sessions = std::make_shared<component::tls::SessionCache>();
  q->Tls.earlyData = option.ReduceRtt;
  q->Early = option.ReduceRtt;
  q->CongestionController = option.CongestionController;
  q->CWND = int(s->CWND);

  std::shared_ptr<tuic::PoolClient> pool;
  // RequestTimeout and FastOpen are passed to the version 4 client only; version 5 gets the UUID
  // and password instead of a token.
  if (s->Version == 4) {
    tuic::v4::ClientOption o;
    o.Token = s->Token;
    o.UdpRelayMode = s->RelayMode;
    o.RequestTimeout = s->RequestTimeout;
    o.MaxUdpRelayPacketSize = s->MaxUdpRelayPacketSize;
    o.FastOpen = option.FastOpen;
    o.MaxOpenStreams = s->ClientStreams;
    pool = tuic::PoolClient::NewV4(std::move(o), runtime::DefaultExecutor());
  } else {
    tuic::v5::ClientOption o;
    o.Uuid = s->UUID;
    o.Password = option.Password;
    o.UdpRelayMode = s->RelayMode;
    o.MaxUdpRelayPacketSize = s->MaxUdpRelayPacketSize;
    o.MaxOpenStreams = s->ClientStreams;
    pool = tuic::PoolClient::NewV5(std::move(o), runtime::DefaultExecutor());
  }

  BaseParams p;
  p.Name = option.Name;
  p.Addr = s->Addr;
  p.Type = constant::AdapterType::Tuic;
  // Always on, as the options have no switch for UDP.
  p.UDP = true;
  p.TFO = option.FastOpen;
  p.Interface = option.Interface;
  p.RoutingMark = option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(option.IPVersion);
  // The settings are moved last because the address, the QUIC configuration and the pool options
  // above are all read from them.
  return std::make_shared<Tuic>(std::move(p), option, std::move(*s), std::move(q), std::move(pool));
}

}  // namespace veyra::adapter::outbound
