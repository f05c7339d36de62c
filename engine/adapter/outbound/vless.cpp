/*
 * Builds the VLESS outbound from its options and carries TCP and UDP through it. NewVless settles
 * the flow and the UDP encoding once, and the adapter then works from that settled copy. A dial
 * opens a TCP connection to the server, or a stream on the shared gun transport, adds the planned
 * transport layers, and lets VlessStep put the VLESS request for the destination on top. UDP takes
 * the same path and then gains packet framing in ListenPacketOnStreamConn. VlessStep and that
 * method read the same two option flags and have to agree, because the request announces the
 * framing that follows. UDP host names must be resolved before VlessStep runs.
 */
#include "engine/adapter/outbound/vless.h"

#include <algorithm>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_mutex.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/utils/hash.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/transport/socks5/addr.h"
#include "engine/transport/vmess/packet_addr.h"
#include "engine/transport/vmess/xudp.h"

namespace veyra::adapter::outbound {

namespace dialer = component::dialer;
namespace resolver = component::resolver;
namespace vless = transport::vless;
namespace socks5 = transport::socks5;

namespace {

// The largest payload of one UDP frame.
constexpr std::size_t kMaxPacket = 8192;

// Length-prefixed packets inside a VLESS stream, as a datagram stream: each write one frame,
// each read one frame. A payload over 8192 bytes is refused before anything is written (pieces
// would reach the target as separate datagrams); a frame longer than the reader's buffer is cut
// to it and its rest skipped, as a datagram socket does.
class packetStream final : public constant::Stream {
 public:
  // mux_ is built from s_, not from the moved-from s, which works because s_ is declared first and
  // so is initialised first.
  explicit packetStream(constant::StreamPtr s) : s_(std::move(s)), mux_(s_->GetExecutor()) {}

  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    // One frame takes several reads of the stream below. Without the lock two readers could each
    // take part of a frame and lose the frame boundaries.
    if (!co_await mux_.Lock()) co_return Unexpected(ErrCanceled());
    // The result is held until after Unlock so that a failed read releases the lock too.
    auto r = co_await ReadFrame(buf);
    mux_.Unlock();
    co_return r;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    // An empty payload sends no frame at all, not a frame of length zero.
    if (data.empty()) co_return 0;
    if (data.size() > kMaxPacket)
      co_return Unexpected(Errorf("vless: UDP payload of %d bytes is over %d", data.size(),
                                  kMaxPacket));
    // The length is big-endian: 1007 bytes gives 0x03 0xEF, and the largest payload, 8192, gives
    // 0x20 0x00. Prefix and payload leave as two separate writes, so callers must not let two
    // Write calls overlap.
    std::array<std::byte, 2> head{std::byte(data.size() >> 8), std::byte(data.size() & 0xff)};
    if (auto w = co_await s_->Write(head); !w) co_return Unexpected(w.error());
    // The count comes from the payload write alone, so the two prefix bytes are not reported to
    // the caller.
    co_return co_await s_->Write(data);
  }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }

 private:
  // Runs with mux_ held. Reads the prefix, fills as much of buf as the frame allows, then drains
  // what is left. With a 5000-byte frame and a 1500-byte buffer, n is 1500 and the remaining 3500
  // bytes go through sink as at most 2048 and then the rest.
  Task<Result<std::size_t>> ReadFrame(std::span<std::byte> buf) {
    std::array<std::byte, 2> head;
    // A failure before the frame starts keeps the stream's own error, which lets a caller see an
    // ordinary end of stream. Once the length is known, a failure becomes "read packet error".
    if (auto r = co_await socks5::ReadFull(*s_, head); !r) co_return Unexpected(r.error());
    const std::size_t length =
        (std::to_integer<std::size_t>(head[0]) << 8) | std::to_integer<std::size_t>(head[1]);
    const std::size_t n = std::min(length, buf.size());
    if (n > 0 && !co_await socks5::ReadFull(*s_, buf.first(n)))
      co_return Unexpected(Error::New("read packet error"));
    std::array<std::byte, 2048> sink;
    // The tail has to be consumed here, or the next call would take payload bytes for a length
    // prefix. Reads may come up short, so rest falls by what actually arrived.
    for (std::size_t rest = length - n; rest > 0;) {
      auto k = co_await s_->Read(std::span(sink).first(std::min(rest, sink.size())));
      if (!k) co_return Unexpected(Error::New("read packet error"));
      rest -= *k;
    }
    co_return n;
  }

