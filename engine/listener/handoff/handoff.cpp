/*
 * Hands connections and packet flows accepted by the protocol servers to the tunnel, together with
 * their metadata. An ordinary stream goes from NewConnection through Fill to HandleTCPConn, and
 * the packet loop does the same for each datagram with HandleUDPPacket. A reserved destination
 * name means that the stream carries other streams or datagrams; ParseSpecialFqdn unwraps it and
 * feeds the contents back into the same two methods, so nested layers are unwrapped too. Additions
 * and a user name travel in the context and are applied after the listener's own.
 */
#include "engine/listener/handoff/handoff.h"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <mutex>

#include "engine/common/errors/gofmt.h"
#include "engine/log/log.h"
#include "engine/common/net/packet_conn.h"
#include "engine/transport/socks5/addr.h"
#include "engine/adapter/outbound/base.h"
#include "engine/transport/multiplex/server.h"
#include "engine/transport/mux/server.h"
#include "engine/transport/uot/uot.h"

namespace veyra::listener::handoff {

using constant::Task;

namespace {

// The addresses of these two variables are the context keys; their values are not used. Distinct
// objects have distinct addresses, so the keys cannot collide.
const char kAdditionsKey = 0;  // "Additions"
const char kUserKey = 0;

}  // namespace

Endpoint Endpoint::Parse(std::string_view host, std::uint16_t port) {
  Endpoint e;
  e.Port = port;
  if (auto ip = netip::Addr::Parse(host); ip)
    e.IP = *ip;
  else
    e.Fqdn = std::string(host);
  return e;
}

Endpoint Endpoint::FromAddr(const constant::Addr& a) {
  if (auto ep = constant::EndpointOf(a)) {
    Endpoint e;
    e.IP = ep->addr();
    e.Port = ep->port();
    return e;
  }
  if (!a) return {};
  // An address that EndpointOf cannot give as IP and port, such as one with a domain name, is
  // taken apart through its text. If that has no host and port, the result is an empty Endpoint; a
  // port that is not a number leaves 0.
  auto hp = netip::SplitHostPort(a->String());
  if (!hp) return {};
  int port = 0;
  try {
    port = std::stoi(hp->second);
  } catch (...) {
  }
  return Parse(hp->first, static_cast<std::uint16_t>(port));
}

std::string Endpoint::String() const {
  // The domain name wins over the IP, and with neither the host becomes "<nil>", as in "<nil>:53"
  // for port 53.
  std::string host = IsFqdn() ? Fqdn : IP.IsValid() ? IP.String() : "<nil>";
  return netip::JoinHostPort(host, std::to_string(Port));
}

constant::Addr Endpoint::ToAddr() const {
  // A domain name gives null, since a UDP address needs an IP; callers have to check for it.
  if (!IsIP()) return nullptr;
  return constant::MakeUDPAddr(netip::AddrPort(IP, Port));
}

bool IsSpecialFqdn(std::string_view name) {
  // The match is exact, so case or a trailing dot makes a name ordinary.
  return name == kMuxFqdn || name == kVmessMuxFqdn || name == kUotLegacyFqdn || name == kUotFqdn;
}

context::Context WithAdditions(const context::Context& ctx, in::Additions additions) {
  return context::WithValue(ctx, &kAdditionsKey, std::move(additions));
}

context::Context WithUser(const context::Context& ctx, std::string user) {
  return context::WithValue(ctx, &kUserKey, std::move(user));
}

in::Additions GetAdditions(const context::Context& ctx) {
  in::Additions out;
  if (const std::any* v = ctx.Value(&kAdditionsKey))
    if (const auto* a = std::any_cast<in::Additions>(v)) out = *a;
  // The user is appended after the other additions, so it wins where both set the user. The cast
  // must name exactly the type that WithUser stored; otherwise it yields null and the user is
  // skipped.
  if (const std::any* v = ctx.Value(&kUserKey))
    if (const auto* u = std::any_cast<std::string>(v); u && !u->empty())
      out.push_back(in::WithInUser(*u));
  return out;
}

bool ShouldIgnorePacketError(const Error& e) {
  // These are the engine's own error values; the numeric codes of asio and the system are tested
  // afterwards. A match means that the flow ended in an expected way and NewPacketConnection
  // reports success.
  for (const Error* s : {&ErrTimeout(), &ErrEOF(), &ErrNetClosing(), &ErrClosedPipe(),
                         &ErrCanceled(), &ErrDeadlineExceeded()})
    if (e.Is(*s)) return true;
  auto code = e.Code();
  namespace ae = boost::asio::error;
  if (code == ae::eof || code == ae::operation_aborted || code == ae::broken_pipe ||
      code == ae::connection_reset || code == ae::timed_out || code == ae::bad_descriptor)
    return true;
  namespace errc = boost::system::errc;
  // Comparing against generic conditions also catches platform-specific codes that map to them,
  // where the direct comparison above finds no match.
  for (auto c :
       {errc::broken_pipe, errc::connection_reset, errc::timed_out, errc::bad_file_descriptor})
    if (code == errc::make_error_condition(c)) return true;
  return false;
}

InboundContext ConvertMetadata(const constant::Metadata& m) {
  InboundContext md;
  md.Protocol = std::string(constant::ToString(m.Type));
  md.Source.IP = m.SrcIP;
  md.Source.Port = m.SrcPort;
  std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
  md.Destination = Endpoint::Parse(host, m.DstPort);
  return md;
}

namespace {

// The record's destination, source and in-address, then the listener's and the context's
// additions: later ones win, so the context's user overrides a listener's.
void Fill(constant::Metadata& m, const InboundContext& md, const constant::Addr& local,
          const in::Additions& listener, const in::Additions& ctx) {
  if (md.Source.IsIP())
    m.RawSrcAddr = constant::MakeTCPAddr(netip::AddrPort(md.Source.IP.Unmap(), md.Source.Port));
  if (md.Destination.IsIP())
    m.RawDstAddr =
        constant::MakeTCPAddr(netip::AddrPort(md.Destination.IP.Unmap(), md.Destination.Port));
  if (md.Destination.IsFqdn()) {
    m.Host = md.Destination.Fqdn;
  } else {
    m.DstIP = md.Destination.IP.Unmap();
  }
  m.DstPort = md.Destination.Port;
  m.SrcIP = md.Source.IsIP() ? md.Source.IP.Unmap() : netip::Addr();
  m.SrcPort = md.Source.Port;
  if (auto ep = constant::EndpointOf(local)) {
    m.InIP = ep->addr().Unmap();
    m.InPort = ep->port();
  }
  in::ApplyAdditions(m, listener);
  in::ApplyAdditions(m, ctx);
}

// One datagram of a flow. The flow's connection is shared by its packets and cleared, under
// the flow's mutex, when the flow ends.
struct Flow {
  std::mutex mu;
  std::shared_ptr<constant::PacketConn> conn;
};

class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<Flow> flow, constant::Addr rAddr, constant::Addr lAddr,
         constant::WaitReadResult r)
      : flow_(std::move(flow)),
        rAddr_(std::move(rAddr)),
        lAddr_(std::move(lAddr)),
        data_(r.data),
        release_(std::move(r.release)) {}
  ~Packet() override { Drop(); }

  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override {
    // Exchanging the callback for null first makes it run at most once, although Drop may be
    // called explicitly and then again by the destructor. The data view is emptied as well,
    // because the buffer is no longer ours after release.
    if (auto r = std::exchange(release_, nullptr)) r();
    data_ = {};
  }
  // Returns the client's address, built from the flow's source and null if that was no IP. The
  // address of the listening side comes from InAddr.
  constant::Addr LocalAddr() const override { return rAddr_; }
  constant::Addr InAddr() const override { return lAddr_; }
  Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b,
                                      const constant::Addr& addr) override {
    if (!addr) co_return Unexpected(Error::New("address is invalid"));
    std::shared_ptr<constant::PacketConn> conn;
    {
      // The lock covers just the copy of the pointer and ends before the co_await, so no mutex is
      // held while the write is suspended. The copy keeps the connection object alive even if the
      // flow ends meanwhile.
      std::lock_guard lock(flow_->mu);
      conn = flow_->conn;
    }
    if (!conn) co_return Unexpected(Error::New("writeBack to closed connection"));
    co_return co_await conn->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<Flow> flow_;
  constant::Addr rAddr_, lAddr_;
  std::span<const std::byte> data_;
  std::function<void()> release_;
};

}  // namespace

