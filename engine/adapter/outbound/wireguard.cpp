/*
 * Runs a WireGuard tunnel inside the process from three parts: a network stack (tunDevice_), the
 * WireGuard device (device_) and a UDP bind (bind_). NewWireGuard checks the options and joins the
 * parts; the first dial configures the device, opens the bind and starts the stack, in that order.
 * TCP and UDP calls are then made in the stack, whose packets leave through the bind, and
 * decrypted packets come back the same way. Later dials also refresh the server addresses when the
 * interval has passed. refProxyAdapter lets the private resolver send its queries through the
 * tunnel without owning the outbound.
 */
#include "engine/adapter/outbound/wireguard.h"

#include <thread>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/base64.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/slowdown/slowdown.h"
#include "engine/dns/nameserver_parser.h"
#include "engine/dns/resolver.h"
#include "engine/log/log.h"

namespace veyra::adapter::outbound {

namespace wg = transport::wireguard;

namespace {

// Used when the option is 0, for the stack and the device alike.
constexpr int kDefaultMTU = 1408;

// Configs hold keys in base64, while the device's configuration text takes them in lower-case hex.
Result<std::string> KeyToHex(const std::string& b64) {
  auto raw = utils::DecodeBase64(b64);
  if (!raw) return Unexpected(raw.error());
  std::string out;
  out.reserve(raw->size() * 2);
  static constexpr char kDigits[] = "0123456789abcdef";
  // Read as unsigned so that both halves index the table from 0 to 15. Byte 0xAF gives 10 and 15,
  // which is "af".
  for (unsigned char c : *raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Besides making printable addresses, this builds the keys of serverAddrMap_, so lookups and
// inserts have to use the same form.
std::string JoinAddr(const std::string& host, int port) {
  return netip::JoinHostPort(host, std::to_string(port));
}

bool AnyV4(const std::vector<netip::Prefix>& ps) {
  for (const auto& p : ps)
    if (p.addr().Is4()) return true;
  return false;
}
// An IPv6 local address decides two things: whether the peer is allowed the whole IPv6 range, and
// whether the private resolver asks for IPv6.
bool AnyNotV4(const std::vector<netip::Prefix>& ps) {
  for (const auto& p : ps)
    if (!p.addr().Is4()) return true;
  return false;
}

std::optional<constant::Deadline> DeadlineOf(const context::Context& ctx) { return ctx.Deadline(); }

}  // namespace

// Gives one or two prefixes, Ip before Ipv6. An address without a slash stands for a single host
// and gets /32 or /128. Having neither is an error, since the stack needs a local address.
Result<std::vector<netip::Prefix>> WireGuardOption::Prefixes() const {
  std::vector<netip::Prefix> out;
  if (!Ip.empty()) {
    std::string s = Ip;
    if (s.find('/') == std::string::npos) s += "/32";
    auto p = netip::Prefix::Parse(s);
    if (!p) return Unexpected(Errorf("ip address parse error: %s", "invalid prefix " + s));
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    std::string s = Ipv6;
    if (s.find('/') == std::string::npos) s += "/128";
    auto p = netip::Prefix::Parse(s);
    if (!p) return Unexpected(Errorf("ipv6 address parse error: %s", "invalid prefix " + s));
    out.push_back(*p);
  }
  if (out.empty()) return Unexpected("missing local address");
  return out;
}

// Builds just the shell; NewWireGuard adds the stack, device, bind and dialer. The clock is
// steady, so changes of the system time do not disturb the refresh interval.
WireGuard::WireGuard(BaseParams p, WireGuardOption option)
    : Base(std::move(p)),
      option_(std::move(option)),
      serverAddrMutex_(runtime::DefaultExecutor()),
      initMutex_(runtime::DefaultExecutor()),
      clock_([] { return std::chrono::steady_clock::now(); }) {}

WireGuard::~WireGuard() {
  // The stack first: once its netif is gone lwIP sends nothing more into the bind.
  if (tunDevice_) tunDevice_->Close();
  // The bind closes before the device, because it passes received packets to it.
  if (bind_) bind_->Close();
  if (device_) device_->Close();
}

// Options are checked before the stack is built, on a copy whose keys are rewritten in hex, so
// genIpcConf can print them as they stand.
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& in) {
  WireGuardOption option = in;
  BaseParams bp;
  bp.Name = option.Name;
  bp.Addr = JoinAddr(option.Server, option.Port);
  bp.Type = constant::AdapterType::WireGuard;
  bp.UDP = option.UDP;
  bp.Interface = option.Interface;
  bp.RoutingMark = option.RoutingMark;
  bp.Prefer = constant::NewDNSPrefer(option.IPVersion);

  // Either left out or exactly 3 values: a list of 2 or 4 is refused.
  if (!option.Reserved.empty() && option.Reserved.size() != 3)
    return Unexpected(
        Errorf("invalid reserved value, required 3 bytes, got %d", option.Reserved.size()));

  // The one server address, if there is one: that of a single peer, or the option's own when no
  // peers are listed. With several peers it stays empty, and init0 falls back to the option's
  // server for a dial through a proxy.
  std::optional<std::pair<std::string, int>> connectAddr;
  if (option.Peers.size() == 1) {
    connectAddr.emplace(option.Peers[0].Server, option.Peers[0].Port);
  } else if (option.Peers.empty()) {
    connectAddr.emplace(option.Server, option.Port);
  }

  auto prefixes = option.Prefixes();
  if (!prefixes) return Unexpected(prefixes.error());

  auto priv = KeyToHex(option.PrivateKey);
  if (!priv) return Unexpected(Errorf("decode private key: %w", priv.error()));
  option.PrivateKey = *priv;
  if (!option.Peers.empty()) {
    for (std::size_t i = 0; i < option.Peers.size(); ++i) {
      auto& peer = option.Peers[i];
      auto pub = KeyToHex(peer.PublicKey);
      if (!pub) return Unexpected(Errorf("decode public key for peer %d: %w", i, pub.error()));
      peer.PublicKey = *pub;
      if (!peer.PreSharedKey.empty()) {
        auto psk = KeyToHex(peer.PreSharedKey);
        if (!psk)
          return Unexpected(Errorf("decode pre shared key for peer %d: %w", i, psk.error()));
        peer.PreSharedKey = *psk;
      }
      // Required here because genIpcConf prints a listed peer's ranges as given. The form without
      // a peer list derives them from the local prefixes instead.
      if (peer.AllowedIPs.empty())
        return Unexpected(Errorf("missing allowed_ips for peer %d", i));
      if (!peer.Reserved.empty() && peer.Reserved.size() != 3)
        return Unexpected(Errorf("invalid reserved value for peer %d, required 3 bytes, got %d",
                                 i, peer.Reserved.size()));
    }
  } else {
    auto pub = KeyToHex(option.PublicKey);
    if (!pub) return Unexpected(Errorf("decode peer public key: %w", pub.error()));
    option.PublicKey = *pub;
    if (!option.PreSharedKey.empty()) {
      auto psk = KeyToHex(option.PreSharedKey);
      if (!psk) return Unexpected(Errorf("decode pre shared key: %w", psk.error()));
      option.PreSharedKey = *psk;
    }
  }

  auto tun = component::netstack::Device::New(*prefixes, option.MTU ? option.MTU : kDefaultMTU);
  if (!tun) return Unexpected(Errorf("create WireGuard device: %w", tun.error()));

  // option is copied and not moved, as the code below still reads it.
  std::shared_ptr<WireGuard> w(new WireGuard(std::move(bp), option));
  // The bind's dialer: the proxy named by "dialer-proxy" (looked up at every dial) over a plain
  // dialer, slowed down after a run of failures.
  if (!option.DialerProxy.empty()) {
    auto byName = component::proxydialer::NewByNameSocksAddrDialer(
        std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer()),
        option.DialerProxy);
    // Without a dialer-proxy dialer_ stays null. SetBindDialer then does nothing and init0 opens a
    // socket of its own.
    w->dialer_ = std::make_shared<component::proxydialer::SlowDownSocksAddrDialer>(
        std::move(byName),
        std::shared_ptr<component::slowdown::SlowDown>(component::slowdown::New()));
  }
  w->localPrefixes_ = *prefixes;
  w->connectAddr_ = connectAddr;
  w->tunDevice_ = *tun;

