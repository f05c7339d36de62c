/*
 * Turns a TUIC configuration into QUIC servers, one per listen address. SettingsOf derives limits
 * and credentials, MakeServerOptions ties the protocol handlers to the engine, and New combines
 * both with the TLS and connection parameters before Listener starts serving. Tokens switch on the
 * V4 options and users the V5 options; both can be active together and then use the same handlers.
 * Streams go through the shared hand-off, while datagrams go straight to the tunnel. The servers
 * share one ServerConfig, which must be complete before Start because they see it as const.
 */
#include "engine/listener/tuic/tuic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/cert.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/uuid.h"
#include "engine/component/sockopt/sockopt.h"
#include "engine/listener/server/server.h"
#include "engine/log/log.h"
#include "engine/transport/tuic/common/common.h"
#include "engine/transport/tuic/pool/pool.h"
#include "engine/transport/tuic/session/session.h"

namespace veyra::listener::tuic {

namespace {

using constant::Task;

// Upper bound for a datagram frame with the protocol overhead included, so the payload limit is
// lower by that overhead.
constexpr std::int64_t kMaxFrame = 1400;
constexpr std::string_view kDefaultName = "DEFAULT-TUIC";

class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::TuicServer cfg) : cfg_(std::move(cfg)) {}
  ~Listener() override { (void)Close(); }
  std::vector<constant::Addr> AddrList() const override { return addrs_; }
  Result<void> Close() override {
    closed_ = true;
    for (auto& s : servers_) s->Close();
    return {};
  }
  std::string Config() const override { return cfg_.String(); }

  // An address that cannot be opened ends the start; New then drops the listener, whose destructor
  // closes the servers already running.
  Result<void> Start(std::shared_ptr<const tt::ServerConfig> sc) {
    for (const auto& addr : server::SplitListen(cfg_.Listen)) {
      // The endpoint, its sessions and the relays of their streams run on this one context.
      auto pc = in::ListenPacketOn("udp", addr, runtime::ConnectionExecutor());
      if (!pc) return Unexpected(pc.error());
      // A refused reuse option is only logged, and the address is served all the same.
      if (auto r = component::sockopt::UDPReuseaddr(**pc); !r)
        log::Warnln("Failed to Reuse UDP Address: %s", r.error());
      // Has to be read before the socket moves into the server; it is the bound address, so a
      // configured port 0 shows up as the real port.
      addrs_.push_back((*pc)->LocalAddr());
      auto srv = tt::NewServer(sc, std::move(*pc));
      // The task holds what it serves with, so it may outlive this listener.
      boost::asio::co_spawn(runtime::DefaultExecutor(), srv->Serve(), boost::asio::detached);
      servers_.push_back(std::move(srv));
    }
    return {};
  }

 private:
  config::TuicServer cfg_;
  bool closed_ = false;
  std::vector<constant::Addr> addrs_;
  std::vector<std::unique_ptr<tt::Server>> servers_;
};

}  // namespace

Result<Settings> SettingsOf(const config::TuicServer& cfg) {
  if (cfg.Token.empty() && cfg.Users.empty())
    return Unexpected(Error::New("tuic: no users or tokens configured"));
  Settings s;
  for (const auto& t : cfg.Token) s.Tokens.push_back(tt::v4::GenTKN(t));
  for (const auto& [key, password] : cfg.Users) {
    // Starts zeroed, so a key that does not parse leaves the zero UUID the warning speaks of.
    std::array<std::byte, 16> id{};
    if (auto u = utils::UUID::Parse(key))
      std::memcpy(id.data(), u->Bytes().data(), 16);
    else
      log::Warnln("[TUIC] users key %s is not a UUID, the zero UUID is used", key);
    // Assignment overwrites: keys that end up with the same id leave one entry, with the password
    // of the last one visited.
    s.Users[id] = password;
  }
  // One token is enough to select the V4 overhead, even when users are configured as well.
  const std::int64_t overhead = std::int64_t(s.Tokens.empty() ? tt::PacketOverheadV5()
                                                               : tt::PacketOverheadV4());
  const std::int64_t relay = cfg.MaxUdpRelayPacketSize == 0 ? 1500 : cfg.MaxUdpRelayPacketSize;
  // The frame is capped first and the payload limit is then derived back from it, so the two
  // always differ by exactly the overhead. Taking an overhead of 40 as an example, a relay size of
  // 1000 gives a frame of 1040 and stays 1000, while the default 1500 is capped to a frame of 1400
  // and leaves 1360.
  s.MaxDatagramFrameSize = std::min(relay + overhead, kMaxFrame);
  s.MaxUdpRelayPacketSize = s.MaxDatagramFrameSize - overhead;
  s.CWND = cfg.CWND == 0 ? 32 : cfg.CWND;
  s.ALPN = cfg.ALPN.empty() ? std::vector<std::string>{"h3"} : cfg.ALPN;
  s.CongestionController = cfg.CongestionController;
  s.AuthenticationTimeout = std::chrono::milliseconds(cfg.AuthenticationTimeout);
  s.MaxIdleTime = std::chrono::milliseconds(cfg.MaxIdleTime);
  return s;
}

