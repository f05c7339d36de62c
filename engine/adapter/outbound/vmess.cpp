/*
 * Carries TCP and UDP calls to a VMess server. A call dials the server, directly or through a
 * named proxy, then StreamPlanConn puts the transport layers on and VmessStep puts VMess on top.
 * UDP takes the same road, and ListenPacketOnStreamConn at its end turns the finished stream into
 * a packet connection. When a gun transport exists and the call brings no dial options, the dial
 * is skipped and a tunnel stream is opened on that shared transport. NewVmess settles the options
 * beforehand, and the calls just read them.
 */
#include "engine/adapter/outbound/vmess.h"

#include <algorithm>
#include <cctype>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_mutex.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/utils/hash.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/ntp/clock.h"
#include "engine/transport/vmess/packet_addr.h"

namespace veyra::adapter::outbound {

namespace dialer = component::dialer;
namespace resolver = component::resolver;
namespace vmess = transport::vmess;
namespace socks5 = transport::socks5;

namespace {

// Handed to the client as its clock in NewVmess. VMess requests depend on the time, so both ends
// have to agree on it roughly.
clock::Time NtpNow() { return ntp::Now(); }

// UDP over a datagram stream bound to one destination (plain VMess UDP): writes to any other
// address are refused, reads come from that destination.
class vmessPacketConn final : public constant::PacketConn {
 public:
  // The mutex takes its executor from c_, not from the parameter, which has been moved from by
  // then. This works because c_ is declared before access_.
  vmessPacketConn(ConnPtr c, constant::Addr rAddr)
      : c_(std::move(c)), rAddr_(std::move(rAddr)), access_(c_->GetExecutor()) {}

  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return c_->Chains(); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }
  // PacketConn
  constant::Executor GetExecutor() override { return c_->GetExecutor(); }
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    // One Read is taken as one packet, so the stream below has to keep datagram borders. The
    // stream carries no sender address, hence the fixed rAddr_ in the result.
    auto n = co_await c_->Read(buf);
    if (!n) co_return Unexpected(n.error());
    co_return std::pair<std::size_t, constant::Addr>{*n, rAddr_};
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    co_return co_await net::WaitReadFromByReadFrom(*this);
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    // Addresses are compared as text, after a null address is ruled out. With rAddr_ on port 53, a
    // packet for port 443 of the same host is refused. The check comes before the lock, so a
    // refused packet does not wait for other writers.
    if (!to || to->String() != rAddr_->String())
      co_return Unexpected(Error::New("udp packet dropped due to mismatched remote address"));
    // The lock is held across the suspended write, so two coroutines cannot mix their packets in
    // one stream. When the lock is not obtained, nothing is written and the call reports
    // cancellation.
    if (!co_await access_.Lock()) co_return Unexpected(ErrCanceled());
    auto w = co_await c_->Write(data);
    // Reached on failed writes too, because w is examined by the caller and not here. A return
    // added between Lock and Unlock would leave later writers waiting.
    access_.Unlock();
    co_return w;
  }
  void Close() override { c_->Close(); }
  constant::Addr LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  // Fixed for the life of the connection: WriteTo filters by it and ReadFrom reports it as the
  // sender.
  constant::Addr rAddr_;
  net::AsyncMutex access_;
};

