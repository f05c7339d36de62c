/*
 * Accepts VLESS connections on the configured TCP addresses and passes them to the shared tunnel
 * handler. New builds the handler, the user service and the stream settings first, so an error in
 * these is reported before a port is opened; Start then opens the listeners and serves them. On a
 * connection the stream layer runs first, then the VLESS handshake, and the command in the request
 * chooses between a stream and a packet hand-off. The connection callback holds its own shared
 * pointers to the service and the handler, so a running connection does not need the Server
 * object.
 */
#include "engine/listener/vless/vless.h"

#include "engine/common/net/packet_conn.h"
#include "engine/common/utils/strings.h"
#include "engine/listener/server/server.h"
#include "engine/listener/server/stream.h"
#include "engine/log/log.h"
#include "engine/transport/uot/uot.h"
#include "engine/transport/vless/server.h"
#include "engine/transport/vmess/packet_addr.h"

namespace veyra::listener::vless {

namespace {

using constant::Task;
namespace vl = transport::vless;

constexpr std::string_view kDefaultName = "DEFAULT-VLESS";

class Server final : public constant::MultiAddrListener {
 public:
  Server(config::VlessServer cfg, std::shared_ptr<const vl::Server> svc,
         std::shared_ptr<handoff::ListenerHandler> handler, in::Additions additions)
      : cfg_(std::move(cfg)),
        svc_(std::move(svc)),
        handler_(std::move(handler)),
        additions_(std::move(additions)) {}
  // The result is dropped because a destructor cannot report it.
  ~Server() override { (void)Close(); }

  std::vector<constant::Addr> AddrList() const override { return sockets_.AddrList(); }
  Result<void> Close() override { return sockets_.Close(); }
  std::string Config() const override { return cfg_.String(); }

  Result<void> Start(const std::shared_ptr<const server::StreamServer>& stream) {
    auto serve = stream->Serve([svc = svc_, h = handler_, add = additions_](constant::StreamPtr c) {
      return HandleConn(svc, h, std::move(c), add);
    });
    for (const auto& addr : server::SplitListen(cfg_.Listen)) {
      auto l = sockets_.OpenTCP(addr);
      // Addresses from earlier rounds are already being served here. They stay in sockets_ until
      // New drops the Server, whose destructor closes them.
      if (!l) return Unexpected(l.error());
      if (!stream->HasSecurity())
        return Unexpected(
            Error::New("disallow using Vless without both certificates/reality config"));
      sockets_.ServeTCP(stream->Wrap(*l), serve);
    }
    return {};
  }

  // Static, with its arguments taken by value, so the coroutine frame owns what it uses after a
  // suspension.
  static Task<void> HandleConn(std::shared_ptr<const vl::Server> svc,
                               std::shared_ptr<handoff::ListenerHandler> h, constant::StreamPtr c,
                               in::Additions additions) {
    handoff::InboundContext md;
    md.Protocol = "vless";
    // Must come before the handshake, which takes over c.
    md.Source = handoff::Endpoint::FromAddr(c->RemoteAddr());
    auto req = co_await svc->Handshake(std::move(c));
    if (!req) co_return;  // closed, silently
    auto ctx = handoff::WithUser(handoff::WithAdditions(context::Context::Background(), additions),
                                 req->User);
    Result<void> r;
    if (req->Command == vl::kCommandMux) {
      // Mux has no single target, so a fixed name with port 0 takes the place of the request's
      // destination.
      md.Destination = handoff::Endpoint::Parse(handoff::kVmessMuxFqdn, 0);
      r = co_await h->NewConnection(ctx, std::move(req->Conn), std::move(md));
    } else if (req->Command == vl::kCommandUDP) {
      auto dest = transport::uot::ToNetAddr(req->Destination);
      md.Destination = handoff::Endpoint::FromAddr(dest);
      auto datagrams = std::make_unique<vl::PacketStream>(std::move(req->Conn));
      std::shared_ptr<constant::PacketConn> pc;
      if (req->Destination.String().rfind(transport::packetaddr::kSeqPacketMagicAddress, 0) == 0) {
        md.Destination = handoff::Endpoint::Parse("0.0.0.0", 0);
        pc = net::NewThreadSafePacketConn(
            std::make_unique<transport::packetaddr::PacketConn>(std::move(datagrams)));
      } else {
        // Plain UDP has one peer for the whole connection, so the wrapper is told dest once.
        pc = net::NewThreadSafePacketConn(
            std::make_unique<net::DestPacketConn>(std::move(datagrams), dest));
      }
      r = co_await h->NewPacketConnection(ctx, std::move(pc), std::move(md));
    } else {
      md.Destination = handoff::Endpoint::FromAddr(transport::uot::ToNetAddr(req->Destination));
      r = co_await h->NewConnection(ctx, std::move(req->Conn), std::move(md));
    }
    if (!r) h->NewError(ctx, r.error());
  }

 private:
  config::VlessServer cfg_;
  std::shared_ptr<const vl::Server> svc_;
  std::shared_ptr<handoff::ListenerHandler> handler_;
  in::Additions additions_;
  server::Sockets sockets_;
};

}  // namespace

Result<ServerPtr> New(const config::VlessServer& cfg, constant::Tunnel* tunnel,
                      in::Additions additions) {
  additions = server::DefaultAdditions(std::move(additions), kDefaultName);
  // The handler needs additions while it is still intact; it is moved into the Server only further
  // down.
  auto h = server::NewHandler(tunnel, constant::Type::VLESS, additions, cfg.MuxOption);
  if (!h) return Unexpected(h.error());
  std::vector<vl::ServerUser> users;
  for (const auto& u : cfg.Users) users.push_back({u.Username, u.UUID, u.Flow});
  auto svc = vl::Server::New(users);
  if (!svc) return Unexpected(svc.error());

  server::StreamOptions opt{cfg.WsPath, cfg.GrpcServiceName, cfg.Certificate, cfg.PrivateKey,
                            cfg.RealityConfig};
  auto stream = server::StreamServer::New(opt);
  if (!stream) return Unexpected(stream.error());
  auto l = std::make_unique<Server>(cfg, std::make_shared<const vl::Server>(std::move(*svc)),
                                    std::move(*h), std::move(additions));
  if (auto r = l->Start(*stream); !r) return Unexpected(r.error());
  return ServerPtr(std::move(l));
}

}  // namespace veyra::listener::vless
