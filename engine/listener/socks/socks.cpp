/*
 * Serves SOCKS clients over TCP and UDP. The first byte of a stream picks the version 4 or 5
 * handler, which runs the handshake with its replies held back, flushes them together, and hands
 * the connection with its metadata to the tunnel. A UDP ASSOCIATE stays here instead: its control
 * connection is held open and counted in a process-wide table under local port and client IP. The
 * UDP read loop looks up that table for each datagram, drops those without an entry, and wraps the
 * rest as packets whose answers are framed and sent through the same socket.
 */
#include "engine/listener/socks/socks.h"

#include <atomic>
#include <map>
#include <mutex>

#include "engine/common/net/buffered_conn.h"
#include "engine/common/net/packet_batch.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/sockopt/sockopt.h"
#include "engine/log/log.h"
#include "engine/transport/socks4/socks4.h"
#include "engine/transport/socks5/socks5.h"

namespace veyra::listener::socks {

namespace socks4 = transport::socks4;
namespace socks5 = transport::socks5;

namespace {

// A key is present only while its count is above zero, so a lookup needs no more than a presence
// test. Keys hold the IP unmapped and without a zone.
struct Associations {
  std::mutex mu;
  std::map<std::pair<std::uint16_t, netip::Addr>, int> count;
};

Associations& Table() {
  static Associations t;
  return t;
}

std::optional<netip::AddrPort> Endpoint(const constant::Addr& a) {
  auto ap = constant::EndpointOf(a);
  if (!ap) return std::nullopt;
  return netip::AddrPort(ap->addr().Unmap().WithZone(""), ap->port());
}

in::Additions BuiltIn() { return {in::WithInName("DEFAULT-SOCKS"), in::WithSpecialRules("")}; }

}  // namespace

// Each call needs one ReleaseAssociation with the same port and IP. Two control connections of one
// client count 2, and closing one leaves 1, so the other's datagrams still pass.
void AddAssociation(std::uint16_t port, const netip::Addr& ip) {
  std::lock_guard lock(Table().mu);
  ++Table().count[{port, ip.Unmap().WithZone("")}];
}

// A key that is not in the table is ignored. Erasing at zero is what HasAssociation relies on.
void ReleaseAssociation(std::uint16_t port, const netip::Addr& ip) {
  std::lock_guard lock(Table().mu);
  auto it = Table().count.find({port, ip.Unmap().WithZone("")});
  if (it != Table().count.end() && --it->second <= 0) Table().count.erase(it);
}

bool HasAssociation(std::uint16_t port, const netip::Addr& ip) {
  std::lock_guard lock(Table().mu);
  return Table().count.contains({port, ip.Unmap().WithZone("")});
}

Task<void> HandleSocks(constant::StreamPtr conn, constant::Tunnel* tunnel, auth::AuthStorePtr store,
                       in::Additions additions) {
  auto bc = net::NewBufferedConn(std::move(conn));
  // Peek leaves the byte in the buffer for the handler to read, which is why bc goes on to it. A
  // failed peek gives -1, which matches neither version, and the connection is closed.
  auto head = co_await bc->Peek(1);
  int version = head ? std::to_integer<int>((*head)[0]) : -1;
  if (version == socks4::kVersion)
    co_await HandleSocks4(std::move(bc), tunnel, std::move(store), std::move(additions));
  else if (version == socks5::kVersion)
    co_await HandleSocks5(std::move(bc), tunnel, std::move(store), std::move(additions));
  else
    bc->Close();
}

Task<void> HandleSocks4(constant::StreamPtr c, constant::Tunnel* tunnel,
                        auth::AuthStorePtr store, in::Additions additions) {
  auto conn = net::NewBufferedConn(std::move(c));
  // From here on replies collect in the buffer until FlushWrites. The flush comes before the error
  // check so that a refusal written by the handshake still goes out ahead of the close.
  conn->HoldWrites();
  auto authenticator = store ? store->Authenticator() : nullptr;
  auto hs = co_await socks4::ServerHandshake(*conn, authenticator.get());
  auto flushed = co_await conn->FlushWrites();
  if (!hs.Err.IsNil() || !flushed) {
    conn->Close();
    co_return;
  }
  // Lifts the deadline that bounds the handshake; left in place it would cut an idle tunnel later.
  conn->SetReadDeadline({});
  auto target = socks5::ParseAddr(hs.Target);
  if (target.empty()) {
    conn->Close();
    co_return;
  }
  // The user goes in last, as an addition after the listener's would (no copy of the list).
  auto md = in::NewSocket(target.Bytes(), *conn, constant::Type::SOCKS4, additions);
  md->InUser = std::move(hs.User);
  tunnel->HandleTCPConn(std::move(conn), std::move(md));
}

Task<void> HandleSocks5(constant::StreamPtr c, constant::Tunnel* tunnel,
                        auth::AuthStorePtr store, in::Additions additions) {
  // The replies of a client that sent its whole request at once leave in one segment.
  auto conn = net::NewBufferedConn(std::move(c));
  conn->HoldWrites();
  auto authenticator = store ? store->Authenticator() : nullptr;
  auto hs = co_await socks5::ServerHandshake(*conn, authenticator.get());
  // A client may send its first datagram the moment it reads the reply: the association is
  // in the table before the held reply leaves, and released when it cannot be written.
  const bool associate = hs.Err.IsNil() && hs.Command == socks5::kCmdUDPAssociate;
  auto local = Endpoint(conn->LocalAddr());
  auto remote = Endpoint(conn->RemoteAddr());
  // Remembers whether this call added an entry, so that both exits below, a failed flush and the
  // end of the control connection, release exactly what was added.
  const bool added = associate && local && remote;
  if (added) AddAssociation(local->port(), remote->addr());
  auto flushed = co_await conn->FlushWrites();  // a refusal goes out before the close
  if (!hs.Err.IsNil() || !flushed) {
    if (added) ReleaseAssociation(local->port(), remote->addr());
    conn->Close();
    co_return;
  }
  conn->SetReadDeadline({});
  if (associate) {
    // The association lives as long as this control connection.
    std::byte sink[512];
    // Bytes sent on the control connection are discarded; the loop ends when a read fails, as it
    // does once the client closes.
    while (co_await conn->Read(sink)) {
    }
    if (added) ReleaseAssociation(local->port(), remote->addr());
    conn->Close();
    co_return;
  }
  // NewSocket takes *conn, so the metadata must be built before the connection is moved to the
  // tunnel.
  auto md = in::NewSocket(hs.Target.Bytes(), *conn, constant::Type::SOCKS5, additions);
  md->InUser = std::move(hs.User);
  tunnel->HandleTCPConn(std::move(conn), std::move(md));
}

Result<std::unique_ptr<Listener>> NewWithConfig(const auth::AuthServer& cfg,
                                                constant::Tunnel* tunnel, in::Additions additions) {
  return http::NewLocalListener(cfg, tunnel, std::move(additions), "DEFAULT-SOCKS", HandleSocks);
}

Result<std::unique_ptr<Listener>> New(const std::string& addr, constant::Tunnel* tunnel,
                                      in::Additions additions) {
  return NewWithConfig(http::GlobalAuthServer(addr), tunnel, std::move(additions));
}

// UDP

namespace {

// One received datagram; `payload` points into the receive buffer until Drop.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<net::UdpConn> pc, constant::Addr from, std::span<const std::byte> payload,
         std::function<void()> put)
      : pc_(std::move(pc)), rAddr_(std::move(from)), payload_(payload), put_(std::move(put)) {}
  ~Packet() override { Drop(); }

  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {
    // Emptying put_ before calling it makes the release happen once, though Drop runs again from
    // the destructor. The payload is cleared because its bytes belong to the buffer just given
    // back.
    if (auto p = std::exchange(put_, nullptr)) p();
    payload_ = {};
  }
  constant::Addr LocalAddr() const override { return rAddr_; }
  constant::Addr InAddr() const override { return pc_->LocalAddr(); }
  Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b,
                                      const constant::Addr& from) override {
    auto addr = socks5::ParseAddrToSocksAddr(from);
    auto pkt = socks5::EncodeUDPPacket(addr, b);
    if (!pkt) co_return Unexpected(pkt.error());
    co_return co_await pc_->WriteTo(*pkt, rAddr_);
  }
  // One sendmmsg for a run of replies.
  Task<Result<void>> WriteBackBatch(std::span<const constant::WriteBackDatagram> batch) override {
    std::vector<std::vector<std::byte>> pkts;
    std::vector<net::OutDatagram> out;
    pkts.reserve(batch.size());
    out.reserve(batch.size());
    // Replies before one that cannot be framed still go, as one WriteBack each would send them.
    Error failed;
    for (const auto& d : batch) {
      auto addr = socks5::ParseAddrToSocksAddr(*d.from);
      auto pkt = socks5::EncodeUDPPacket(addr, d.data);
      if (!pkt) {
        failed = pkt.error();
        break;
      }
      pkts.push_back(std::move(*pkt));
    }
    for (const auto& p : pkts) out.push_back({p, &rAddr_});
    auto sent = co_await net::WriteBatch(*pc_, out);
    // A send error outranks a framing error. With five replies of which the third cannot be
    // framed, two are sent, and 2 < 5 then returns the framing error.
    if (sent.datagrams < out.size()) co_return Unexpected(sent.error);
    if (pkts.size() < batch.size()) co_return Unexpected(failed);
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<net::UdpConn> pc_;
  constant::Addr rAddr_;
  std::span<const std::byte> payload_;
  std::function<void()> put_;
};