// The packet connection inside a stream that StreamConnContext made (XUDP, packet-address),
// kept together with the stream that owns it.
class streamPacketConn final : public constant::PacketConn {
 public:
  // pc has to be an object inside c, as PacketInside finds it; an unrelated one could die before
  // this wrapper.
  streamPacketConn(ConnPtr c, constant::PacketConn& pc) : c_(std::move(c)), pc_(pc) {}

  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return c_->Chains(); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }
  constant::Executor GetExecutor() override { return pc_.GetExecutor(); }
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    return pc_.ReadFrom(buf);
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override { return pc_.WaitReadFrom(); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    return pc_.WriteTo(data, to);
  }
  // Closing goes to the outer stream, which owns pc_, while reads, writes and deadlines go
  // straight to pc_.
  void Close() override { c_->Close(); }
  constant::Addr LocalAddr() const override { return pc_.LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { pc_.SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { pc_.SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  // Not owned; valid for as long as c_ is held.
  constant::PacketConn& pc_;
};

// The packet connection under `s`, when a layer of it is one used as a stream.
constant::PacketConn* PacketInside(constant::Stream* s) {
  // The walk starts at s itself and goes down one layer at a time, so the outermost match wins.
  // Null is a normal answer and not an error: ListenPacketOnStreamConn then treats the stream as
  // bound to one destination.
  for (; s != nullptr; s = s->Upstream()) {
    if (auto* b = dynamic_cast<net::BindPacketConn*>(s)) return &b->Packet();
  }
  return nullptr;
}

// The host name wins over the IP, which leaves the lookup to the far side. Host "example" with
// port 443 gives "example:443" even when DstIP is valid too.
socks5::Addr TCPDestination(const constant::Metadata& m) {
  std::string host =
      !m.Host.empty() ? m.Host : (m.DstIP.IsValid() ? m.DstIP.String() : std::string("<nil>"));
  return socks5::ParseAddr(netip::JoinHostPort(host, std::to_string(m.DstPort)));
}

// Fills DstIP in the shared metadata, so the caller sees the address as well. A second call on
// resolved metadata returns at once, which lets several methods on one path call it. On failure
// the metadata stays as it was and the resolver's own error is replaced by a fixed text.
Task<Result<void>> Resolve(const context::Context& ctx, const MetadataPtr& m) {
  if (m->Resolved()) co_return Result<void>{};
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, m->Host, resolver::DefaultResolver());
  if (!ip) co_return Unexpected(Error::New("can't resolve ip"));
  m->DstIP = *ip;
  co_return Result<void>{};
}

}  // namespace

VmessOption VmessOptionPreset(std::string clientFingerprint) {
  VmessOption o;
  o.ClientFingerprint = std::move(clientFingerprint);
  o.HTTPOpts.Method = "GET";
  o.HTTPOpts.Path = {"/"};
  return o;
}

// Expects options that NewVmess has already settled. gun_ stays null unless the plan asks for it,
// and that null is what sends calls down the ordinary dial path.
Vmess::Vmess(BaseParams p, std::shared_ptr<const vmess::Client> client, VmessOption option,
             StreamPlan plan)
    : Base(std::move(p)),
      client_(std::move(client)),
      option_(std::move(option)),
      plan_(std::move(plan)) {
  // plan_ and option_ are read here because the parameters they came from have been moved from.
  // The dial function captures copies instead of this, so it does not depend on the adapter's
  // lifetime.
  if (plan_.Gun) {
    // One HTTP/2 client for all calls, dialled with the adapter's own options.
    gun_ = NewGunTransport(
        plan_,
        // The transport dials without an address: every call goes to this server.
        [opts = GetDialOptions(), proxy = option_.DialerProxy, address = addr_](
            const context::Context& ctx, const std::string& network,
            const std::string&) -> Task<Result<constant::StreamPtr>> {
          // d lives in this coroutine's frame until the dial is over, so the dialer that
          // ServerDialer builds on it may refer to it.
          auto d = dialer::NewDialer(opts);
          auto via = ServerDialer(d, proxy);
          if (!via) co_return Unexpected(via.error());
          std::shared_ptr<constant::Dialer> use = std::move(*via);
          auto c = co_await use->DialContext(ctx, network, address);
          if (!c) co_return Unexpected(Errorf("%s connect error: %w", address, c.error()));
          co_return constant::StreamPtr(std::move(*c));
        });
  }
}