  constant::StreamPtr s_;
  net::AsyncMutex mux_;
};

// UDP to one destination over a packet stream; the source of every packet is that destination.
class vlessPacketConn final : public constant::PacketConn {
 public:
  vlessPacketConn(constant::StreamPtr s, constant::Addr rAddr)
      : s_(std::move(s)), rAddr_(std::move(rAddr)) {}

  // Chain records are kept by the stream connection that streamPacketConn holds, so chain_ stays
  // empty here.
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    auto n = co_await s_->Read(buf);
    if (!n) co_return Unexpected(n.error());
    co_return std::pair<std::size_t, constant::Addr>{*n, rAddr_};
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    co_return co_await net::WaitReadFromByReadFrom(*this);
  }
  // The address argument is ignored: the frames carry none, and the target was fixed by the VLESS
  // request when the stream was opened. A packet meant for another address would still go to
  // rAddr_.
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr&) override {
    co_return co_await s_->Write(data);
  }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }

 private:
  constant::StreamPtr s_;
  constant::Addr rAddr_;
  constant::Chain chain_;
};

// The packet connection inside a stream that StreamConnContext made, kept with that stream.
class streamPacketConn final : public constant::PacketConn {
 public:
  streamPacketConn(ConnPtr c, PacketConnPtr pc) : c_(std::move(c)), pc_(std::move(pc)) {}

  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return c_->Chains(); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }
  constant::Executor GetExecutor() override { return pc_->GetExecutor(); }
  // Packets go through pc_, which does the framing, while chains, addresses and deadlines come
  // from c_, the stream that framing runs on.
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    return pc_->ReadFrom(buf);
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    return pc_->WriteTo(data, to);
  }
  // pc_ is closed first because it works through a borrowed reference to c_. With the
  // length-prefixed framing its Close already reaches c_, so c_ can be closed twice and its Close
  // has to allow that.
  void Close() override {
    pc_->Close();
    c_->Close();
  }
  constant::Addr LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { c_->SetWriteDeadline(t); }

 private:
  // Must stay declared before pc_. Members are destroyed in reverse order, so pc_ goes first and
  // never outlives the stream it borrows.
  ConnPtr c_;
  PacketConnPtr pc_;
};

// A stream that only borrows the one under it: closing and I/O reach it, ownership stays.
class borrowedStream final : public constant::Stream {
 public:
  // The lender must outlive this object, as just a reference is kept.
  explicit borrowedStream(constant::Stream& s) : s_(s) {}
  constant::Executor GetExecutor() override { return s_.GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return s_.Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override { return s_.Write(d); }
  void Close() override { s_.Close(); }
  constant::Addr LocalAddr() const override { return s_.LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_.RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_.SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_.SetWriteDeadline(t); }

 private:
  constant::Stream& s_;
};

// Stores the address in the shared record itself, so VlessStep and AddrPort see it afterwards. The
// lookup is made here with the default resolver, not by the VLESS server, and its error is
// replaced with a fixed text.
Task<Result<void>> Resolve(const context::Context& ctx, const MetadataPtr& m) {
  if (m->Resolved()) co_return Result<void>{};
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, m->Host, resolver::DefaultResolver());
  if (!ip) co_return Unexpected(Error::New("can't resolve ip"));
  m->DstIP = *ip;
  co_return Result<void>{};
}

}  // namespace

