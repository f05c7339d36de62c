// The fixture server on the engine's QUIC: a listening endpoint whose sessions the fixture
// serves (the first stream of each is its control stream, datagrams echo back).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <map>
#include <set>

#include "engine/common/quic/endpoint.h"
#include "engine/common/quic/test_tls.h"
#include "engine/transport/hysteria/core/test_fixture.h"
#include "engine/transport/hysteria/transport/quic_session.h"
#include "engine/transport/hysteria/udp/hop_conn.h"
#include "engine/transport/hysteria/udp/test_support.h"

namespace veyra::transport::hysteria::testing {

namespace asio = boost::asio;
using Task0 = constant::Task<void>;

// Serves one session: after the handshake a coroutine of its own handles datagrams, while this one
// accepts streams until the session fails. The two must run side by side, since either may wait
// for long.
inline Task0 ServeSession(std::shared_ptr<FixtureServer> srv, std::shared_ptr<quic::Session> ss) {
  if (!co_await ss->Handshake()) co_return;
  // Asked for once per session, so each gets a sender of its own if the function makes a new one.
  if (srv->sessionCongestion) ss->SetCongestionControl(srv->sessionCongestion());
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [](std::shared_ptr<FixtureServer> srv, std::shared_ptr<quic::Session> ss) -> Task0 {
        for (;;) {
          auto d = co_await ss->ReceiveDatagram();
          if (!d) co_return;
          const auto* p = reinterpret_cast<const std::byte*>(d->data());
          std::vector<Bytes> out;
          // The callback runs under srv->mu and cannot co_await, so it only collects the echo. The
          // sending follows below, with the lock released.
          srv->OnDatagram(Bytes(p, p + d->size()),
                          [&out](Bytes b) { out.push_back(std::move(b)); });
          std::shared_ptr<FixtureServer::Gate> g;
          {
            std::lock_guard lock(srv->mu);
            // Takes a reference under the lock, so a test may replace or clear the gate while this
            // datagram is held by the old one.
            g = srv->gate;
          }
          if (g) {
            g->arrived.Notify();
            // No deadline: until the release, this loop receives no further datagrams of the
            // session.
            co_await g->release.Wait({});
          }
          for (auto& b : out)
            (void)co_await ss->SendDatagram(
                quic::ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
        }
      }(srv, ss),
      asio::detached);
  // first is true for one accepted stream and false from then on, which marks the control stream.
  for (bool first = true;; first = false) {
    auto s = co_await ss->AcceptStream();
    if (!s) co_return;
    // Streams are spawned, not awaited, so a long one does not hold up the next accept.
    // ServeStream needs shared ownership, hence the conversion from the accepted pointer.
    asio::co_spawn(ex, srv->ServeStream(std::shared_ptr<constant::Stream>(std::move(*s)), first),
                   asio::detached);
  }
}

// Gives each session its own coroutine on the executor of this loop, and ends when Accept fails.
inline Task0 AcceptLoop(std::shared_ptr<FixtureServer> srv, std::shared_ptr<quic::Endpoint> ep) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await ep->Accept();
    if (!s) co_return;
    asio::co_spawn(ex, ServeSession(srv, *s), asio::detached);
  }
}

inline std::shared_ptr<quic::Endpoint> StartServer(std::shared_ptr<FixtureServer> srv,
                                                   constant::PacketConnPtr pc,
                                                   std::uint64_t maxIncomingStreams = 100) {
  quic::ConnectionConfig cfg;
  cfg.isClient = false;
  cfg.maxIncomingStreams = maxIncomingStreams;
  // A datagram limit has to be offered before the peer may send any.
  cfg.maxDatagramFrameSize = 65535;
  cfg.streamSendBuffer = cfg.maxStreamWindow;  // as the client sets it
  component::tls::ServerConfig sc;
  sc.credentials = {quic::testing::TestCert().cred};
  // Must match a protocol the client offers, or the TLS handshake finds none in common.
  sc.alpn = {"hysteria"};
  auto ep = quic::Listen(std::move(pc), cfg, component::quictls::ServerTls(std::move(sc)));
  // The session and stream coroutines are spawned on the executor they inherit from here, so the
  // strand keeps them from running at the same time even when the runtime has several threads.
  asio::co_spawn(asio::make_strand(runtime::DefaultExecutor()), AcceptLoop(srv, ep),
                 asio::detached);
  return ep;
}