// Takes over s and returns it with the VMess layer on. UDP has three forms, tried in the order
// XUDP, packet address, plain. The UDP branch builds its addresses from m->AddrPort(), so m needs
// its IP first; the ListenPacket methods call Resolve for that.
Task<Result<constant::StreamPtr>> Vmess::VmessStep(constant::StreamPtr s, const MetadataPtr& m) {
  // Has to be asked before s is moved into the client below. It tells whether a transport layer
  // still has its handshake ahead, and picks the early form of the VMess dial.
  const bool early = net::NeedHandshake(s.get());
  if (m->NetWork != constant::NetWork::UDP) {
    auto dest = TCPDestination(*m);
    // An empty result means the text could not be turned into an address, so the call ends here
    // before anything is sent for it.
    if (dest.empty())
      co_return Unexpected(Errorf("vmess: invalid destination %s", m->RemoteAddress()));
    if (early) co_return client_->DialEarlyConn(std::move(s), dest);
    co_return co_await client_->DialConn(std::move(s), dest);
  }
  const auto udpDest = constant::MakeUDPAddr(m->AddrPort());
  const auto dest = socks5::AddrFromStdAddrPort(m->AddrPort());
  if (option_.XUDP) {
    // Stays zero when the source is not valid. Otherwise it takes the first 8 bytes of a hash over
    // the source address and port; the destination plays no part in it.
    transport::xudp::GlobalID gid{};
    if (m->SourceValid()) {
      auto g = utils::GlobalID(m->SourceAddrPort().String());
      for (std::size_t i = 0; i < 8; ++i) gid[i] = std::byte(g[i]);
    }
    auto pc = co_await client_->DialXUDPPacketConn(std::move(s), dest, gid, early);
    if (!pc) co_return Unexpected(pc.error());
    // The wrapper makes the packet connection pass as a stream. PacketInside looks for exactly
    // this type later, so without it the UDP path would fall back to vmessPacketConn and a single
    // destination.
    co_return net::NewBindPacketConn(std::move(*pc), udpDest);
  }
  if (option_.PacketAddr) {
    // The VMess request names this fixed marker address instead of the real destination. The real
    // address travels with each packet, written and read by the packetaddr layer wrapped around
    // the connection below.
    auto magic = socks5::ParseAddr(
        netip::JoinHostPort(std::string(transport::packetaddr::kSeqPacketMagicAddress), "443"));
    auto c = co_await client_->DialPacketConn(std::move(s), magic, early);
    if (!c) co_return Unexpected(c.error());
    constant::PacketConnPtr pc = std::make_unique<transport::packetaddr::PacketConn>(std::move(*c));
    co_return net::NewBindPacketConn(std::move(pc), udpDest);
  }
  // Plain form: the request itself names the destination, so the stream serves that one address,
  // and no bind wrapper is put on.
  co_return co_await client_->DialPacketConn(std::move(s), dest, early);
}

// Transport layers go on first and VMess second, because the VMess bytes travel inside them.
// Ownership of c passes along with each step, and the adapter adds itself through NewConn at the
// end.
Task<Result<ConnPtr>> Vmess::StreamConnContext(const context::Context& ctx, ConnPtr c,
                                               const MetadataPtr& m) {
  auto layered = co_await StreamPlanConn(ctx, std::move(c), plan_);
  if (!layered) co_return Unexpected(layered.error());
  auto s = co_await VmessStep(std::move(*layered), m);
  if (!s) co_return Unexpected(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<ConnPtr>> Vmess::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                         const DialOptions& opts) {
  // gun_ was built with the adapter's own dial options, so it can serve just the calls that add
  // none. A call with options of its own gets a new connection dialled with them.
  if (gun_ && opts.empty()) {
    auto tunnel = StreamGunConn(plan_, gun_);
    auto dest = TCPDestination(*m);
    auto s = co_await client_->DialConn(std::move(tunnel), dest);
    if (!s) co_return Unexpected(s.error());  // the failed dial closed the tunnel stream
    co_return NewConn(std::move(*s), *this);
  }
  auto d = dialer::NewDialer(GetDialOptions(opts));
  // Awaited here and not handed on as a bare task, because d is a local passed by reference and
  // has to outlive the inner dial.
  co_return co_await DialContextWithDialer(ctx, d, m);
}

Task<Result<ConnPtr>> Vmess::DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                                   const MetadataPtr& m) {
  auto via = ServerDialer(d, option_.DialerProxy);
  if (!via) co_return Unexpected(via.error());
  std::shared_ptr<constant::Dialer> use = std::move(*via);
  // The server is reached over "tcp" whatever network m names, since VMess carries UDP inside the
  // stream.
  auto c = co_await use->DialContext(ctx, "tcp", addr_);
  // Just the text of the cause is kept, unlike the gun dial in the constructor, which wraps the
  // error itself.
  if (!c) co_return Unexpected(Errorf("%s connect error: %s", addr_, c.error().Message()));
  // The layers close what they were given when they fail.
  co_return co_await StreamConnContext(ctx, std::move(*c), m);
}

