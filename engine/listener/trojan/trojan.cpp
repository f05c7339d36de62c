/*
 * Serves Trojan over TCP: an accepted stream loses its optional Shadowsocks layer, has its leading
 * key matched to a user, and then has its one command carried out. New checks the configuration
 * and builds the state the connections share, Server opens the listen addresses, and the stream
 * server runs HandleConn on what it accepts, which ends in Serve. Serve starts itself again for
 * the streams of a multiplexed session. The shared state is complete before Start and const from
 * then on, and running coroutines hold it by shared pointer, so it outlives the server object if
 * they do.
 */
#include "engine/listener/trojan/trojan.h"

#include <chrono>

#include "engine/common/net/packet_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/server/server.h"
#include "engine/listener/server/stream.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/smux/session.h"
#include "engine/transport/trojan/server.h"
#include "engine/transport/uot/uot.h"

namespace veyra::listener::trojan {

namespace {

using constant::Task;
namespace tj = transport::trojan;

constexpr std::string_view kDefaultName = "DEFAULT-TROJAN";
constexpr std::string_view kDefaultMethod = "AES-128-GCM";
// The TLS handshake and the request must be in within this.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

struct Shared {
  std::shared_ptr<handoff::ListenerHandler> handler;
  tj::KeyTable keys;
  transport::shadowsocks::core::CipherPtr cipher;  // null without the Shadowsocks layer
};

// Reads and serves one command. In a multiplexed stream there is no line end, and a nested
// multiplex request closes the stream.
Task<void> Serve(std::shared_ptr<const Shared> sh, bool inMux, constant::StreamPtr c,
                 in::Additions additions, handoff::Endpoint source) {
  // For an outer connection this restarts the 30 seconds HandleConn gave the key; for a
  // multiplexed stream it is the first limit.
  c->SetReadDeadline(constant::DeadlineClock::now() + kRequestTimeout);
  auto req = co_await tj::ReadRequest(*c, !inMux);
  if (!req) {
    c->Close();
    co_return;
  }
  // The request is in, so the limit is lifted; otherwise it would carry over into the relay and
  // cut off a quiet connection.
  c->SetReadDeadline({});
  if (req->Command == tj::kCommandTCP) {
    // The target is copied out and the stream is moved into the hand-off, so c is not to be
    // touched after this call.
    const auto b = req->Target.Bytes();
    co_await sh->handler->HandleSocket(std::vector<std::byte>(b.begin(), b.end()), std::move(c),
                                       std::move(additions));
    co_return;
  }
  if (req->Command == tj::kCommandUDP) {
    handoff::InboundContext md;
    md.Protocol = "trojan";
    md.Source = source;
    md.Destination = handoff::Endpoint::FromAddr(transport::uot::ToNetAddr(req->Target));
    // The packet path takes the additions, user included, from the context, whereas HandleSocket
    // receives them as an argument.
    auto ctx = handoff::WithAdditions(context::Context::Background(), additions);
    std::shared_ptr<constant::PacketConn> pc =
        net::NewThreadSafePacketConn(std::make_unique<tj::ServerPacketConn>(std::move(c)));
    // Each datagram goes where its frame says; answers are framed with their source.
    auto r = co_await sh->handler->NewPacketConnection(ctx, std::move(pc), std::move(md));
    if (!r) sh->handler->NewError(ctx, r.error());
    co_return;
  }
  // What is neither TCP nor UDP counts as a multiplex request, which only an outer connection may
  // make.
  if (inMux) {
    c->Close();
    co_return;
  }
  transport::smux::Config cfg;
  cfg.MaxFrameSize = 32768;
  cfg.MaxReceiveBuffer = 4194304;
  auto session = transport::smux::Session::Server(std::move(c), cfg);
  // Runs until Accept fails. Streams get their own strand and copies of additions and source, so
  // they report the user and address of the outer connection, and a slow one does not hold up the
  // next Accept.
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) break;
    runtime::SpawnStrand(Serve(sh, true, std::move(*s), additions, source), "trojan mux stream");
  }
  session->Close();
}