// Several loopback sockets as one packet connection: what arrives on any of them is read, and
// answers leave by the socket the peer last wrote to (a server behind a port range).
class MultiPortConn final : public constant::PacketConn {
 public:
  // n must be at least 1, because the executor, the local address and the default route of WriteTo
  // use socket 0.
  explicit MultiPortConn(int n, const std::string& ip = "127.0.0.1")
      : sig_(runtime::DefaultExecutor()) {
    for (int i = 0; i < n; ++i) {
      socks_.push_back(udp::testing::SocketOn(ip));
      // Builds a comma-separated list such as "5001,5002,5003", the form in which Ports() gives
      // the range.
      ports_ += (i ? "," : "") + std::to_string(udp::testing::PortOf(*socks_.back()).port());
    }
    // The pumps start in a second loop, once socks_ is complete: a pump indexes the vector, which
    // push_back may reallocate.
    for (std::size_t i = 0; i < socks_.size(); ++i)
      asio::co_spawn(socks_[i]->GetExecutor(), Pump(i), asio::detached);
  }
  ~MultiPortConn() override { Close(); }
  const std::string& Ports() const { return ports_; }
  std::set<std::uint16_t> PortsUsed() {
    // Returns a copy taken under the lock. It holds the ports that have received at least one
    // datagram, not the full range.
    std::lock_guard lock(mu_);
    return used_;
  }
  // Client addresses seen.
  std::size_t Clients() {
    // One entry per source address, so a client that changes its own socket is counted again.
    std::lock_guard lock(mu_);
    return via_.size();
  }

  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return socks_[0]->GetExecutor(); }
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    auto w = co_await WaitReadFrom();
    if (!w) co_return Unexpected(w.error());
    // A datagram longer than buf is cut and its remainder lost, as with a UDP socket. The release
    // comes only after the copy.
    const std::size_t n = std::min(buf.size(), w->data.size());
    std::copy_n(w->data.begin(), n, buf.begin());
    w->release();
    co_return std::pair<std::size_t, constant::Addr>{n, w->from};
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!q_.empty()) {
          // The release callback holds this item, so the bytes handed out stay valid for as long
          // as the callback is kept.
          auto item = std::make_shared<std::pair<Bytes, constant::Addr>>(std::move(q_.front()));
          q_.pop_front();
          co_return constant::WaitReadResult{item->first, [item] {}, item->second};
        }
        // Checked after the queue, so what arrived before the close can still be read.
        if (closed_) co_return Unexpected(ErrNetClosing());
      }
      co_await sig_.Wait({});
    }
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> d,
                                    const constant::Addr& to) override {
    std::size_t i = 0;
    {
      std::lock_guard lock(mu_);
      // A peer that has not written yet has no entry and is answered from socket 0.
      if (auto it = via_.find(to->String()); it != via_.end()) i = it->second;
    }
    co_return co_await socks_[i]->WriteTo(d, to);
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    for (auto& s : socks_) s->Close();
    // Wakes a waiting reader, which then finds closed_ set. The lock is already released, as that
    // reader needs it.
    sig_.Notify();
  }
  constant::Addr LocalAddr() const override { return socks_[0]->LocalAddr(); }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  Task0 Pump(std::size_t i) {
    Bytes buf(65536);
    for (;;) {
      auto r = co_await socks_[i]->ReadFrom(buf);
      if (!r) co_return;
      std::lock_guard lock(mu_);
      // Overwrites the earlier entry: when a client hops from socket 0 to socket 2, answers leave
      // by socket 2 from then on.
      via_[r->second->String()] = i;
      used_.insert(udp::testing::PortOf(*socks_[i]).port());
      // Copies the bytes out, since buf is used again for the next datagram.
      q_.emplace_back(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first)),
                      r->second);
      sig_.Notify();
    }
  }
  // Not changed after the constructor, so it is read without mu_.
  std::vector<std::unique_ptr<net::UdpConn>> socks_;
  std::string ports_;
  std::mutex mu_;
  std::deque<std::pair<Bytes, constant::Addr>> q_;
  std::map<std::string, std::size_t> via_;
  std::set<std::uint16_t> used_;
  bool closed_ = false;
  net::Signal sig_;
  constant::Chain chain_;
};

// Dials like the default transport, but keeps the hopping connection within reach.
class HopTransport final : public transport::ClientTransport {
 public:
  HopTransport() : ClientTransport(nullptr) {}
  Task<Result<transport::ConnectionPtr>> QUICDial(std::string, std::string server,
                                                  std::string ports, transport::TLSConfig tls,
                                                  transport::QUICConfig quic, obfs::ObfuscatorPtr o,
                                                  std::chrono::nanoseconds interval,
                                                  std::shared_ptr<udp::PacketDialer> d) override {
    auto hop = co_await udp::ObfsUDPHopClientPacketConn::New(server, ports, interval, o, d);
    if (!hop) co_return Unexpected(hop.error());
    // Kept before the session is dialled, so the test can reach the hopping connection even if the
    // handshake fails.
    conn = std::move(*hop);
    // The result is dereferenced unchecked, so server must be a literal IP address and port, not a
    // name.
    auto addr = *netip::AddrPort::Parse(server);
    // DialSession takes sole ownership of what it is given, so it gets a forwarding wrapper while
    // conn stays with the test.
    co_return co_await transport::DialSession(std::make_unique<Shared>(conn), addr, tls, quic,
                                              d->Context());
  }
  // The endpoint's handle on a connection the test keeps too.
  struct Shared final : constant::PacketConn {
    explicit Shared(std::shared_ptr<constant::PacketConn> c) : c(std::move(c)) {}
    void AppendToChains(const constant::ProxyAdapter&) override {}
    const constant::Chain& Chains() const override { return chain; }
    std::string RemoteDestination() const override { return {}; }
    constant::Executor GetExecutor() override { return c->GetExecutor(); }
    Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> b) override {
      return c->ReadFrom(b);
    }
    Task<Result<constant::WaitReadResult>> WaitReadFrom() override { return c->WaitReadFrom(); }
    Task<Result<std::size_t>> WriteTo(std::span<const std::byte> d,
                                      const constant::Addr& to) override {
      return c->WriteTo(d, to);
    }
    // Closes the connection itself, not just this handle, so the test's pointer then refers to a
    // closed one.
    void Close() override { c->Close(); }
    constant::Addr LocalAddr() const override { return c->LocalAddr(); }
    void SetReadDeadline(constant::Deadline t) override { c->SetReadDeadline(t); }
    void SetWriteDeadline(constant::Deadline t) override { c->SetWriteDeadline(t); }
    std::shared_ptr<constant::PacketConn> c;
    constant::Chain chain;
  };
  std::shared_ptr<udp::ObfsUDPHopClientPacketConn> conn;
};

}  // namespace veyra::transport::hysteria::testing