Task<Result<PacketConnPtr>> Vmess::ListenPacketContext(const context::Context& ctx,
                                                       const MetadataPtr& m,
                                                       const DialOptions& opts) {
  // Done before anything is dialled, because VmessStep writes the IP into the UDP request. A name
  // that does not resolve therefore costs no connection.
  if (auto r = co_await Resolve(ctx, m); !r) co_return Unexpected(r.error());
  if (gun_ && opts.empty()) {
    auto tunnel = StreamGunConn(plan_, gun_);
    auto s = co_await VmessStep(std::move(tunnel), m);
    if (!s) co_return Unexpected(Errorf("new vmess client error: %v", s.error()));
    co_return co_await ListenPacketOnStreamConn(ctx, NewConn(std::move(*s), *this), m);
  }
  auto d = dialer::NewDialer(GetDialOptions(opts));
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

Task<Result<PacketConnPtr>> Vmess::ListenPacketWithDialer(const context::Context& ctx,
                                                          constant::Dialer& d,
                                                          const MetadataPtr& m) {
  auto via = ServerDialer(d, option_.DialerProxy);
  if (!via) co_return Unexpected(via.error());
  std::shared_ptr<constant::Dialer> use = std::move(*via);
  // Repeated because this method can also be entered directly with a caller's dialer. Coming from
  // ListenPacketContext it finds m resolved and returns at once.
  if (auto r = co_await Resolve(ctx, m); !r) co_return Unexpected(r.error());
  auto c = co_await use->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Unexpected(Errorf("%s connect error: %s", addr_, c.error().Message()));
  auto s = co_await StreamConnContext(ctx, std::move(*c), m);
  if (!s) co_return Unexpected(Errorf("new vmess client error: %v", s.error()));
  co_return co_await ListenPacketOnStreamConn(ctx, std::move(*s), m);
}

Task<Result<PacketConnPtr>> Vmess::ListenPacketOnStreamConn(const context::Context& ctx, ConnPtr c,
                                                            const MetadataPtr& m) {
  if (auto r = co_await Resolve(ctx, m); !r) {
    // c is open and owned by this coroutine, so the early return has to close it.
    c->Close();
    co_return Unexpected(r.error());
  }
  if (auto* pc = PacketInside(c.get())) {
    // pc still points to a live object after the move, since only the owner changes. This form
    // gets its write protection from the thread-safe wrapper below; vmessPacketConn has a lock of
    // its own.
    PacketConnPtr inner = std::make_unique<streamPacketConn>(std::move(c), *pc);
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(inner)), *this);
  }
  PacketConnPtr p =
      std::make_unique<vmessPacketConn>(std::move(c), constant::MakeUDPAddr(m->AddrPort()));
  co_return NewPacketConn(std::move(p), *this);
}

constant::ProxyInfo Vmess::GetProxyInfo() const {
  // The base already reports XUDP from BaseParams, so just the proxy name is added here.
  auto info = Base::GetProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Works on a copy, so the caller's record keeps what was configured. The client is made first,
// which reports a bad UUID or cipher before the stream plan is looked at.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option) {
  VmessOption opt = option;
  std::string cipher = opt.Cipher;
  // "AUTO" is accepted as "auto". The lambda takes an unsigned char because std::tolower is
  // undefined for negative values. opt.Cipher itself keeps its spelling.
  std::transform(cipher.begin(), cipher.end(), cipher.begin(),
                 [](unsigned char ch) { return char(std::tolower(ch)); });
  vmess::ClientOptions co;
  co.GlobalPadding = opt.GlobalPadding;
  co.AuthenticatedLength = opt.AuthenticatedLength;
  co.Now = &NtpNow;
  auto client = vmess::Client::New(opt.UUID, cipher, opt.AlterID, co);
  if (!client) return Unexpected(client.error());

  // The encoding word can switch a flag on but not off. "xudp" with PacketAddr set first gives
  // both flags, and the line after the chain then clears PacketAddr, so at most one stays set.
  if (opt.PacketEncoding == "packetaddr" || opt.PacketEncoding == "packet")
    opt.PacketAddr = true;
  else if (opt.PacketEncoding == "xudp")
    opt.XUDP = true;
  if (opt.XUDP) opt.PacketAddr = false;

  const std::string addr = netip::JoinHostPort(opt.Server, std::to_string(opt.Port));
  StreamOptions so = StreamOptionsOf(opt);
  auto plan = PlanStream(StreamKind::Vmess, addr, so);
  if (!plan) return Unexpected(plan.error());

  BaseParams p;
  p.Name = opt.Name;
  p.Addr = addr;
  p.Type = constant::AdapterType::Vmess;
  p.UDP = opt.UDP;
  p.XUDP = opt.XUDP;
  p.TFO = opt.TFO;
  p.MPTCP = opt.MPTCP;
  p.Interface = opt.Interface;
  p.RoutingMark = opt.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(opt.IPVersion);
  // opt is moved last, after the base parameters have been copied out of it.
  return std::make_shared<Vmess>(std::move(p), std::move(*client), std::move(opt),
                                 std::move(*plan));
}

}  // namespace veyra::adapter::outbound
