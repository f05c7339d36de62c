/*
 * Runs one coroutine per forward that takes connections or datagrams off a local socket, attaches
 * the fixed target and hands them to the routing core. The handle given to the caller and the
 * coroutine share a State, which keeps the socket object alive until both let go. Closing sets the
 * state's flag before it closes the socket, so the loop, when its pending call fails, reads the
 * flag and returns. The Tunnel pointer is not owned and must stay valid while a loop can use it.
 */
#include "engine/listener/tunnel/tunnel.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::listener::tunnel {

namespace asio = boost::asio;
namespace socks5 = transport::socks5;
using constant::Task;

// closed is atomic because Close may run on another thread than AcceptLoop. The other fields are
// filled in before the loop is spawned and not reassigned afterwards.
struct Listener::State {
  in::TcpListenerPtr socket;
  std::string addr;
  socks5::Addr target;
  std::atomic<bool> closed = false;
};

struct PacketConn::State {
  std::shared_ptr<net::UdpConn> pc;
  std::string addr;
  socks5::Addr target;
  std::atomic<bool> closed = false;
};

Listener::Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
Listener::~Listener() { (void)Close(); }
std::string Listener::Address() const { return s_->socket->Addr()->String(); }
const std::string& Listener::RawAddress() const { return s_->addr; }
Result<void> Listener::Close() {
  // The exchange turns a second call, such as the destructor's after an explicit Close, into a
  // no-op.
  if (s_->closed.exchange(true)) return {};
  s_->socket->Close();
  return {};
}

PacketConn::PacketConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
PacketConn::~PacketConn() { (void)Close(); }
std::string PacketConn::Address() const { return s_->pc->LocalAddr()->String(); }
const std::string& PacketConn::RawAddress() const { return s_->addr; }
Result<void> PacketConn::Close() {
  // The flag goes up before the socket closes, so that ReadLoop returns on the failed read instead
  // of trying again.
  if (s_->closed.exchange(true)) return {};
  in::CloseReleasing(*s_->pc);
  return {};
}

namespace {

Result<socks5::Addr> ParseTarget(const std::string& target) {
  auto t = socks5::ParseAddr(target);
  if (t.empty()) return Unexpected(Errorf("invalid target address %s", target));
  return t;
}

// Order matters, since a later special proxy overrides an earlier one. With proxy "grp/a" and
// additions that hold "later", the list starts with "grp/a" and the connection ends up with
// "later".
in::Additions WithProxy(const std::string& proxy, in::Additions additions) {
  if (proxy.empty()) return additions;
  in::Additions out{in::WithSpecialProxy(proxy)};
  out.insert(out.end(), std::make_move_iterator(additions.begin()),
             std::make_move_iterator(additions.end()));
  return out;
}

Task<void> AcceptLoop(std::shared_ptr<Listener::State> s, constant::Tunnel* tunnel,
                      in::Additions additions) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    auto c = co_await s->socket->Accept();
    if (!c) {
      if (s->closed) co_return;
      // Out of descriptors and the like: wait a moment instead of spinning on the error.
      backoff.expires_after(std::chrono::milliseconds(5));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Must come before the hand-over, because it reads the connection that the next statement
    // moves away. additions is not moved, as the following connections need it too.
    auto md = in::NewSocket(s->target.Bytes(), **c, constant::Type::TUNNEL, additions);
    tunnel->HandleTCPConn(std::move(*c), std::move(md));
  }
}

// One datagram; its answers all go to the client that sent it, whatever they name.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // payload points into a buffer that put gives back, so the span is valid only until Drop.
  Packet(std::shared_ptr<net::UdpConn> pc, constant::Addr from, std::span<const std::byte> payload,
         std::function<void()> put)
      : pc_(std::move(pc)), rAddr_(std::move(from)), payload_(payload), put_(std::move(put)) {}
  ~Packet() override { Drop(); }

  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {
    // put_ is emptied before the call, so the buffer goes back once even though the destructor
    // calls Drop again.
    if (auto p = std::exchange(put_, nullptr)) p();
    payload_ = {};
  }
  // The client's address; the listening socket's own address comes from InAddr.
  constant::Addr LocalAddr() const override { return rAddr_; }
  constant::Addr InAddr() const override { return pc_->LocalAddr(); }
  Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b,
                                      const constant::Addr&) override {
    co_return co_await pc_->WriteTo(b, rAddr_);
  }

 private:
  std::shared_ptr<net::UdpConn> pc_;
  constant::Addr rAddr_;
  std::span<const std::byte> payload_;
  std::function<void()> put_;
};

Task<void> ReadLoop(std::shared_ptr<PacketConn::State> s, constant::Tunnel* tunnel,
                    in::Additions additions) {
  for (;;) {
    auto r = co_await s->pc->WaitReadFrom();
    if (!r) {
      // Only a close ends the loop; after a failed read on an open socket the forward goes on.
      if (s->closed) co_return;
      continue;
    }
    auto md = in::NewPacket(s->target.Bytes(), r->from, s->pc->LocalAddr(), constant::Type::TUNNEL,
                            additions);
    // The packet takes over release, so the buffer goes back when the packet is dropped, which may
    // be long after this pass of the loop.
    tunnel->HandleUDPPacket(
        std::make_unique<Packet>(s->pc, r->from, r->data, std::exchange(r->release, nullptr)),
        std::move(md));
  }
}

}  // namespace

Result<std::unique_ptr<Listener>> New(const std::string& addr, const std::string& target,
                                      const std::string& proxy, constant::Tunnel* tunnel,
                                      in::Additions additions) {
  auto sock = in::ListenContext(context::Context::Background(), "tcp", addr);
  if (!sock) return Unexpected(sock.error());
  auto t = ParseTarget(target);
  if (!t) {
    sock->reset();  // the last reference: closes now, so the next start finds the address free
    return Unexpected(t.error());
  }
  auto state = std::make_shared<Listener::State>();
  state->socket = std::move(*sock);
  state->addr = addr;
  state->target = *t;
  // The state is complete by now, as the loop may start on another thread at once. The loop keeps
  // its own reference to it.
  runtime::Spawn(state->socket->GetExecutor(),
                 AcceptLoop(state, tunnel, WithProxy(proxy, std::move(additions))),
                 "tunnel accept");
  // Destroying this handle closes the socket, so the caller has to keep it for as long as the
  // forward should run.
  return std::make_unique<Listener>(std::move(state));
}

Result<std::unique_ptr<PacketConn>> NewUDP(const std::string& addr, const std::string& target,
                                           const std::string& proxy, constant::Tunnel* tunnel,
                                           in::Additions additions) {
  auto pc = in::ListenPacket("udp", addr);
  if (!pc) return Unexpected(pc.error());
  auto t = ParseTarget(target);
  if (!t) {
    pc->reset();  // closes now
    return Unexpected(t.error());
  }
  auto state = std::make_shared<PacketConn::State>();
  // Ownership becomes shared because each Packet keeps the socket for its answers.
  state->pc = std::shared_ptr<net::UdpConn>(std::move(*pc));
  state->addr = addr;
  state->target = *t;
  runtime::Spawn(state->pc->GetExecutor(),
                 ReadLoop(state, tunnel, WithProxy(proxy, std::move(additions))), "tunnel udp");
  return std::make_unique<PacketConn>(std::move(state));
}

}  // namespace veyra::listener::tunnel
