/*
 * Turns a Hysteria2 server record into running UDP services. New builds the hand-off to the
 * tunnel, has NewServiceConfig check the record and fill the settings, adds the congestion
 * callbacks, and lets Listener::Start open the sockets. The services share one const
 * ServiceConfig, and with it the user table and the Handoff object. An accepted stream or UDP flow
 * comes back through Handoff, which attaches the inbound's additions and the user's name to a
 * fresh context and awaits the shared handler. Settings are complete before the first socket
 * opens, so a bad record fails without binding a port.
 */
#include "engine/listener/hysteria2/hysteria2.h"

#include "engine/adapter/outbound/base.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/net/cert.h"
#include "engine/transport/hysteria/congestion/brutal.h"
#include "engine/transport/tuic/common/congestion.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/component/sockopt/sockopt.h"
#include "engine/component/tls/server_handshake.h"
#include "engine/listener/handoff/handoff.h"
#include "engine/listener/server/server.h"
#include "engine/log/log.h"
#include "engine/transport/hysteria2/server.h"

namespace veyra::listener::hysteria2 {

namespace hy2 = transport::hysteria2;

namespace {

constexpr std::string_view kDefaultName = "DEFAULT-HYSTERIA2";

// The service's streams and flows, into the shared hand-off under the user's name.
class Handoff final : public hy2::ServiceHandler {
 public:
  Handoff(std::shared_ptr<handoff::ListenerHandler> h, in::Additions additions)
      : h_(std::move(h)), additions_(std::move(additions)) {}

  constant::Task<void> NewConnection(constant::StreamPtr conn, std::string user,
                                     constant::Addr source, std::string destination) override {
    auto ctx = Context(user);
    handoff::InboundContext md;
    md.Protocol = "hysteria2";
    md.Source = handoff::Endpoint::FromAddr(source);
    // The destination arrives as one "host:port" string. If it cannot be split, the error goes to
    // the handler and the stream is not handed on.
    auto hp = netip::SplitHostPort(destination);
    if (!hp) {
      h_->NewError(ctx, hp.error());
      co_return;
    }
    // "example.com:443" becomes host "example.com" and port 443.
    md.Destination = handoff::Endpoint::Parse(hp->first, static_cast<std::uint16_t>(
                                                             std::strtoul(hp->second.c_str(), nullptr, 10)));
    auto r = co_await h_->NewConnection(ctx, std::move(conn), std::move(md));
    if (!r) h_->NewError(ctx, r.error());
  }

  constant::Task<void> NewPacketConnection(std::shared_ptr<constant::PacketConn> conn,
                                           std::string user, constant::Addr source) override {
    auto ctx = Context(user);
    handoff::InboundContext md;
    md.Protocol = "hysteria2";
    md.Source = handoff::Endpoint::FromAddr(source);
    // conn is passed as a copy, not moved, because it is closed right below. The await lasts as
    // long as the handler works on the flow, and the close then happens on success and failure
    // alike, before an error is reported. md.Destination keeps its default, as this method is
    // given no destination.
    auto r = co_await h_->NewPacketConnection(ctx, conn, std::move(md));
    conn->Close();
    if (!r) h_->NewError(ctx, r.error());
  }

 private:
  // Starts from Background, so the context inherits no cancellation from the client's connection.
  context::Context Context(const std::string& user) const {
    return handoff::WithUser(handoff::WithAdditions(context::Context::Background(), additions_),
                             user);
  }
  std::shared_ptr<handoff::ListenerHandler> h_;
  in::Additions additions_;
};

class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::Hysteria2Server cfg) : cfg_(std::move(cfg)) {}
  ~Listener() override { (void)Close(); }

  std::vector<constant::Addr> AddrList() const override { return addrs_; }
  // The flag makes a second call a no-op, which matters because the destructor calls Close again
  // after an explicit one.
  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    for (auto& s : services_) s->Close();
    return {};
  }
  std::string Config() const override { return cfg_.String(); }

  // An early return leaves the services started so far in services_. New then drops the Listener,
  // whose destructor closes them.
  Result<void> Start(std::shared_ptr<const hy2::ServiceConfig> sc) {
    for (const auto& addr : server::SplitListen(cfg_.Listen)) {
      auto pc = in::ListenPacket("udp", addr);
      if (!pc) return Unexpected(pc.error());
      if (auto r = component::sockopt::UDPReuseaddr(**pc); !r)
        log::Warnln("Failed to Reuse UDP Address: %s", r.error());
      // Must come before Serve, which takes the socket away. For a listen port of 0 this is where
      // the port picked by the system becomes known.
      addrs_.push_back((*pc)->LocalAddr());
      auto svc = std::make_unique<hy2::Server>(sc);
      // A service that cannot start fails the start, not only its own task.
      if (auto r = svc->Serve(std::move(*pc)); !r) return Unexpected(r.error());
      services_.push_back(std::move(svc));
    }
    return {};
  }

 private:
  // Kept after the start for Config().
  config::Hysteria2Server cfg_;
  std::vector<constant::Addr> addrs_;
  std::vector<std::unique_ptr<hy2::Server>> services_;
  bool closed_ = false;
};

}  // namespace