Task<void> HandleConn(std::shared_ptr<const Shared> sh, constant::StreamPtr c,
                      in::Additions additions) {
  // Has to come before the first read, since the key itself travels inside this layer.
  if (sh->cipher) c = sh->cipher->StreamConn(std::move(c));
  const auto source = handoff::Endpoint::FromAddr(c->RemoteAddr());
  c->SetReadDeadline(constant::DeadlineClock::now() + kRequestTimeout);
  std::array<std::byte, tj::kKeySize + 2> key;
  if (!co_await transport::socks5::ReadFull(*c, std::span(key).first<tj::kKeySize>())) {
    c->Close();
    co_return;
  }
  // The key is looked up before the two line-end bytes are read, so an unknown key is refused
  // without waiting for more input. Those two bytes must still be consumed, or ReadRequest would
  // not start at the command.
  auto user = sh->keys.Find(std::span(key).first<tj::kKeySize>());
  if (!user || !co_await transport::socks5::ReadFull(*c, std::span(key).subspan(tj::kKeySize))) {
    c->Close();
    co_return;
  }
  additions.push_back(in::WithInUser(*user));
  co_await Serve(sh, false, std::move(c), std::move(additions), source);
}

class Server final : public constant::MultiAddrListener {
 public:
  Server(config::TrojanServer cfg, std::shared_ptr<const Shared> sh, in::Additions additions)
      : cfg_(std::move(cfg)), sh_(std::move(sh)), additions_(std::move(additions)) {}
  ~Server() override { (void)Close(); }

  std::vector<constant::Addr> AddrList() const override { return sockets_.AddrList(); }
  Result<void> Close() override { return sockets_.Close(); }
  std::string Config() const override { return cfg_.String(); }

  Result<void> Start(const std::shared_ptr<const server::StreamServer>& stream) {
    // The coroutine gets its own copy of the additions, because HandleConn appends the
    // connection's user to them.
    auto serve = stream->Serve([sh = sh_, add = additions_](constant::StreamPtr c) {
      return HandleConn(sh, std::move(c), add);
    });
    for (const auto& addr : server::SplitListen(cfg_.Listen)) {
      // Opening comes before the security check, so an address that cannot be bound is the error
      // reported first. On either error New drops the Server, whose destructor closes the sockets
      // opened so far.
      auto l = sockets_.OpenTCP(addr);
      if (!l) return Unexpected(l.error());
      if (!stream->HasSecurity() && !sh_->cipher)
        return Unexpected(
            Error::New("disallow using Trojan without both certificates/reality/ss config"));
      sockets_.ServeTCP(stream->Wrap(*l), serve);
    }
    return {};
  }

 private:
  config::TrojanServer cfg_;
  std::shared_ptr<const Shared> sh_;
  in::Additions additions_;
  server::Sockets sockets_;
};

}  // namespace

Result<ServerPtr> New(const config::TrojanServer& cfg, constant::Tunnel* tunnel,
                      in::Additions additions) {
  additions = server::DefaultAdditions(std::move(additions), kDefaultName);
  auto h = server::NewHandler(tunnel, constant::Type::TROJAN, additions, cfg.MuxOption);
  if (!h) return Unexpected(h.error());
  std::vector<tj::KeyTable::User> users;
  // The configured order is kept, which matters when two users share a password: the later one is
  // the user reported.
  for (const auto& u : cfg.Users) users.push_back({u.Username, u.Password});
  // The cipher starts as null and may be set below; this is the last stage at which Shared is
  // still mutable.
  auto sh = std::make_shared<Shared>(Shared{std::move(*h), tj::KeyTable(users), nullptr});
  if (const auto& ss = cfg.TrojanSSOption; ss.Enabled) {
    if (ss.Password.empty()) return Unexpected(Error::New("empty password"));
    auto cipher = transport::shadowsocks::core::PickCipher(
        ss.Method.empty() ? kDefaultMethod : std::string_view(ss.Method), {}, ss.Password);
    if (!cipher) return Unexpected(cipher.error());
    sh->cipher = std::move(*cipher);
  }
  server::StreamOptions opt{cfg.WsPath, cfg.GrpcServiceName, cfg.Certificate, cfg.PrivateKey,
                            cfg.RealityConfig};
  auto stream = server::StreamServer::New(opt);
  if (!stream) return Unexpected(stream.error());
  auto l = std::make_unique<Server>(cfg, std::move(sh), std::move(additions));
  if (auto r = l->Start(*stream); !r) return Unexpected(r.error());
  return ServerPtr(std::move(l));
}

}  // namespace veyra::listener::trojan