ListenerHandler::ListenerHandler(ListenerConfig cfg) : cfg_(std::move(cfg)) {}

Result<std::shared_ptr<ListenerHandler>> NewListenerHandler(ListenerConfig cfg) {
  // The handler must be owned by a shared_ptr, because ParseSpecialFqdn calls shared_from_this,
  // which throws on an object without such an owner.
  return std::make_shared<ListenerHandler>(std::move(cfg));
}

Task<Result<void>> ListenerHandler::NewConnection(context::Context ctx, constant::StreamPtr conn,
                                                  InboundContext md) {
  if (md.Destination.IsFqdn() && IsSpecialFqdn(md.Destination.Fqdn))
    co_return co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(md));
  auto m = std::make_shared<constant::Metadata>();
  m->Type = cfg_.Type;
  m->NetWork = constant::NetWork::TCP;
  // The local address has to be read here, before conn is moved into the tunnel. After that call
  // the tunnel owns the stream, and success means only that it was handed over.
  Fill(*m, md, conn->LocalAddr(), cfg_.Additions, GetAdditions(ctx));
  cfg_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  co_return Result<void>{};
}

Task<Result<void>> ListenerHandler::NewPacketConnection(context::Context ctx,
                                                        std::shared_ptr<constant::PacketConn> conn,
                                                        InboundContext md) {
  auto flow = std::make_shared<Flow>();
  flow->conn = conn;
  auto extra = GetAdditions(ctx);
  auto rAddr = md.Source.IsIP()
                   ? constant::MakeUDPAddr(netip::AddrPort(md.Source.IP.Unmap(), md.Source.Port))
                   : nullptr;
  for (;;) {
    auto r = co_await conn->WaitReadFrom();
    if (!r) {
      {
        // Clearing the shared pointer before the close makes packets still held by the tunnel fail
        // in WriteBack with "writeBack to closed connection" instead of starting a write on a
        // finished flow.
        std::lock_guard lock(flow->mu);
        flow->conn.reset();
      }
      conn->Close();
      if (ShouldIgnorePacketError(r.error())) co_return Result<void>{};
      co_return Unexpected(r.error());
    }
    InboundContext pmd = md;
    // The address reported by the read is where the client wants the datagram to go, so it
    // replaces the destination in this packet's copy of md. It has to be taken before the read
    // result is moved into the Packet below.
    pmd.Destination = Endpoint::FromAddr(r->from);
    auto m = std::make_shared<constant::Metadata>();
    m->Type = cfg_.Type;
    m->NetWork = constant::NetWork::UDP;
    auto local = conn->LocalAddr();
    Fill(*m, pmd, local, cfg_.Additions, extra);
    cfg_.Tunnel->HandleUDPPacket(std::make_unique<Packet>(flow, rAddr, local, std::move(*r)),
                                 std::move(m));
  }
}