void HandleSocksUDP(const std::shared_ptr<net::UdpConn>& pc, constant::Tunnel* tunnel,
                    constant::WaitReadResult r, const in::Additions& additions) {
  // Gives the receive buffer back on each path that drops the datagram; on success the callback
  // moves into the Packet instead.
  auto release = [&] {
    if (r.release) std::exchange(r.release, nullptr)();
  };
  auto local = Endpoint(pc->LocalAddr());
  auto from = Endpoint(r.from);
  // The table holds the TCP control connection's local port, so this socket must be bound to the
  // same port number as the stream listener. The client's UDP source port is not compared.
  if (!local || !from || !HasAssociation(local->port(), from->addr())) return release();
  auto dec = socks5::DecodeUDPPacket(r.data);
  if (!dec) return release();
  auto md =
      in::NewPacket(dec->Addr.Bytes(), r.from, pc->LocalAddr(), constant::Type::SOCKS5, additions);
  tunnel->HandleUDPPacket(
      std::make_unique<Packet>(pc, r.from, dec->Payload, std::exchange(r.release, nullptr)),
      std::move(md));
}

}  // namespace

// Shared by the listener object and its read loop, so the state outlives a listener destroyed
// while the loop is still waiting.
struct UDPListener::State {
  std::shared_ptr<net::UdpConn> pc;
  std::string addr;
  std::atomic<bool> closed = false;
};

