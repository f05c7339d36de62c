/*
 * Carries TCP and UDP through a Snell server. Every path builds the same stack, the server
 * connection, an optional disguise and the cipher keyed from the shared key, and then writes a
 * header that names the destination or opens UDP. With version 2, a dial without options of its
 * own takes its session from a pool, which DialPooled fills; the other dials open a fresh
 * connection. Settings are checked once at construction, and a failure after the server is reached
 * closes the connection before the error is returned.
 */
#include "engine/adapter/outbound/snell.h"

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/transport/shadowsocks/shadowaead/stream.h"
#include "engine/transport/simple-obfs/http.h"
#include "engine/transport/simple-obfs/tls.h"
#include "engine/transport/snell/cipher.h"

namespace veyra::adapter::outbound {

namespace dialer = component::dialer;
namespace tsnell = transport::snell;
namespace shadowaead = transport::shadowsocks::shadowaead;
namespace simpleobfs = transport::simpleobfs;

namespace {

// The destination text of a request: the host, else the IP's text.
std::string DestinationHost(const constant::Metadata& m) {
  // The name is preferred, so the server receives "example.com" and not an address resolved here.
  // With neither name nor valid IP the text is "<nil>".
  if (!m.Host.empty()) return m.Host;
  return m.DstIP.IsValid() ? m.DstIP.String() : std::string("<nil>");
}

}  // namespace

// Stacks the layers on a server connection and sends no request header. It owns conn from the call
// on, so a caller has nothing left to close when it fails.
Result<std::unique_ptr<tsnell::Snell>> streamConn(constant::StreamPtr conn,
                                                  std::span<const std::byte> psk, int version,
                                                  const std::string& addr,
                                                  const simpleObfsOption& obfs) {
  // The disguise goes under the cipher, so it wraps bytes that are already encrypted.
  if (obfs.Mode == "tls") {
    conn = simpleobfs::NewTLSObfs(std::move(conn), obfs.Host);
  } else if (obfs.Mode == "http") {
    // Takes the port after the last colon, which also works for IPv6: "[2001:db8::1]:443" gives
    // "443".
    conn = simpleobfs::NewHTTPObfs(std::move(conn), obfs.Host, addr.substr(addr.rfind(':') + 1));
  } else if (!obfs.Mode.empty()) {
    // conn was moved in, so it has to be closed here; nobody else holds it.
    conn->Close();
    return Unexpected(Errorf("snell %s obfs mode error: %s", addr, obfs.Mode));
  }
  auto aead = shadowaead::NewConn(std::move(conn), tsnell::NewCipher(psk, version));
  return std::make_unique<tsnell::Snell>(std::move(aead));
}

// psk_ is copied from option_ and not from the argument, which has been moved from by then. This
// relies on option_ being declared before psk_, since members are initialized in order of
// declaration.
Snell::Snell(BaseParams p, SnellOption option, simpleObfsOption obfs, int version,
             component::pool::Clock poolClock)
    : Base(std::move(p)),
      option_(std::move(option)),
      psk_(std::as_bytes(std::span(option_.Psk)).begin(),
           std::as_bytes(std::span(option_.Psk)).end()),
      obfsOption_(std::move(obfs)),
      version_(version) {
  // Only version 2 gets a pool, so a null pool_ is what sends the other versions down the direct
  // path in DialContext. The callback holds a bare this and must not run after the adapter is
  // gone.
  if (version_ == tsnell::kVersion2)
    pool_ = tsnell::NewPool([this](context::Context ctx) { return DialPooled(std::move(ctx)); },
                            std::move(poolClock));
}

Result<std::shared_ptr<constant::Dialer>> Snell::ServerDialer(constant::Dialer& d) const {
  // The qualifier is needed: a plain ServerDialer would find this member and not the free
  // function.
  return outbound::ServerDialer(d, option_.DialerProxy);
}

// Makes a session for the pool. It uses the outbound's own dial options and writes no header,
// because the session may serve several requests and each writes its own.
Task<Result<std::unique_ptr<tsnell::Snell>>> Snell::DialPooled(context::Context ctx) {
  auto d = dialer::NewDialer(GetDialOptions());
  auto use = ServerDialer(d);
  if (!use) co_return Unexpected(use.error());
  auto c = co_await (*use)->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Unexpected(c.error());
  co_return streamConn(std::move(*c), psk_, version_, addr_, obfsOption_);
}

// Turns a server connection into a proxied one and consumes c in either case: on failure the
// session is closed before the error is returned.
Task<Result<ConnPtr>> Snell::StreamConnContext(const context::Context&, ConnPtr c,
                                               const MetadataPtr& m) {
  auto s = streamConn(std::move(c), psk_, version_, addr_, obfsOption_);
  if (!s) co_return Unexpected(s.error());
  Result<void> w;
  // The UDP header names no destination. Only a TCP request puts host and port into its header.
  if (m->NetWork == constant::NetWork::UDP) {
    w = co_await tsnell::WriteUDPHeader(**s, version_);
  } else {
    w = co_await tsnell::WriteHeader(**s, DestinationHost(*m), m->DstPort, version_);
  }
  if (!w) {
    (*s)->Close();
    co_return Unexpected(w.error());
  }
  co_return NewConn(std::move(*s), *this);
}

Task<Result<ConnPtr>> Snell::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                         const DialOptions& opts) {
  // Pooled sessions were dialed with the outbound's options alone, so a request with options of
  // its own needs a fresh connection.
  if (pool_ && opts.empty()) {
    // Not bounded by the caller: the connection outlives this request.
    auto c = co_await pool_->GetContext(context::Context::Background());
    if (!c) co_return Unexpected(c.error());
    // Written on every session taken, whether new or reused, since this is where the server learns
    // the destination.
    auto w = co_await tsnell::WriteHeader(**c, DestinationHost(*m), m->DstPort, version_);
    if (!w) {
      (*c)->Close();  // not ended both ways: closed, not pooled
      co_return Unexpected(w.error());
    }
    co_return NewConn(std::move(*c), *this);
  }
  auto d = dialer::NewDialer(GetDialOptions(opts));
  co_return co_await DialContextWithDialer(ctx, d, m);
}