  wg::Device::Options dopt;
  dopt.amnezia = option.AmneziaWGOption.has_value();
  // The same fallback as for the stack above; the two have to be changed together.
  dopt.mtu = static_cast<std::size_t>(option.MTU ? option.MTU : kDefaultMTU);
  // 0 (or less): the device's default, one task per processor the process may run on.
  dopt.workers = static_cast<std::size_t>(option.Workers > 0 ? option.Workers
                                                             : runtime::HardwareThreads());
  dopt.logDebug = [name = option.Name](const std::string& s) {
    log::Debugln("[WG](%s) %s", name, s);
  };
  w->device_ = std::make_shared<wg::Device>(std::move(dopt));

  // The stack's packets go to the device through the bind; the bind's decrypted packets go
  // to the stack. Both hold the outbound only weakly.
  std::weak_ptr<component::netstack::Device> weakTun = w->tunDevice_;
  w->bind_ = std::make_unique<wg::UdpBind>(runtime::ConnectionExecutor(), w->device_,
                                           [weakTun](std::vector<std::vector<std::uint8_t>>& ps) {
                                             if (auto t = weakTun.lock()) t->InputBatch(ps);
                                           });
  // The bind's failures: quiet ones (closed, reset, cancelled) at debug level.
  w->bind_->SetErrorHandler([name = option.Name](const Error& e) {
    const auto code = e.Code();
    const bool quiet = IsClosedOrEOF(e) || e.Is(ErrClosedPipe()) || e.Is(ErrTimeout()) ||
                       e.Is(ErrDeadlineExceeded()) || code == boost::system::errc::broken_pipe ||
                       code == boost::system::errc::connection_reset ||
                       code == boost::system::errc::bad_file_descriptor;
    if (quiet) {
      log::Debugln("[WG](%s) connection closed: %s", name, e.Message());
    } else {
      log::Errorln("[WG](%s) %s", name, e.Message());
    }
  });
  // Zero unless three values were configured; the length check above has ruled out the rest.
  // Values of single peers come later, through the reserved map in genIpcConf.
  wg::Reserved own{};
  if (option.Reserved.size() == 3) std::copy_n(option.Reserved.begin(), 3, own.begin());
  w->bind_->SetReserved(own, !dopt.amnezia);
  // The stack's callbacks keep this raw pointer, so the bind has to outlive the stack's output.
  // The destructor sees to that by closing the stack first.
  wg::UdpBind* bind = w->bind_.get();
  w->tunDevice_->SetOutput([bind](std::span<const std::uint8_t> p) { bind->WritePacket(p); });
  w->tunDevice_->SetBatchOutput(
      [bind](std::vector<std::vector<std::uint8_t>>& ps) { bind->WritePackets(ps); });

