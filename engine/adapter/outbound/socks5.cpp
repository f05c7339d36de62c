/*
 * Carries TCP and UDP through a SOCKS5 server. For TCP, DialContext builds a dialer,
 * DialContextWithDialer connects to the server, and StreamConnContext adds optional TLS and then
 * the CONNECT handshake. For UDP, ListenPacketContext performs the handshake on a control
 * connection, learns the relay address and opens a local datagram socket. Both go into one
 * Association, shared by the SocksPacketConn given to the caller and the WatchControl task. The
 * order is fixed: TLS comes before SOCKS, and the relay must be known before the socket is opened.
 */
#include "engine/adapter/outbound/socks5.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/outbound/http.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/net/wrapper.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/transport/socks5/socks5.h"

namespace veyra::adapter::outbound {

namespace dialer = component::dialer;
namespace socks5 = transport::socks5;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The control connection and the local socket of one association; whichever side ends first
// closes both. Closing a socket does not wake every pending datagram read, so reads also wait on
// `closed`, a timer that is cancelled on the sockets' executor once the association ends.
struct Association : std::enable_shared_from_this<Association> {
  // `closed` takes its executor from the member `pc`, so `pc` must stay declared before it. The
  // parameter `p` has already been moved from by then.
  Association(constant::StreamPtr t, PacketConnPtr p)
      : tcp(std::move(t)), pc(std::move(p)), closed(pc->GetExecutor()) {
    // With the latest possible expiry the timer does not fire by itself in practice; a wait on it
    // ends through cancel().
    closed.expires_at(asio::steady_timer::time_point::max());
  }
  constant::StreamPtr tcp;
  PacketConnPtr pc;
  asio::steady_timer closed;
  std::atomic<bool> done{false};

  // The caller, the destructor and WatchControl can all get here; the atomic exchange lets only
  // the first one through. The cancel is posted because a timer must not be touched from several
  // threads at once, and the captured pointer keeps the association alive until that handler has
  // run. This needs the object to be owned by a shared_ptr.
  void CloseAll() {
    if (done.exchange(true)) return;
    tcp->Close();
    pc->Close();
    asio::post(closed.get_executor(), [self = shared_from_this()] { self->closed.cancel(); });
  }
};

class SocksPacketConn final : public constant::PacketConn {
 public:
  SocksPacketConn(std::shared_ptr<Association> a, netip::AddrPort relay)
      : a_(std::move(a)), rAddr_(relay), relayAddr_(constant::MakeUDPAddr(relay)) {}
  ~SocksPacketConn() override { Close(); }