// Turns a record into the address form of a VLESS request: a length byte and a name, or raw IP
// bytes. A host name wins over an IP, so "example.com" gives the byte 11 and 11 characters even
// when DstIP is set. With neither, the result is a domain entry of length zero, which is why UDP
// callers resolve first.
vless::DstAddr ParseVlessAddr(const constant::Metadata& m, bool xudp) {
  vless::DstAddr d;
  d.UDP = m.NetWork == constant::NetWork::UDP;
  d.Port = m.DstPort;
  // Mux marks an XUDP request and is never set for TCP, whatever the caller passes.
  d.Mux = d.UDP && xudp;
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    d.AddrType = vless::kAtypDomainName;
    // The length must fit in one byte, so longer names are cut to 255.
    const std::string host = m.Host.substr(0, 255);
    d.Addr.push_back(std::uint8_t(host.size()));
    d.Addr.insert(d.Addr.end(), host.begin(), host.end());
  } else if (m.DstIP.Unmap().Is4()) {
    d.AddrType = vless::kAtypIPv4;
    for (auto b : m.DstIP.Unmap().As4()) d.Addr.push_back(b);
  } else {
    d.AddrType = vless::kAtypIPv6;
    for (auto b : m.DstIP.As16()) d.Addr.push_back(b);
  }
  return d;
}

VlessOption VlessOptionPreset(std::string clientFingerprint) {
  VlessOption o;
  o.ClientFingerprint = std::move(clientFingerprint);
  return o;
}

Vless::Vless(BaseParams p, std::shared_ptr<const vless::Client> client, VlessOption option,
             StreamPlan plan)
    : Base(std::move(p)),
      client_(std::move(client)),
      option_(std::move(option)),
      plan_(std::move(plan)) {
  // gun_ stays null for other transports, and the dial methods test it to choose their path.
  // Members are used here because the parameters have already been moved from.
  if (plan_.Gun) {
    gun_ = NewGunTransport(
        plan_,
        // The transport names no address: the dial goes to the server's.
        [opts = GetDialOptions(), proxy = option_.DialerProxy, server = addr_](
            const context::Context& ctx, const std::string&,
            const std::string&) -> Task<Result<constant::StreamPtr>> {
          auto d = dialer::NewDialer(opts);
          auto c = co_await DialServer(ctx, d, proxy, server);
          if (!c) co_return Unexpected(c.error());
          co_return constant::StreamPtr(std::move(*c));
        });
  }
}

// Puts the VLESS request for m on a stream that already has its transport layers, taking ownership
// of it. TCP sends host or IP as recorded, while the UDP form depends on the packet encoding.
Result<constant::StreamPtr> Vless::VlessStep(constant::StreamPtr s, const MetadataPtr& m) {
  if (m->NetWork != constant::NetWork::UDP)
    return client_->StreamConn(std::move(s), ParseVlessAddr(*m, false));
  if (option_.PacketAddr) {
    // In this encoding the packets carry their own addresses, so the request names a fixed marker
    // host and port instead of m's destination.
    constant::Metadata magic;
    magic.NetWork = constant::NetWork::UDP;
    magic.Host = std::string(transport::packetaddr::kSeqPacketMagicAddress);
    magic.DstPort = 443;
    return client_->StreamConn(std::move(s), ParseVlessAddr(magic, false));
  }
  // Only the IP goes on the wire for UDP.
  constant::Metadata ip;
  // A fresh record without Host is needed because ParseVlessAddr prefers a host name. DstIP must
  // be set by now; without it the request would carry an empty domain.
  ip.NetWork = constant::NetWork::UDP;
  ip.DstIP = m->DstIP;
  ip.DstPort = m->DstPort;
  return client_->StreamConn(std::move(s), ParseVlessAddr(ip, option_.XUDP));
}