Result<hy2::ServiceConfig> NewServiceConfig(const config::Hysteria2Server& cfg,
                                            std::shared_ptr<hy2::ServiceHandler> h) {
  hy2::ServiceConfig s;
  auto cert = net::ParseCert(cfg.Certificate, cfg.PrivateKey);
  if (!cert) return Unexpected(cert.error());
  auto cred = component::tls::Credential::FromPEM(cert->CertificatePEM, cert->PrivateKeyPEM);
  if (!cred) return Unexpected(cred.error());
  s.Certificate = std::move(*cred);
  s.ALPN = cfg.ALPN.empty() ? std::vector<std::string>{"h3"} : cfg.ALPN;

  // The password is checked before the type, so an unknown type without a password reports the
  // missing password. Without Obfs, a password in the record is ignored.
  if (!cfg.Obfs.empty()) {
    if (cfg.ObfsPassword.empty()) return Unexpected(Error::New("missing obfs password"));
    if (cfg.Obfs != "salamander") return Unexpected(Errorf("unknown obfs type: %s", cfg.Obfs));
    s.SalamanderPassword = cfg.ObfsPassword;
  }

  if (!cfg.Masquerade.empty()) {
    auto m = hy2::ParseMasquerade(cfg.Masquerade);
    if (!m) return Unexpected(m.error());
    s.Masquerade = std::move(*m);
  }

  s.UdpMTU = cfg.UdpMTU == 0 ? hy2::kDefaultUdpMTU : cfg.UdpMTU;
  s.QUIC.InitialStreamReceiveWindow = cfg.InitialStreamReceiveWindow;
  s.QUIC.MaxStreamReceiveWindow = cfg.MaxStreamReceiveWindow;
  s.QUIC.InitialConnectionReceiveWindow = cfg.InitialConnectionReceiveWindow;
  s.QUIC.MaxConnectionReceiveWindow = cfg.MaxConnectionReceiveWindow;

  // Rates are held in bytes per second: "100" means 100 Mbit/s and gives 12500000. Text that is
  // not a rate gives 0, not an error.
  s.SendBPS = adapter::outbound::StringToBps(cfg.Up);
  s.ReceiveBPS = adapter::outbound::StringToBps(cfg.Down);
  s.IgnoreClientBandwidth = cfg.IgnoreClientBandwidth;
  s.CWND = cfg.CWND;
  s.Handler = std::move(h);
  // The table is keyed by password, the reverse of the record's name to password. Two users with
  // the same password collapse into one entry, and the later one in iteration order gives the
  // name.
  for (const auto& [name, password] : cfg.Users) s.Users[password] = name;
  return s;
}

Result<ServerPtr> New(const config::Hysteria2Server& cfg, constant::Tunnel* tunnel,
                      in::Additions additions) {
  // Done first because the result is used twice, by the handler and by Handoff.
  additions = server::DefaultAdditions(std::move(additions), kDefaultName);
  auto h = server::NewHandler(tunnel, constant::Type::HYSTERIA2, additions, cfg.MuxOption);
  if (!h) return Unexpected(h.error());
  auto sc = NewServiceConfig(cfg, std::make_shared<Handoff>(std::move(*h), additions));
  if (!sc) return Unexpected(sc.error());
  // The callbacks are set here because the config becomes const and shared once it is passed to
  // Start.
  sc->Congestion.Select = [](std::string_view name, quic::ByteCount size, int cwnd) {
    return transport::tuic::common::NewCongestionController(name, size, cwnd);
  };
  sc->Congestion.Brutal = [](std::uint64_t bps, quic::ByteCount) {
    return transport::hysteria::congestion::NewBrutalSender(static_cast<std::int64_t>(bps));
  };
  auto l = std::make_unique<Listener>(cfg);
  if (auto r = l->Start(std::make_shared<const hy2::ServiceConfig>(std::move(*sc))); !r)
    return Unexpected(r.error());
  return ServerPtr(std::move(l));
}

}  // namespace veyra::listener::hysteria2