// The handlers keep the hand-off alive by shared pointer but hold the tunnel as a raw pointer, so
// the tunnel must outlive whatever still serves with these options.
ServerOptions MakeServerOptions(const Settings& s, std::shared_ptr<handoff::ListenerHandler> handler,
                                constant::Tunnel* tunnel, in::Additions additions) {
  auto shared = std::make_shared<const in::Additions>(std::move(additions));
  auto tcp = [handler](constant::StreamPtr c, transport::socks5::Addr target,
                       std::string user) -> Task<Result<void>> {
    // Only the user is passed here, because New already gave the general additions to the handler.
    in::Additions extra;
    if (!user.empty()) extra.push_back(in::WithInUser(std::move(user)));
    std::vector<std::byte> t(target.Bytes().begin(), target.Bytes().end());
    // Fetched before the call below, which moves the stream away while its arguments are being
    // evaluated.
    auto ex = c->GetExecutor();
    // The relay runs detached, so the protocol side gets success at once and does not learn how
    // the relay ended.
    boost::asio::co_spawn(ex, handler->HandleSocket(std::move(t), std::move(c), std::move(extra)),
                          boost::asio::detached);
    co_return Result<void>();
  };
  auto udp = [tunnel, shared](transport::socks5::Addr target, constant::UDPPacketPtr p,
                              std::string user) -> Task<Result<void>> {
    // A copy per packet, as the additions are shared between the packets of all users.
    in::Additions adds = *shared;
    if (!user.empty()) adds.push_back(in::WithInUser(std::move(user)));
    constant::Addr inAddr;
    // The inbound address is optional: a packet type without this interface leaves it unset.
    if (auto* ia = dynamic_cast<constant::UDPPacketInAddr*>(p.get())) inAddr = ia->InAddr();
    // The metadata reads from the packet, so it must be built before the packet is moved into the
    // tunnel.
    auto md = in::NewPacket(target.Bytes(), p->LocalAddr(), inAddr, constant::Type::TUIC, adds);
    tunnel->HandleUDPPacket(std::move(p), std::move(md));
    co_return Result<void>();
  };
  ServerOptions out;
  // A version without credentials keeps a null option.
  if (!s.Tokens.empty()) {
    auto o = std::make_shared<tt::v4::ServerOption>();
    o->HandleTcpFn = tcp;
    o->HandleUdpFn = udp;
    o->Tokens = s.Tokens;
    o->MaxUdpRelayPacketSize = s.MaxUdpRelayPacketSize;
    out.V4 = std::move(o);
  }
  if (!s.Users.empty()) {
    auto o = std::make_shared<tt::v5::ServerOption>();
    o->HandleTcpFn = tcp;
    o->HandleUdpFn = udp;
    o->Users = s.Users;
    o->MaxUdpRelayPacketSize = s.MaxUdpRelayPacketSize;
    out.V5 = std::move(o);
  }
  return out;
}

Result<ServerPtr> New(const config::TuicServer& cfg, constant::Tunnel* tunnel, in::Additions additions) {
  additions = server::DefaultAdditions(std::move(additions), kDefaultName);
  auto h = server::NewHandler(tunnel, constant::Type::TUIC, additions, cfg.MuxOption);
  if (!h) return Unexpected(h.error());
  auto s = SettingsOf(cfg);
  if (!s) return Unexpected(s.error());
  auto cert = net::ParseCert(cfg.Certificate, cfg.PrivateKey);
  if (!cert) return Unexpected(cert.error());
  auto cred = component::tls::Credential::FromPEM(cert->CertificatePEM, cert->PrivateKeyPEM);
  if (!cred) return Unexpected(cred.error());

  auto sc = std::make_shared<tt::ServerConfig>();
  sc->Tls.credentials = {*cred};
  sc->Tls.alpn = s->ALPN;
  // Created once per New, so the servers of all listen addresses share the ticket keys. Early data
  // depends on them, since QUIC allows it only on a resumed session.
  sc->Tls.tickets = std::make_shared<component::tls::TicketKeys>();
  sc->Tls.allowEarlyData = true;
  // With zero or a negative value the connection's built-in idle timeout stays in force.
  if (s->MaxIdleTime.count() > 0) sc->Conn.idleTimeout = s->MaxIdleTime;
  // This is 2^32 - 1, so in practice the number of streams is not what limits a connection.
  sc->Conn.maxIncomingStreams = sc->Conn.maxIncomingUniStreams = 4294967295ULL;
  // The windows are in bytes: a stream starts at 1.5 MiB with a ceiling of 15 MiB, a connection at
  // about 6.4 MiB with a ceiling of 64 MiB.
  sc->Conn.streamWindow = 1572864;
  sc->Conn.maxStreamWindow = 15728640;
  sc->Conn.connectionWindow = 6710886;
  sc->Conn.maxConnectionWindow = 67108864;
  sc->Conn.streamSendBuffer = transport::tuic::common::kStreamSendBuffer;
  // Must be the same value the relay limit was derived from, or full-size packets would no longer
  // fit the frame.
  sc->Conn.maxDatagramFrameSize = std::uint64_t(s->MaxDatagramFrameSize);
  sc->CongestionController = s->CongestionController;
  sc->CWND = int(s->CWND);
  sc->Serve.AuthenticationTimeout = s->AuthenticationTimeout;
  auto opts = MakeServerOptions(*s, *h, tunnel, std::move(additions));
  sc->V4 = std::move(opts.V4);
  sc->V5 = std::move(opts.V5);

  auto l = std::make_unique<Listener>(cfg);
  if (auto r = l->Start(std::move(sc)); !r) return Unexpected(r.error());
  return ServerPtr(std::move(l));
}

}  // namespace veyra::listener::tuic