// Takes over c and builds outwards from it: the transport layers first, then the VLESS request
// inside them. The ListenPacket methods use it for UDP as well, adding the framing afterwards.
Task<Result<ConnPtr>> Vless::StreamConnContext(const context::Context& ctx, ConnPtr c,
                                               const MetadataPtr& m) {
  auto layered = co_await StreamPlanConn(ctx, std::move(c), plan_);
  if (!layered) co_return Unexpected(layered.error());
  auto s = VlessStep(std::move(*layered), m);
  if (!s) co_return Unexpected(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<ConnPtr>> Vless::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                         const DialOptions& opts) {
  // The shared transport dials with the adapter's own options. A call that brings extra options
  // must open its own connection, or those options would be silently dropped.
  if (gun_ && opts.empty()) {
    auto s = VlessStep(StreamGunConn(plan_, gun_), m);
    if (!s) co_return Unexpected(Errorf("%s connect error: %s", addr_, s.error().Message()));
    co_return NewConn(std::move(*s), *this);
  }
  auto d = dialer::NewDialer(GetDialOptions(opts));
  // Awaited here instead of handing the task back, because d is a local that the callee holds by
  // reference.
  co_return co_await DialContextWithDialer(ctx, d, m);
}

Task<Result<ConnPtr>> Vless::DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                                   const MetadataPtr& m) {
  auto via = ServerDialer(d, option_.DialerProxy);
  if (!via) co_return Unexpected(via.error());
  // Held in this frame so that the dialer, which may be one leading through another proxy, lives
  // until the dial has finished.
  std::shared_ptr<constant::Dialer> use = std::move(*via);
  auto c = co_await use->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Unexpected(Errorf("%s connect error: %s", addr_, c.error().Message()));
  // The layers close what they were given when they fail.
  auto s = co_await StreamConnContext(ctx, std::move(*c), m);
  if (!s) co_return Unexpected(Errorf("%s connect error: %s", addr_, s.error().Message()));
  co_return std::move(*s);
}

Task<Result<PacketConnPtr>> Vless::ListenPacketContext(const context::Context& ctx,
                                                       const MetadataPtr& m,
                                                       const DialOptions& opts) {
  // Comes before VlessStep, which puts nothing but the IP in a plain or XUDP request.
  if (auto r = co_await Resolve(ctx, m); !r) co_return Unexpected(r.error());
  if (gun_ && opts.empty()) {
    auto s = VlessStep(StreamGunConn(plan_, gun_), m);
    if (!s) co_return Unexpected(Errorf("new vless client error: %v", s.error()));
    co_return co_await ListenPacketOnStreamConn(ctx, NewConn(std::move(*s), *this), m);
  }
  auto d = dialer::NewDialer(GetDialOptions(opts));
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

Task<Result<PacketConnPtr>> Vless::ListenPacketWithDialer(const context::Context& ctx,
                                                          constant::Dialer& d,
                                                          const MetadataPtr& m) {
  auto via = ServerDialer(d, option_.DialerProxy);
  if (!via) co_return Unexpected(via.error());
  std::shared_ptr<constant::Dialer> use = std::move(*via);
  // Repeated here because this method can also be called directly. Doing it before the dial means
  // that an unknown name costs no connection.
  if (auto r = co_await Resolve(ctx, m); !r) co_return Unexpected(r.error());
  // The network is "tcp" for UDP traffic too, since packets travel inside the VLESS stream.
  auto c = co_await use->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Unexpected(Errorf("%s connect error: %s", addr_, c.error().Message()));
  auto s = co_await StreamConnContext(ctx, std::move(*c), m);
  if (!s) co_return Unexpected(Errorf("new vless client error: %v", s.error()));
  co_return co_await ListenPacketOnStreamConn(ctx, std::move(*s), m);
}

Task<Result<PacketConnPtr>> Vless::ListenPacketOnStreamConn(const context::Context& ctx, ConnPtr c,
                                                            const MetadataPtr& m) {
  // This method owns c, so it closes the stream itself on failure; once the stream is wrapped
  // below, closing goes through the packet connection.
  if (auto r = co_await Resolve(ctx, m); !r) {
    c->Close();
    co_return Unexpected(r.error());
  }
  const auto dest = m->AddrPort();
  const auto udpDest = constant::MakeUDPAddr(dest);
  // The packet layer gets a borrowed view because c itself is needed later for chains and
  // deadlines. Moving c further down moves the pointer and not the stream, so the reference stays
  // valid.
  constant::StreamPtr inner = std::make_unique<borrowedStream>(*c);
  PacketConnPtr pc;
  if (option_.XUDP) {
    transport::xudp::GlobalID gid{};
    // The id is eight bytes derived from the source address and port, and it is left zeroed when
    // the record has no valid source.
    if (m->SourceValid()) {
      auto g = utils::GlobalID(m->SourceAddrPort().String());
      for (std::size_t i = 0; i < 8; ++i) gid[i] = std::byte(g[i]);
    }
    // XUDP is given the bare stream, whereas the other two encodings get packetStream in between
    // to mark where each packet ends.
    pc = std::make_unique<transport::xudp::PacketConn>(std::move(inner),
                                                       socks5::AddrFromStdAddrPort(dest), gid);
  } else if (option_.PacketAddr) {
    pc = std::make_unique<transport::packetaddr::PacketConn>(
        std::make_unique<packetStream>(std::move(inner)));
  } else {
    pc = std::make_unique<vlessPacketConn>(std::make_unique<packetStream>(std::move(inner)),
                                           udpDest);
  }
  PacketConnPtr joined = std::make_unique<streamPacketConn>(std::move(c), std::move(pc));
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(joined)), *this);
}

