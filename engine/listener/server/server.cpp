#include "engine/listener/server/server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <mutex>

#include "engine/common/runtime/runtime.h"
#include "engine/component/sockopt/sockopt.h"
#include "engine/log/log.h"

namespace veyra::listener::server {

namespace asio = boost::asio;

in::Additions DefaultAdditions(in::Additions given, std::string_view defaultName) {
  if (!given.empty()) return given;
  return {in::WithInName(std::string(defaultName)), in::WithSpecialRules("")};
}

Result<std::shared_ptr<handoff::ListenerHandler>> NewHandler(constant::Tunnel* tunnel,
                                                             constant::Type type,
                                                             const in::Additions& additions,
                                                             const config::MuxOption& mux) {
  handoff::ListenerConfig cfg;
  cfg.Tunnel = tunnel;
  cfg.Type = type;
  cfg.Additions = additions;
  cfg.MuxOption.Padding = mux.Padding;
  cfg.MuxOption.Brutal.Enabled = mux.Brutal.Enabled;
  cfg.MuxOption.Brutal.Up = mux.Brutal.Up;
  cfg.MuxOption.Brutal.Down = mux.Brutal.Down;
  return handoff::NewListenerHandler(std::move(cfg));
}

std::vector<std::string> SplitListen(const std::string& listen) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto i = listen.find(',', start);
    out.push_back(listen.substr(start, i == std::string::npos ? i : i - start));
    if (i == std::string::npos) return out;
    start = i + 1;
  }
}

struct Sockets::State {
  std::atomic<bool> closed = false;
  mutable std::mutex mu;  // the lists: written during the start and by Close
  std::vector<in::TcpListenerPtr> tcp;
  std::vector<std::shared_ptr<net::UdpConn>> udp;
};

Sockets::Sockets() : s_(std::make_shared<State>()) {}
Sockets::~Sockets() { (void)Close(); }

Result<in::TcpListenerPtr> Sockets::OpenTCP(const std::string& addr) {
  auto l = in::Listen("tcp", addr);
  if (!l) return Unexpected(l.error());
  std::lock_guard lock(s_->mu);
  s_->tcp.push_back(*l);
  return *l;
}

Result<std::shared_ptr<net::UdpConn>> Sockets::OpenUDP(const std::string& addr) {
  auto pc = in::ListenPacket("udp", addr);
  if (!pc) return Unexpected(pc.error());
  std::shared_ptr<net::UdpConn> sock(std::move(*pc));
  if (auto r = component::sockopt::UDPReuseaddr(*sock); !r)
    log::Warnln("Failed to Reuse UDP Address: %s", r.error());
  std::lock_guard lock(s_->mu);
  s_->udp.push_back(sock);
  return sock;
}

namespace {

constexpr auto kErrorBackoff = std::chrono::milliseconds(5);

Task<void> AcceptLoop(std::shared_ptr<Sockets::State> s, in::TcpListenerPtr l,
                      Sockets::ConnHandler handler) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      if (s->closed) co_return;
      backoff.expires_after(kErrorBackoff);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto conn = std::move(*c);
    auto ex = conn->GetExecutor();
    runtime::Spawn(ex, handler(std::move(conn)), "server connection");
  }
}

Task<void> ReadLoop(std::shared_ptr<Sockets::State> s, std::shared_ptr<net::UdpConn> pc,
                    Sockets::DatagramHandler handler) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) {
      if (s->closed) co_return;
      backoff.expires_after(kErrorBackoff);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    handler(std::move(*r));
  }
}

}  // namespace

void Sockets::ServeTCP(const in::TcpListenerPtr& l, ConnHandler handler) {
  runtime::Spawn(l->GetExecutor(), AcceptLoop(s_, l, std::move(handler)), "server accept");
}

void Sockets::ServeUDP(const std::shared_ptr<net::UdpConn>& pc, DatagramHandler handler) {
  runtime::Spawn(pc->GetExecutor(), ReadLoop(s_, pc, std::move(handler)), "server udp");
}

bool Sockets::Closed() const { return s_->closed; }

Result<void> Sockets::Close() {
  s_->closed = true;
  std::vector<in::TcpListenerPtr> tcp;
  std::vector<std::shared_ptr<net::UdpConn>> udp;
  {
    std::lock_guard lock(s_->mu);
    tcp.swap(s_->tcp);
    udp.swap(s_->udp);
  }
  for (auto& l : tcp) l->Close();
  for (auto& pc : udp) in::CloseReleasing(*pc);
  return {};
}

std::vector<constant::Addr> Sockets::AddrList() const {
  std::vector<constant::Addr> out;
  std::lock_guard lock(s_->mu);
  for (const auto& l : s_->tcp) out.push_back(l->Addr());
  for (const auto& pc : s_->udp) out.push_back(pc->LocalAddr());
  return out;
}

Result<ServerURL> ParseServerURL(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return Unexpected(Error::New("parse url: " + u.error().message()));
  ServerURL out;
  if (u->has_authority()) {
    out.Addr = std::string(u->encoded_host_and_port());
    if (u->has_userinfo()) {
      out.User = u->user();
      out.Password = u->password();
    }
  }
  return out;
}

}  // namespace veyra::listener::server