  // The private resolver: its queries go through this outbound while a dial needs them.
  if (option.RemoteDnsResolve && !option.Dns.empty()) {
    auto servers = dns::ParseNameServers(option.Dns);
    if (!servers) return Unexpected(servers.error());
    // The servers get the forwarding adapter and not w itself. The outbound holds the resolver, so
    // a shared pointer back to it would form a ring that is never freed.
    for (auto& ns : *servers) ns.ProxyAdapter = w->refP_;
    dns::Config cfg;
    cfg.Main = std::move(*servers);
    // Without an IPv6 address in the tunnel, IPv6 answers could not be reached.
    cfg.IPv6 = AnyNotV4(*prefixes);
    w->resolver_ = dns::AsEngineResolver(dns::NewResolver(cfg));
  }
  return w;
}

// A literal address is returned without a lookup. Both ways unmap an IPv4 address written in IPv6
// form, so genIpcConf compares old and new endpoints in one form.
Task<Result<netip::AddrPort>> WireGuard::resolve(const context::Context& ctx,
                                                 const std::string& server, int port) {
  if (auto ip = netip::Addr::Parse(server))
    co_return netip::AddrPort(ip->Unmap(), static_cast<std::uint16_t>(port));
  auto r = co_await ResolveUDPAddrWithPrefer(ctx, "udp", JoinAddr(server, port), prefer_);
  if (!r) co_return Unexpected(r.error());
  co_return netip::AddrPort(r->addr().Unmap(), r->port());
}

// Writes the device's configuration as key=value lines. With update false it holds the keys,
// peers, ranges and endpoints. With update true it holds just the peers whose address changed, and
// is empty when none did.
Task<Result<std::string>> WireGuard::genIpcConf(const context::Context& ctx, bool update) {
  std::string s;
  auto line = [&s](std::string_view k, const std::string& v) {
    s += k;
    s += '=';
    s += v;
    s += '\n';
  };
  // Settings of the device itself have to come before the first public_key line, because that line
  // starts a peer and what follows belongs to it.
  if (!update) {
    line("private_key", option_.PrivateKey);
    if (const auto& a = option_.AmneziaWGOption) {
      line("jc", std::to_string(a->JC));
      line("jmin", std::to_string(a->JMin));
      line("jmax", std::to_string(a->JMax));
      line("s1", std::to_string(a->S1));
      line("s2", std::to_string(a->S2));
      line("h1", std::to_string(a->H1));
      line("h2", std::to_string(a->H2));
      line("h3", std::to_string(a->H3));
      line("h4", std::to_string(a->H4));
    }
  }
  if (!option_.Peers.empty()) {
    // Entries of peers that did not change stay; the bind sees the new map in one step.
    auto reserved = std::make_shared<wg::ReservedMap>(update ? *reservedMap_ : wg::ReservedMap());
    bool reservedChanged = false;
    for (std::size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& peer = option_.Peers[i];
      const std::string key = JoinAddr(peer.Server, peer.Port);
      // The peer is looked up on updates too, as that is how a moved server is noticed. One failed
      // lookup ends the whole run, and the caller gets no text.
      auto addr = co_await resolve(ctx, peer.Server, peer.Port);
      if (!addr)
        co_return Unexpected(Errorf("resolve endpoint domain for peer %d: %w", i, addr.error()));
      auto it = serverAddrMap_.find(key);
      // Unmoved peers are left out of an update. If the second of three peers moves, the text
      // holds public_key, update_only and endpoint for that one alone.
      if (update && it != serverAddrMap_.end() && it->second == *addr) continue;
      serverAddrMap_[key] = *addr;
      line("public_key", peer.PublicKey);
      // Tells the device to change a peer it knows and not to create one.
      if (update) line("update_only", "true");
      line("endpoint", addr->String());
      if (peer.Reserved.size() == 3) {
        // Keyed by the resolved endpoint, so a peer that moves needs its bytes entered again under
        // the new address.
        std::copy_n(peer.Reserved.begin(), 3, (*reserved)[*addr].begin());
        reservedChanged = true;
      }
      if (!update) {
        if (!peer.PreSharedKey.empty()) line("preshared_key", peer.PreSharedKey);
        for (const auto& a : peer.AllowedIPs) line("allowed_ip", a);
        if (option_.PersistentKeepalive != 0)
          line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
      }
    }
    // The bind may still be reading the old map, so a changed copy replaces it instead of an edit
    // in place. The first run installs its map even when no peer has reserved bytes.
    if (reservedChanged || !update) {
      reservedMap_ = reserved;
      bind_->SetReservedMap(std::move(reserved));
    }
    co_return s;
  }
  // connectAddr_ has a value here, because NewWireGuard sets it whenever the peer list is empty.
  const std::string key = JoinAddr(connectAddr_->first, connectAddr_->second);
  auto addr = co_await resolve(ctx, connectAddr_->first, connectAddr_->second);
  if (!addr) co_return Unexpected(Errorf("resolve endpoint domain: %w", addr.error()));
  auto it = serverAddrMap_.find(key);
  // On an update nothing has been written yet, so this returns empty text.
  if (update && it != serverAddrMap_.end() && it->second == *addr) co_return s;
  serverAddrMap_[key] = *addr;
  line("public_key", option_.PublicKey);
  if (update) line("update_only", "true");
  line("endpoint", addr->String());
  if (!update) {
    if (!option_.PreSharedKey.empty()) line("preshared_key", option_.PreSharedKey);
    // The single peer is allowed everything the tunnel can carry: with just an IPv4 local address
    // the text gets the IPv4 line alone, with both families it gets both.
    if (AnyV4(localPrefixes_)) line("allowed_ip", "0.0.0.0/0");
    if (AnyNotV4(localPrefixes_)) line("allowed_ip", "::/0");
    if (option_.PersistentKeepalive != 0)
      line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
  }
  co_return s;
}

// Sets the tunnel up once. Dials that arrive meanwhile wait on the lock, and later ones leave at
// the first check.
Task<Result<void>> WireGuard::init0(const context::Context& ctx) {
  if (initOk_.load()) co_return Result<void>{};
  co_await initMutex_.Lock();
  // Releases the lock on every way out of the coroutine, including the early error returns.
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{initMutex_};
  // Asked again because another dial may have finished the setup while this one waited.
  if (initOk_.load()) co_return Result<void>{};
  // Errors from the device's configuration, the plain socket and the stack's start are kept and
  // given to later dials. A failed lookup is not kept, so the next dial tries again.
  if (!initErr_.IsNil()) co_return Unexpected(initErr_);
  // An earlier try may have stopped halfway and left addresses behind, so the maps start afresh.
  reservedMap_ = std::make_shared<wg::ReservedMap>();
  bind_->SetReservedMap(reservedMap_);
  serverAddrMap_.clear();
  auto conf = co_await genIpcConf(ctx, false);
  if (!conf) co_return Unexpected(conf.error());
  // The device gets its keys and peers before the bind opens, so it is ready when packets arrive.
  if (auto r = device_->IpcSet(*conf); !r) {
    initErr_ = Errorf("setup wireguard: %w", r.error());
    co_return Unexpected(initErr_);
  }
  // The endpoints were resolved just now, so the refresh interval counts from here.
  serverAddrTime_.store(clock_());
  if (option_.DialerProxy.empty()) {
    // A plain socket of our own, read and written in batches.
    if (auto r = bind_->Open(netip::AddrPort(netip::Addr::IPv6Unspecified(), 0), iface_, rmark_);
        !r) {
      initErr_ = r.error();
      co_return Unexpected(initErr_);
    }
  } else {
    // Through the proxy named by "dialer-proxy", looked up at this dial, with the back-off of
    // repeated failures; a failure here is not kept, so the next dial tries again.
    component::proxydialer::SocksAddr dst;
    // A literal address is passed on as an IP, and a name is left unresolved for the proxy dialer.
    if (auto ip = netip::Addr::Parse(connectAddr_ ? connectAddr_->first : option_.Server)) {
      dst.IP = *ip;
    } else {
      dst.Host = connectAddr_ ? connectAddr_->first : option_.Server;
    }
    dst.Port = static_cast<std::uint16_t>(connectAddr_ ? connectAddr_->second : option_.Port);
    auto pc = co_await dialer_->ListenPacket(ctx, dst);
    if (!pc) co_return Unexpected(Errorf("connect to server: %w", pc.error()));
    bind_->OpenPacketConn(std::move(*pc));
  }
  // Started last, when the bind can already carry the packets the stack sends.
  if (auto r = tunDevice_->Start(); !r) {
    initErr_ = r.error();
    co_return Unexpected(initErr_);
  }
  // Set once everything runs. Any earlier, a dial on the quick path could use a stack that has not
  // started.
  initOk_.store(true);
  co_return Result<void>{};
}

// A failed address refresh does not fail the dial: updateServerAddr logs it, and the tunnel goes
// on with the endpoints it has.
Task<Result<void>> WireGuard::init(const context::Context& ctx) {
  auto r = co_await init0(ctx);
  if (!r) co_return r;
  co_await updateServerAddr(ctx);
  co_return Result<void>{};
}

// Runs as part of a dial and not on a timer, so an idle tunnel does no lookups. An interval of 0
// turns it off.
Task<void> WireGuard::updateServerAddr(const context::Context& ctx) {
  if (option_.RefreshServerIPInterval == 0) co_return;
  // With an interval of 60, a dial after exactly 60 seconds still skips the refresh and a later
  // one does it.
  if (clock_() - serverAddrTime_.load() <= std::chrono::seconds(option_.RefreshServerIPInterval))
    co_return;
  // A dial that finds a refresh under way carries on with the present endpoints instead of
  // waiting.
  if (!serverAddrMutex_.TryLock()) co_return;
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{serverAddrMutex_};
  auto conf = co_await genIpcConf(ctx, true);
  if (!conf) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to generate wireguard ipc conf: %s", name_,
                conf.error().Message());
    co_return;
  }
  if (auto r = device_->IpcSet(*conf); !r) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to update wireguard ipc conf: %s", name_,
                r.error().Message());
    co_return;
  }
  // Moved forward on success alone, so after a failure the next dial tries again at once.
  serverAddrTime_.store(clock_());
}