constant::ProxyInfo Vless::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  VlessOption opt = option;
  std::optional<vless::Addons> addons;
  // WebSocket ignores the flow, and so does a text of under 16 characters, without an error.
  // Longer text is cut to 16 first, so "xtls-rprx-vision-udp443" is accepted as
  // "xtls-rprx-vision", while "xtls-rprx-direct" is refused.
  if (opt.Network != "ws" && opt.Flow.size() >= 16) {
    opt.Flow = opt.Flow.substr(0, 16);
    if (opt.Flow != vless::kXRV) return Unexpected(Errorf("unsupported xtls flow type: %s", opt.Flow));
    addons = vless::Addons{opt.Flow};
  }
  // A known encoding name overrides both flags; an unknown one is treated as absent. With no name,
  // XUDP is the default and also wins when both flags are set. Afterwards exactly one of XUDP and
  // PacketAddr is true, and VlessStep and ListenPacketOnStreamConn rely on this.
  if (opt.PacketEncoding == "packetaddr" || opt.PacketEncoding == "packet") {
    opt.PacketAddr = true;
    opt.XUDP = false;
  } else if (!opt.PacketAddr) {
    opt.XUDP = true;
  }
  if (opt.XUDP) opt.PacketAddr = false;

  auto client = vless::Client::New(opt.UUID, addons);
  if (!client) return Unexpected(client.error());

  const std::string addr = netip::JoinHostPort(opt.Server, std::to_string(opt.Port));
  StreamOptions so = StreamOptionsOf(opt);
  auto plan = PlanStream(StreamKind::Vless, addr, so);
  if (!plan) return Unexpected(plan.error());

  BaseParams p;
  p.Name = opt.Name;
  p.Addr = addr;
  p.Type = constant::AdapterType::Vless;
  p.UDP = opt.UDP;
  // The settled value, not the one in the caller's record, so the reported proxy info matches what
  // is sent.
  p.XUDP = opt.XUDP;
  p.TFO = opt.TFO;
  p.MPTCP = opt.MPTCP;
  p.Interface = opt.Interface;
  p.RoutingMark = opt.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(opt.IPVersion);
  return std::make_shared<Vless>(std::move(p), std::move(*client), std::move(opt),
                                 std::move(*plan));
}

}  // namespace veyra::adapter::outbound