Task<Result<ConnPtr>> Snell::DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                                   const MetadataPtr& m) {
  auto c = co_await DialServer(ctx, d, option_.DialerProxy, addr_);
  if (!c) co_return Unexpected(c.error());
  // StreamConnContext closes the stream itself when it fails.
  co_return co_await StreamConnContext(ctx, std::move(*c), m);
}

Task<Result<PacketConnPtr>> Snell::ListenPacketContext(const context::Context& ctx,
                                                       const MetadataPtr& m,
                                                       const DialOptions& opts) {
  auto d = dialer::NewDialer(GetDialOptions(opts));
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

// The metadata is ignored, as one UDP session is opened without a fixed destination.
Task<Result<PacketConnPtr>> Snell::ListenPacketWithDialer(const context::Context& ctx,
                                                          constant::Dialer& d, const MetadataPtr&) {
  auto use = ServerDialer(d);
  if (!use) co_return Unexpected(use.error());
  auto c = co_await (*use)->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Unexpected(c.error());
  auto s = streamConn(std::move(*c), psk_, version_, addr_, obfsOption_);
  if (!s) co_return Unexpected(s.error());
  // The header must be on the stream before the packet conn takes the session over.
  if (auto w = co_await tsnell::WriteUDPHeader(**s, version_); !w) {
    (*s)->Close();
    co_return Unexpected(w.error());
  }
  co_return NewPacketConn(tsnell::NewPacketConn(std::move(*s)), *this);
}

constant::ProxyInfo Snell::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  // Base knows nothing of the dialer proxy, so it is added here.
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Checks the settings in the order obfs options, mode, host, version, and reports the first
// failure. The clock is handed to the pool and so matters for version 2 alone.
Result<std::shared_ptr<Snell>> NewSnellWithClock(const SnellOption& option,
                                                 component::pool::Clock poolClock) {
  // Puts an IPv6 host in brackets. The same text is dialed, shown in errors and split for the port
  // in streamConn.
  const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
  auto obfs = DecodeSimpleObfsOption(option.ObfsOpts);
  if (!obfs) return Unexpected(Errorf("snell %s initialize obfs error: %w", addr, obfs.error()));
  // An empty mode passes and means no disguise. Checking here leaves streamConn's own mode error
  // as a second barrier.
  if (!obfs->Mode.empty() && obfs->Mode != "tls" && obfs->Mode != "http")
    return Unexpected(Errorf("snell %s obfs mode error: %s", addr, obfs->Mode));
  // Checked whatever the mode is; without a configured host it sees the preset one.
  if (auto v = CheckPluginHeaderText("host", obfs->Host); !v)
    return Unexpected(Errorf("snell %s obfs %w", addr, v.error()));

  // An unset version means version 1.
  int version = option.Version == 0 ? tsnell::kVersion1 : option.Version;
  switch (version) {
    case tsnell::kVersion1:
    case tsnell::kVersion2:
      // Asking for UDP with version 1 or 2 is an error and not silently dropped, so p.UDP below
      // can be true only with version 3.
      if (option.UDP) return Unexpected(Errorf("snell version %d not support UDP", version));
      break;
    case tsnell::kVersion3:
      break;
    default:
      return Unexpected(Errorf("snell version error: %d", version));
  }

  BaseParams p;
  p.Name = option.Name;
  p.Addr = addr;
  p.Type = constant::AdapterType::Snell;
  p.UDP = option.UDP;
  p.TFO = option.TFO;
  p.MPTCP = option.MPTCP;
  p.Interface = option.Interface;
  p.RoutingMark = option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(option.IPVersion);
  return std::make_shared<Snell>(std::move(p), option, std::move(*obfs), version,
                                 std::move(poolClock));
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option) {
  return NewSnellWithClock(option, {});
}

}  // namespace veyra::adapter::outbound