// Without a host name the IP is used as it is. With both, the IP is used unless there is a private
// resolver; that one looks the name up again, so the answer comes from the configured servers.
Task<Result<netip::Addr>> WireGuard::destination(const context::Context& ctx,
                                                  const constant::Metadata& m) {
  if (m.Host.empty() || (m.DstIP.IsValid() && !resolver_)) co_return m.DstIP;
  auto r = resolver_ ? resolver_ : component::resolver::DefaultResolver();
  // The resolver's queries reach this outbound through refP_, which refuses them while no adapter
  // is set. Set and Clear therefore have to enclose the lookup. Callers run init first, so the
  // query's own dial finds the tunnel up.
  if (resolver_) refP_->SetProxyAdapter(shared_from_this());
  auto resolved = co_await component::resolver::ResolveIPWithResolver(ctx, m.Host, r);
  if (resolver_) refP_->ClearProxyAdapter();
  co_return resolved;
}

void WireGuard::SetBindDialer(const DialOptions& opts) {
  // The dialer beneath "dialer-proxy" for the bind's next socket, in one step.
  if (dialer_)
    dialer_->SetDialer(std::make_shared<component::dialer::Dialer>(
        component::dialer::NewDialer(GetDialOptions(opts))));
}

Task<Result<ConnPtr>> WireGuard::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                             const DialOptions& opts) {
  // Before init, because init0 may open the bind through this dialer.
  SetBindDialer(opts);
  auto r = co_await init(ctx);
  if (!r) co_return Unexpected(r.error());
  auto dst = co_await destination(ctx, *m);
  if (!dst) co_return Unexpected(dst.error());
  const netip::Addr ip = *dst;
  // The connection runs on the executor of the calling coroutine.
  auto ex = co_await boost::asio::this_coro::executor;
  const auto dl = DeadlineOf(ctx);
  auto c = co_await tunDevice_->DialTCP(ex, netip::AddrPort(ip.Unmap(), m->DstPort),
                                        dl ? *dl : constant::Deadline());
  if (!c) co_return Unexpected(c.error());
  if (!*c) co_return Unexpected("conn is nil");
  // The connection holds a reference to the outbound, so the tunnel is not torn down while a
  // connection still uses it.
  auto ref = net::NewRefConn(std::move(*c), shared_from_this());
  co_return NewConn(std::move(ref), *this);
}