UDPListener::UDPListener(std::shared_ptr<State> s) : s_(std::move(s)) {}
UDPListener::~UDPListener() { (void)Close(); }
std::string UDPListener::Address() const { return s_->pc->LocalAddr()->String(); }
const std::string& UDPListener::RawAddress() const { return s_->addr; }
Result<void> UDPListener::Close() {
  // The flag is set before the socket is closed: the read that fails as a result finds it set and
  // ends the loop. A second Close, such as the destructor's, does nothing.
  if (s_->closed.exchange(true)) return {};
  in::CloseReleasing(*s_->pc);
  return {};
}

namespace {

Task<void> ReadLoop(std::shared_ptr<UDPListener::State> s, constant::Tunnel* tunnel,
                    in::Additions additions) {
  for (;;) {
    auto r = co_await s->pc->WaitReadFrom();
    if (!r) {
      if (s->closed) co_return;
      continue;
    }
    HandleSocksUDP(s->pc, tunnel, std::move(*r), additions);
  }
}

}  // namespace

Result<std::unique_ptr<UDPListener>> NewUDP(const std::string& addr, constant::Tunnel* tunnel,
                                            in::Additions additions) {
  if (additions.empty()) additions = BuiltIn();
  // The socket and its read loop live on one connection context: a datagram's readiness is
  // handled on the thread that polled it, with no second thread woken per event.
  auto pc = in::ListenPacketOn("udp", addr, runtime::ConnectionExecutor());
  if (!pc) return Unexpected(pc.error());
  auto state = std::make_shared<UDPListener::State>();
  state->pc = std::shared_ptr<net::UdpConn>(std::move(*pc));
  state->addr = addr;
  if (auto r = component::sockopt::UDPReuseaddr(*state->pc); !r)
    log::Warnln("Failed to Reuse UDP Address: %s", r.error());
  // One read loop: a client's burst comes in with one system call.
  state->pc->ReadInBursts();
  runtime::Spawn(state->pc->GetExecutor(), ReadLoop(state, tunnel, std::move(additions)),
                 "socks udp");
  return std::make_unique<UDPListener>(std::move(state));
}

}  // namespace veyra::listener::socks