  void AppendToChains(const constant::ProxyAdapter& p) override { chain_.push_back(p.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }

  constant::Executor GetExecutor() override { return a_->pc->GetExecutor(); }

  // Datagrams from anyone but the relay are dropped: only the relay speaks this framing.
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      // A cancel wakes only waits already pending. A read that starts after the association ended
      // would find nothing left to wake it, so the flag is tested before every wait.
      if (a_->done) co_return Unexpected(ErrNetClosing());
      // Whichever finishes first wins and the other is cancelled. Index 0 is the datagram, index 1
      // the end of the association.
      auto raced = co_await (
          a_->pc->ReadFrom(buf) ||
          a_->closed.async_wait(asio::as_tuple(asio::use_awaitable_t<constant::Executor>())));
      if (raced.index() == 1) co_return Unexpected(ErrNetClosing());
      auto& r = std::get<0>(raced);
      if (!r) co_return Unexpected(r.error());
      auto from = constant::EndpointOf(r->second);
      if (!from || from->addr().Unmap() != rAddr_.addr().Unmap() || from->port() != rAddr_.port())
        continue;
      // The datagram was received into the caller's buffer with its SOCKS header, so the buffer
      // needs room for header plus payload. A packet from the relay that does not decode ends this
      // read with an error and is not skipped.
      auto d = socks5::DecodeUDPPacket(std::span<const std::byte>(buf.data(), r->first));
      if (!d) co_return Unexpected(d.error());
      // The sender must be an IP address. A domain name in the header yields no AddrPort and so
      // the error below.
      auto ap = std::to_integer<std::uint8_t>(d->Addr.Bytes()[0]) == socks5::kAtypDomainName
                    ? std::nullopt
                    : netip::AddrPort::Parse(d->Addr.String());
      if (!ap) co_return Unexpected(Error::New("parse udp addr error"));
      std::size_t n = d->Payload.size();
      // Moves the payload to the front, over the header. Source and target can overlap in the same
      // buffer, which memcpy would not allow.
      std::memmove(buf.data(), d->Payload.data(), n);
      co_return std::pair<std::size_t, constant::Addr>(n, constant::MakeUDPAddr(*ap));
    }
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    return net::WaitReadFromByReadFrom(*this);
  }
  // The final destination travels in the SOCKS header, while the datagram itself goes to the relay
  // whatever `to` is.
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    if (!to) co_return Unexpected(Error::New("address is invalid"));
    auto dst = socks5::ParseAddrToSocksAddr(to);
    auto packet = socks5::EncodeUDPPacket(dst, data);
    if (!packet) co_return Unexpected(packet.error());
    co_return co_await a_->pc->WriteTo(*packet, relayAddr_);
  }
  void Close() override { a_->CloseAll(); }
  constant::Addr LocalAddr() const override { return a_->pc->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { a_->pc->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { a_->pc->SetWriteDeadline(t); }
  constant::PacketConn* Upstream() override { return a_->pc.get(); }

 private:
  std::shared_ptr<Association> a_;
  netip::AddrPort rAddr_;
  constant::Addr relayAddr_;
  constant::Chain chain_;
};

// Reads and drops what the server sends on the control connection; its end ends the association.
Task<void> WatchControl(std::shared_ptr<Association> a) {
  // The contents are discarded; the loop exists to notice the failing read that marks the end.
  // CloseAll closes the control stream too, so closing the packet connection also ends this task,
  // which until then holds its own reference to the association.
  std::array<std::byte, 512> buf;
  while (co_await a->tcp->Read(buf)) {
  }
  a->CloseAll();
}

// An empty user name means no login at all, even if a password is set: ("", "x") gives nullopt.
std::optional<socks5::User> UserOf(const std::string& user, const std::string& pass) {
  if (user.empty()) return std::nullopt;
  return socks5::User{user, pass};
}

}  // namespace

// user_, pass_, tls_ and skipCertVerify_ are read from the member option_, not from the moved
// parameter, which relies on option_ being declared first.
Socks5::Socks5(BaseParams p, Socks5Option option, component::ca::TLSConfig tls)
    : Base(std::move(p)),
      option_(std::move(option)),
      user_(option_.UserName),
      pass_(option_.Password),
      tls_(option_.TLS),
      skipCertVerify_(option_.SkipCertVerify),
      tlsConfig_(std::move(tls)) {}

constant::ProxyInfo Socks5::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<ConnPtr>> Socks5::StreamConnContext(const context::Context& ctx, ConnPtr c,
                                                const MetadataPtr& m) {
  // Chain and remote destination are saved before `c` is moved away, since the new StreamConn at
  // the end has to carry them on.
  constant::Chain chain = c->Chains();
  std::string remote = c->RemoteDestination();
  constant::StreamPtr s = std::move(c);
  if (tls_) {
    auto t = co_await ProxyTLSHandshake(ctx, std::move(s), tlsConfig_, option_.Server, addr_);
    if (!t) co_return Unexpected(t.error());
    s = std::move(*t);
  }
  // The target is encoded before anything of the SOCKS exchange is sent; one that cannot be
  // encoded fails here.
  auto target = SerializesSocksAddr(*m);
  if (!target) co_return Unexpected(target.error());
  auto user = UserOf(user_, pass_);
  auto r = co_await socks5::ClientHandshake(*s, socks5::AddrView(std::as_bytes(std::span(*target))),
                                            socks5::kCmdConnect, user ? &*user : nullptr);
  if (!r) co_return Unexpected(r.error());
  co_return ConnPtr(std::make_unique<net::StreamConn>(std::move(s), std::move(chain), remote));
}

Task<Result<ConnPtr>> Socks5::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                          const DialOptions& opts) {
  // The dialer lives in this coroutine's frame, so it outlasts the awaited call that takes it by
  // reference.
  auto d = std::make_shared<dialer::Dialer>(dialer::NewDialer(GetDialOptions(opts)));
  co_return co_await DialContextWithDialer(ctx, *d, m);
}