Task<Result<PacketConnPtr>> WireGuard::ListenPacketContext(const context::Context& ctx,
                                                           const MetadataPtr& m,
                                                           const DialOptions& opts) {
  SetBindDialer(opts);
  auto r = co_await init(ctx);
  if (!r) co_return Unexpected(r.error());
  // The same cases in which destination does a lookup. The result is written to the shared
  // metadata, since the socket's family is chosen from it below.
  if (!m->Host.empty() && (!m->DstIP.IsValid() || resolver_)) {
    auto resolved = co_await destination(ctx, *m);
    if (!resolved) co_return Unexpected("can't resolve ip");
    m->DstIP = *resolved;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // The flag asks for IPv6 and is false for an IPv4 destination, including one written in IPv6
  // form.
  auto pc = tunDevice_->ListenUDP(ex, !m->DstIP.Unmap().Is4());
  if (!pc) co_return Unexpected(pc.error());
  if (!*pc) co_return Unexpected("packetConn is nil");
  auto ref = net::NewRefPacketConn(std::move(*pc), shared_from_this());
  co_return NewPacketConn(std::move(ref), *this);
}

// Lookups can overlap, so uses are counted. Each call has to be paired with one ClearProxyAdapter.
void refProxyAdapter::SetProxyAdapter(std::shared_ptr<constant::ProxyAdapter> a) {
  std::lock_guard lk(mutex_);
  proxyAdapter_ = std::move(a);
  ++count_;
}

void refProxyAdapter::ClearProxyAdapter() {
  std::lock_guard lk(mutex_);
  // With two lookups running the count is 2: the first Clear leaves the adapter in place for the
  // other, and the second one drops it.
  if (count_ == 1) proxyAdapter_.reset();
  --count_;
}

// Returns an owning copy made under the lock. The forwarding methods work on that copy, so a Clear
// in the middle cannot destroy the adapter, and the lock is not held while a dial is suspended.
std::shared_ptr<constant::ProxyAdapter> refProxyAdapter::Current() const {
  std::lock_guard lk(mutex_);
  return proxyAdapter_;
}

std::string refProxyAdapter::Addr() const {
  auto a = Current();
  return a ? a->Addr() : std::string();
}

Task<Result<ConnPtr>> refProxyAdapter::DialContext(const context::Context& ctx,
                                                   const MetadataPtr& m, const DialOptions& opts) {
  // The local pointer lives in the coroutine frame, which keeps the outbound alive until the dial
  // has ended.
  auto a = Current();
  if (!a) co_return Unexpected(ErrNoSupport());
  co_return co_await a->DialContext(ctx, m, opts);
}

Task<Result<ConnPtr>> refProxyAdapter::DialContextWithDialer(const context::Context& ctx,
                                                             constant::Dialer& d,
                                                             const MetadataPtr& m) {
  auto a = Current();
  if (!a) co_return Unexpected(ErrNoSupport());
  co_return co_await a->DialContextWithDialer(ctx, d, m);
}

// Without an adapter the yes-or-no questions of this class are answered with false.
bool refProxyAdapter::IsL3Protocol(const constant::Metadata& m) const {
  auto a = Current();
  return a && a->IsL3Protocol(m);
}

Task<Result<PacketConnPtr>> refProxyAdapter::ListenPacketContext(const context::Context& ctx,
                                                                 const MetadataPtr& m,
                                                                 const DialOptions& opts) {
  auto a = Current();
  if (!a) co_return Unexpected(ErrNoSupport());
  co_return co_await a->ListenPacketContext(ctx, m, opts);
}

Task<Result<PacketConnPtr>> refProxyAdapter::ListenPacketWithDialer(const context::Context& ctx,
                                                                    constant::Dialer& d,
                                                                    const MetadataPtr& m) {
  auto a = Current();
  if (!a) co_return Unexpected(ErrNoSupport());
  co_return co_await a->ListenPacketWithDialer(ctx, d, m);
}

Result<std::string> refProxyAdapter::MarshalJSON() const {
  auto a = Current();
  // A valid JSON value, so the output can still be parsed when no adapter is set.
  if (!a) return std::string("null");
  return a->MarshalJSON();
}

const std::string& refProxyAdapter::Name() const {
  // Static because the method returns a reference, and a local string would be gone after the
  // return.
  static const std::string kEmpty;
  // The name of the adapter set now; the adapter outlives the reference while a dial runs.
  auto a = Current();
  return a ? a->Name() : kEmpty;
}

constant::ProxyInfo refProxyAdapter::GetProxyInfo() const {
  auto a = Current();
  return a ? a->GetProxyInfo() : constant::ProxyInfo{};
}

Task<Result<ConnPtr>> refProxyAdapter::StreamConnContext(const context::Context& ctx, ConnPtr c,
                                                         const MetadataPtr& m) {
  auto a = Current();
  if (!a) co_return Unexpected(ErrNoSupport());
  co_return co_await a->StreamConnContext(ctx, std::move(c), m);
}

bool refProxyAdapter::SupportUDP() const {
  auto a = Current();
  return a && a->SupportUDP();
}

bool refProxyAdapter::SupportUOT() const {
  auto a = Current();
  return a && a->SupportUOT();
}

constant::NetWork refProxyAdapter::SupportWithDialer() const {
  auto a = Current();
  return a ? a->SupportWithDialer() : static_cast<constant::NetWork>(255);  // invalid
}

constant::AdapterType refProxyAdapter::Type() const {
  auto a = Current();
  // Direct is just the fallback while no adapter is set; it does not mean that calls go out
  // directly, as the dial methods refuse them then.
  return a ? a->Type() : constant::AdapterType::Direct;
}

std::shared_ptr<constant::Proxy> refProxyAdapter::Unwrap(const constant::Metadata& m, bool touch) {
  auto a = Current();
  return a ? a->Unwrap(m, touch) : nullptr;
}

}  // namespace veyra::adapter::outbound