namespace {

// Parameters are taken by value because a coroutine keeps them in its own frame; references to the
// closure's state could dangle once the serving loop has destroyed the closure.
Task<void> ServeMuxTCP(std::shared_ptr<ListenerHandler> self, context::Context ctx,
                       InboundContext md, constant::StreamPtr c, transport::socks5::Addr dest) {
  md.Destination = Endpoint::FromAddr(transport::uot::ToNetAddr(dest));
  auto r = co_await self->NewConnection(ctx, std::move(c), std::move(md));
  if (!r) self->NewError(ctx, r.error());
}

Task<void> ServeMuxUDP(std::shared_ptr<ListenerHandler> self, context::Context ctx,
                       InboundContext md, std::shared_ptr<constant::PacketConn> pc,
                       transport::socks5::Addr dest) {
  md.Destination = Endpoint::FromAddr(transport::uot::ToNetAddr(dest));
  auto r = co_await self->NewPacketConnection(ctx, std::move(pc), std::move(md));
  if (!r) self->NewError(ctx, r.error());
}

}  // namespace

Task<Result<void>> ListenerHandler::ParseSpecialFqdn(context::Context ctx, constant::StreamPtr conn,
                                                     InboundContext md) {
  // This refers into md, so a branch that replaces md.Destination must return without testing name
  // again.
  const auto& name = md.Destination.Fqdn;
  if (name == kUotLegacyFqdn) {
    // Every packet carries its own destination.
    std::shared_ptr<constant::PacketConn> pc =
        net::NewThreadSafePacketConn(std::make_unique<transport::uot::Conn>(std::move(conn), false));
    md.Destination = Endpoint::Parse("0.0.0.0", 0);
    co_return co_await NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
  }
  if (name == kUotFqdn) {
    auto req = co_await transport::uot::ReadRequest(*conn);
    if (!req) {
      conn->Close();
      co_return Unexpected(Errorf("read UoT request: %w", req.error()));
    }
    // The address from the request serves twice: as the flow's destination and as the peer given
    // to the packet connection.
    auto peer = transport::uot::ToNetAddr(req->Destination);
    md.Destination = Endpoint::FromAddr(peer);
    std::shared_ptr<constant::PacketConn> pc = net::NewThreadSafePacketConn(
        std::make_unique<transport::uot::Conn>(std::move(conn), req->IsConnect, std::nullopt, peer));
    co_return co_await NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
  }
  if (name == kVmessMuxFqdn) {
    // Mux.Cool (and XUDP): every sub-connection is handed on with its own destination.
    transport::mux::ServerHandler h;
    // The closures hold this owning pointer, so the handler stays alive as long as any
    // sub-connection needs it.
    auto self = shared_from_this();
    // The closures only pass their state on: the tasks outlive the serving loop.
    h.TCP = [self, ctx, md](constant::StreamPtr c, transport::socks5::Addr dest) {
      return ServeMuxTCP(self, ctx, md, std::move(c), dest);
    };
    h.UDP = [self, ctx, md](std::shared_ptr<constant::PacketConn> pc,
                            transport::socks5::Addr dest) {
      return ServeMuxUDP(self, ctx, md, std::move(pc), dest);
    };
    co_return co_await transport::mux::Serve(std::move(conn), std::move(h));
  }
  // Both callers test IsSpecialFqdn first, so this guards against a name added to that list
  // without a branch here.
  if (name != kMuxFqdn) co_return Unexpected(Error::New("not special fqdn"));
  // The engine's multiplexing: every stream and flow inside comes back here.
  transport::multiplex::ServerHandler h;
  auto self = shared_from_this();
  h.TCP = [self, ctx, md](constant::StreamPtr c, transport::socks5::Addr dest) {
    return ServeMuxTCP(self, ctx, md, std::move(c), dest);
  };
  h.UDP = [self, ctx, md](std::shared_ptr<constant::PacketConn> pc, transport::socks5::Addr dest) {
    return ServeMuxUDP(self, ctx, md, std::move(pc), dest);
  };
  transport::multiplex::ServerOptions o;
  o.Padding = cfg_.MuxOption.Padding;
  o.Brutal.Enabled = cfg_.MuxOption.Brutal.Enabled;
  // The configured rate texts become numbers here, Up for sending and Down for receiving.
  o.Brutal.SendBPS = adapter::outbound::StringToBps(cfg_.MuxOption.Brutal.Up);
  o.Brutal.ReceiveBPS = adapter::outbound::StringToBps(cfg_.MuxOption.Brutal.Down);
  co_return co_await transport::multiplex::Serve(std::move(conn), o, std::move(h));
}

void ListenerHandler::NewError(const context::Context&, const Error& e) const {
  log::Warnln("%s listener get error: %+v", constant::ToString(cfg_.Type), e);
}

Task<void> ListenerHandler::HandleSocket(std::vector<std::byte> target, constant::StreamPtr conn,
                                         in::Additions additions) {
  // NewSocket already receives the listener's additions, so the ordinary path below adds just the
  // caller's, which come later and win.
  auto m = in::NewSocket(target, *conn, cfg_.Type, cfg_.Additions);
  if (IsSpecialFqdn(m->Host)) {
    // ConvertMetadata carries over only type, source and destination. The caller's additions
    // therefore go into the context, from where Fill applies them to each inner stream or packet
    // after the listener's own.
    auto ctx = WithAdditions(context::Context::Background(), std::move(additions));
    (void)co_await ParseSpecialFqdn(ctx, std::move(conn), ConvertMetadata(*m));
    co_return;
  }
  in::ApplyAdditions(*m, additions);
  cfg_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

}  // namespace veyra::listener::handoff