Task<Result<ConnPtr>> Socks5::DialContextWithDialer(const context::Context& ctx,
                                                    constant::Dialer& d, const MetadataPtr& m) {
  constant::Dialer* use = &d;
  std::shared_ptr<constant::Dialer> named;
  if (!option_.DialerProxy.empty()) {
    // The shared_ptr has a deleter that does nothing: `d` remains the caller's and must live until
    // this coroutine ends. `named` keeps the wrapping dialer alive while `use` points to it.
    auto nd = component::proxydialer::NewByName(
        option_.DialerProxy, std::shared_ptr<constant::Dialer>(&d, [](constant::Dialer*) {}));
    if (!nd) co_return Unexpected(nd.error());
    named = std::move(*nd);
    use = named.get();
  }
  auto c = co_await use->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Unexpected(Errorf("%s connect error: %w", addr_, c.error()));
  auto out = co_await StreamConnContext(ctx, std::move(*c), m);
  if (!out) co_return Unexpected(out.error());
  co_return NewConn(std::move(*out), *this);
}

Task<Result<PacketConnPtr>> Socks5::ListenPacketContext(const context::Context& ctx,
                                                        const MetadataPtr&,
                                                        const DialOptions& opts) {
  auto d = ProxyDialer(*this, opts, option_.DialerProxy);
  if (!d) co_return Unexpected(d.error());
  auto c = co_await (*d)->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Unexpected(Errorf("%s connect error: %w", addr_, c.error()));
  constant::StreamPtr tcp = std::move(*c);
  // Every failure from here on closes the control connection (the stream's owner does).
  if (tls_) {
    // The TLS handshake gets five seconds of its own, counted from here and not from the deadline
    // of `ctx`.
    auto [tctx, cancel] = context::WithTimeout(context::Context(), std::chrono::seconds(5));
    auto t = co_await ProxyTLSHandshake(tctx, std::move(tcp), tlsConfig_, option_.Server, addr_);
    cancel();
    if (!t) co_return Unexpected(t.error());
    tcp = std::move(*t);
  }
  static const std::array<std::byte, 7> kAny{std::byte{socks5::kAtypIPv4}};
  auto user = UserOf(user_, pass_);
  auto bound = co_await socks5::ClientHandshake(*tcp, socks5::AddrView(kAny),
                                                socks5::kCmdUDPAssociate, user ? &*user : nullptr);
  if (!bound) {
    tcp->Close();
    co_return Unexpected(Errorf("client hanshake error: %w", bound.error()));
  }
  auto type = std::to_integer<std::uint8_t>(bound->Bytes()[0]);
  std::optional<netip::AddrPort> relay;
  // Only a numeric address can be used as relay. A domain name, or text that does not parse,
  // leaves `relay` empty and ends in the error below.
  if (type == socks5::kAtypIPv4 || type == socks5::kAtypIPv6)
    relay = netip::AddrPort::Parse(bound->String());
  if (!relay) {
    tcp->Close();
    co_return Unexpected(Error::New("invalid UDP bind address"));
  }
  if (relay->addr().IsUnspecified()) {
    auto server = co_await ResolveUDPAddr(ctx, "udp", addr_);
    if (!server) {
      tcp->Close();
      co_return Unexpected(server.error());
    }
    relay = netip::AddrPort(server->addr(), relay->port());
  }
  // Uses the same dialer as the control connection, so a configured "dialer-proxy" applies to the
  // datagrams as well.
  auto pc = co_await (*d)->ListenPacket(ctx, "udp", "", *relay);
  if (!pc) {
    tcp->Close();
    co_return Unexpected(pc.error());
  }
  auto a = std::make_shared<Association>(std::move(tcp), std::move(*pc));
  auto ex = a->tcp->GetExecutor();
  // The watcher gets its own copy of `a` here; the move into the packet connection must come after
  // this line.
  boost::asio::co_spawn(ex, WatchControl(a), boost::asio::detached);
  co_return NewPacketConn(std::make_unique<SocksPacketConn>(std::move(a), *relay), *this);
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  component::ca::TLSConfig tls;
  // The TLS settings are prepared once, so a configuration error such as a bad fingerprint shows
  // at creation and not at the first dial.
  if (option.TLS) {
    auto cfg = ProxyTLSConfig(option.SkipCertVerify, option.Fingerprint);
    if (!cfg) return Unexpected(cfg.error());
    tls = *cfg;
  }
  BaseParams p;
  p.Name = option.Name;
  p.Addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
  p.Type = constant::AdapterType::Socks5;
  p.UDP = option.UDP;
  p.TFO = option.TFO;
  p.MPTCP = option.MPTCP;
  p.Interface = option.Interface;
  p.RoutingMark = option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(option.IPVersion);
  return std::make_shared<Socks5>(std::move(p), option, std::move(tls));
}

}  // namespace veyra::adapter::outbound
