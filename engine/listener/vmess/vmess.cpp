/*
 * Accepts VMess connections on the configured TCP addresses and passes them to the shared tunnel
 * handler. New prepares the handler, loads the users into the VMess service and starts that
 * service before a port is opened, then Start opens the listeners and serves them. A connection
 * goes through the stream layer and the VMess handshake, and the command in the request decides
 * whether it is handed off as a stream or as packets. The service runs on the default executor, so
 * it has to be closed on shutdown and on a failed start too. Listen settings can also come from a
 * URL, which is turned into a record with one user.
 */
#include "engine/listener/vmess/vmess.h"

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/cert.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/server/server.h"
#include "engine/listener/server/stream.h"
#include "engine/ntp/clock.h"
#include "engine/transport/uot/uot.h"
#include "engine/transport/vmess/packet_addr.h"
#include "engine/transport/vmess/service.h"

namespace veyra::listener::vmess {

namespace {

using constant::Task;
namespace vm = transport::vmess;
namespace socks5 = transport::socks5;

constexpr std::string_view kDefaultName = "DEFAULT-VMESS";

// Passed as a function, so the service reads the clock anew at each call and does not keep the
// time of its start.
clock::Time NtpNow() { return ntp::Now(); }

class Server final : public constant::MultiAddrListener {
 public:
  Server(config::VmessServer cfg, std::shared_ptr<vm::Service> svc,
         std::shared_ptr<handoff::ListenerHandler> handler, in::Additions additions)
      : cfg_(std::move(cfg)),
        svc_(std::move(svc)),
        handler_(std::move(handler)),
        additions_(std::move(additions)) {}
  ~Server() override { (void)Close(); }

  std::vector<constant::Addr> AddrList() const override { return sockets_.AddrList(); }
  Result<void> Close() override {
    // Listeners go first, so the service is stopped only after they have been told to close. The
    // caller gets the result of the sockets alone. The destructor calls Close again after an
    // explicit one, so both steps must bear repetition.
    auto r = sockets_.Close();
    svc_->Close();
    return r;
  }
  std::string Config() const override { return cfg_.String(); }

  Result<void> Start(const std::shared_ptr<const server::StreamServer>& stream) {
    // The callback copies the shared pointers, which keeps the service and the handler alive for
    // connections that outlast the Server.
    auto serve = stream->Serve([svc = svc_, h = handler_, add = additions_](constant::StreamPtr c) {
      return HandleConn(svc, h, std::move(c), add);
    });
    for (const auto& addr : server::SplitListen(cfg_.Listen)) {
      auto l = sockets_.OpenTCP(addr);
      if (!l) return Unexpected(l.error());
      sockets_.ServeTCP(stream->Wrap(*l), serve);
    }
    return {};
  }

  static Task<void> HandleConn(std::shared_ptr<vm::Service> svc,
                               std::shared_ptr<handoff::ListenerHandler> h, constant::StreamPtr c,
                               in::Additions additions) {
    handoff::InboundContext md;
    md.Protocol = "vmess";
    // Read before the handshake, because c is moved into it.
    md.Source = handoff::Endpoint::FromAddr(c->RemoteAddr());
    auto req = co_await svc->Handshake(std::move(c));
    if (!req) co_return;  // closed with the failed handshake, silently
    auto ctx = handoff::WithUser(handoff::WithAdditions(context::Context::Background(), additions),
                                 req->User);
    Result<void> r;
    if (req->Command == vm::kCommandMux) {
      md.Destination = handoff::Endpoint::Parse(handoff::kVmessMuxFqdn, 0);
      r = co_await h->NewConnection(ctx, std::move(req->Conn), std::move(md));
    } else if (req->Command == vm::kCommandUDP) {
      auto dest = transport::uot::ToNetAddr(req->Destination);
      md.Destination = handoff::Endpoint::FromAddr(dest);
      std::shared_ptr<constant::PacketConn> pc;
      if (req->Destination.String().rfind(transport::packetaddr::kSeqPacketMagicAddress, 0) == 0) {
        md.Destination = handoff::Endpoint::Parse("0.0.0.0", 0);
        pc = net::NewThreadSafePacketConn(
            std::make_unique<transport::packetaddr::PacketConn>(std::move(req->Conn)));
      } else {
        // Unlike the branch above, the stream has one fixed peer, so dest is given to the wrapper.
        pc = net::NewThreadSafePacketConn(
            std::make_unique<net::DestPacketConn>(std::move(req->Conn), dest));
      }
      r = co_await h->NewPacketConnection(ctx, std::move(pc), std::move(md));
    } else {
      md.Destination = handoff::Endpoint::FromAddr(transport::uot::ToNetAddr(req->Destination));
      r = co_await h->NewConnection(ctx, std::move(req->Conn), std::move(md));
    }
    if (!r) h->NewError(ctx, r.error());
  }

 private:
  config::VmessServer cfg_;
  std::shared_ptr<vm::Service> svc_;
  std::shared_ptr<handoff::ListenerHandler> handler_;
  in::Additions additions_;
  server::Sockets sockets_;
};

}  // namespace

Result<ServerPtr> New(const config::VmessServer& cfg, constant::Tunnel* tunnel,
                      in::Additions additions, clock::NowFunc now) {
  additions = server::DefaultAdditions(std::move(additions), kDefaultName);
  auto h = server::NewHandler(tunnel, constant::Type::VMESS, additions, cfg.MuxOption);
  if (!h) return Unexpected(h.error());
  // A clock given by the caller wins; a null one falls back to NTP time.
  auto svc = std::make_shared<vm::Service>(now ? now : &NtpNow);
  std::vector<vm::ServiceUser> users;
  for (const auto& u : cfg.Users) users.push_back({u.Username, u.UUID, u.AlterID});
  if (auto r = svc->UpdateUsers(users); !r) return Unexpected(r.error());
  svc->Start(runtime::DefaultExecutor());
  // Closes the service on the early returns below. It is declared before the Server, so on a
  // failed Start the Server is destroyed first and closes its sockets, and the service is then
  // closed a second time.
  struct StopOnFailure {
    std::shared_ptr<vm::Service> s;
    ~StopOnFailure() {
      if (s) s->Close();
    }
  } stop{svc};

  server::StreamOptions opt{cfg.WsPath, cfg.GrpcServiceName, cfg.Certificate, cfg.PrivateKey,
                            cfg.RealityConfig};
  auto stream = server::StreamServer::New(opt);
  if (!stream) return Unexpected(stream.error());
  auto l = std::make_unique<Server>(cfg, svc, std::move(*h), std::move(additions));
  if (auto r = l->Start(*stream); !r) return Unexpected(r.error());
  // From here the Server alone is responsible for closing the service; without this reset, a
  // successful New would return a server whose service is already stopped.
  stop.s.reset();
  return ServerPtr(std::move(l));
}

Result<VmessURL> ParseVmessURL(std::string_view text) { return server::ParseServerURL(text); }

config::VmessServer RecordOfURL(const std::string& text) {
  config::VmessServer rec;
  auto u = ParseVmessURL(text);
  // Text that does not parse gives the default record and no error.
  if (!u) return rec;
  rec.Enable = !text.empty();
  rec.Listen = u->Addr;
  rec.Users = {config::VmessUser{u->User, u->Password, 1}};
  return rec;
}

}  // namespace veyra::listener::vmess
