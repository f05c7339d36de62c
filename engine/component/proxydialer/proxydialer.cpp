/*
 * Opens connections through a ProxyAdapter, which in turn reaches its own server through an
 * underlying dialer. proxyDialer does the work: it turns the address into Metadata, calls the
 * proxy and, if asked, wraps the result in a statistics tracker. The SocksAddr dialers build a
 * proxyDialer for each call, one around a fixed proxy and one around a proxy looked up by name, so
 * a changed dialer or proxy list takes effect on the next call. SlowDownSocksAddrDialer passes
 * calls to an inner dialer through slowdown::Do.
 */
#include "engine/component/proxydialer/proxydialer.h"

#include <atomic>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/packet_conn.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/tunnel/statistic/tracker.h"
#include "engine/tunnel/tracked_conn.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::component::proxydialer {

using constant::ConnPtr;
using constant::Metadata;
using constant::PacketConnPtr;
using constant::Task;
namespace statistic = tunnel::statistic;

namespace {

// A packet connection used as a stream to one peer, keeping the packet side's chain.
class BoundConn final : public constant::Conn {
 public:
  BoundConn(PacketConnPtr pc, constant::Addr remote) : s_(std::move(pc), std::move(remote)) {}
  // Stream
  constant::Executor GetExecutor() override { return s_.GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override { return s_.Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    return s_.Write(data);
  }
  void Close() override { s_.Close(); }
  constant::Addr LocalAddr() const override { return s_.LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_.RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_.SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_.SetWriteDeadline(t); }
  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override { s_.Packet().AppendToChains(a); }
  // The cast is there to reach Packet() from a const method.
  const constant::Chain& Chains() const override {
    return const_cast<net::BindPacketConn&>(s_).Packet().Chains();
  }
  std::string RemoteDestination() const override {
    return const_cast<net::BindPacketConn&>(s_).Packet().RemoteDestination();
  }

 private:
  net::BindPacketConn s_;
};

// The stored option record of a dialer, for the proxy to dial its server with.
constant::DialOptions OptionsOf(const dialer::Dialer& d) {
  constant::DialOptions opts;
  opts.push_back(dialer::WithOption(d.Opt));
  return opts;
}

// dialer_ must not be null, since both dial paths dereference it when it is not a dialer::Dialer;
// New ensures this with OrDefault.
class proxyDialer final : public constant::Dialer {
 public:
  proxyDialer(std::shared_ptr<constant::ProxyAdapter> proxy,
              std::shared_ptr<constant::Dialer> dialer, bool statistic)
      : proxy_(std::move(proxy)), dialer_(std::move(dialer)), statistic_(statistic) {}

  // A coroutine that holds its arguments by reference: ctx, network and address must stay alive
  // until the task has finished.
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                    const std::string& address) override {
    auto m = std::make_shared<Metadata>();
    m->Type = constant::Type::INNER;
    if (auto r = m->SetRemoteAddress(address); !r) co_return Unexpected(r.error());
    // Matches by substring, so "udp4" and "udp6" take this branch as well.
    if (network.find("udp") != std::string::npos) {
      // A host name leaves DstIP unset. The stream is bound to one peer address, so the name is
      // resolved here, whereas the TCP branch hands the name to the proxy.
      if (!m->DstIP.IsValid()) {
        auto ip =
            co_await resolver::ResolveIPWithResolver(ctx, m->Host, resolver::DefaultResolver());
        // The resolver's own error is replaced by this fixed text.
        if (!ip) co_return Unexpected(Error::New("can't resolve ip"));
        m->DstIP = *ip;
      }
      // ListenPacketFor adds the tracker if wanted, so this branch must not count the traffic a
      // second time.
      auto pc = co_await ListenPacketFor(ctx, m);
      if (!pc) co_return Unexpected(pc.error());
      // The address is dereferenced unchecked below; it relies on DstIP having been filled in
      // above.
      auto dst = m->UDPAddr();
      co_return std::make_unique<BoundConn>(std::move(*pc), constant::MakeUDPAddr(*dst));
    }
    // A placeholder, since Result needs a value or an error; both branches overwrite it.
    Result<ConnPtr> c = Unexpected(Error());
    // A stock dialer is passed as its option record, so the proxy dials its server with those
    // options. Any other Dialer has no such record and is handed over as an object.
    if (auto* d = dynamic_cast<dialer::Dialer*>(dialer_.get()))
      c = co_await proxy_->DialContext(ctx, m, OptionsOf(*d));
    else
      c = co_await proxy_->DialContextWithDialer(ctx, *dialer_, m);
    // Failures and untracked connections go back unchanged; m is shared with the tracker in the
    // remaining case.
    if (!c || !statistic_) co_return c;
    auto t = statistic::NewTCPTracker(std::move(*c), statistic::DefaultManager(), m, nullptr, 0, 0,
                                      false);
    co_return std::make_unique<tunnel::TrackedConn>(std::move(t));
  }

  // The network and local address are ignored; the peer alone goes into the metadata.
  Task<Result<PacketConnPtr>> ListenPacket(const context::Context& ctx, const std::string&,
                                           const std::string&,
                                           const netip::AddrPort& rAddrPort) override {
    auto m = std::make_shared<Metadata>();
    m->Type = constant::Type::INNER;
    m->DstIP = rAddrPort.addr();
    m->DstPort = rAddrPort.port();
    co_return co_await ListenPacketFor(ctx, m);
  }

 private:
  Task<Result<PacketConnPtr>> ListenPacketFor(const context::Context& ctx,
                                              const constant::MetadataPtr& m) {
    // Set here for both callers, before the proxy sees the metadata.
    m->NetWork = constant::NetWork::UDP;
    Result<PacketConnPtr> pc = Unexpected(Error());
    // The same choice between options and dialer object as in DialContext.
    if (auto* d = dynamic_cast<dialer::Dialer*>(dialer_.get()))
      pc = co_await proxy_->ListenPacketContext(ctx, m, OptionsOf(*d));
    else
      pc = co_await proxy_->ListenPacketWithDialer(ctx, *dialer_, m);
    if (!pc || !statistic_) co_return pc;
    auto t = statistic::NewUDPTracker(std::move(*pc), statistic::DefaultManager(), m, nullptr, 0, 0,
                                      false);
    co_return std::make_unique<tunnel::TrackedPacketConn>(std::move(t));
  }

  std::shared_ptr<constant::ProxyAdapter> proxy_;
  std::shared_ptr<constant::Dialer> dialer_;
  bool statistic_;
};

// Replaces null by a newly made default dialer, so code behind it can dereference the pointer.
std::shared_ptr<constant::Dialer> OrDefault(std::shared_ptr<constant::Dialer> d) {
  if (d) return d;
  return std::make_shared<dialer::Dialer>(dialer::NewDialer());
}

// The proxy is fixed, while the dialer can be swapped from another thread at any time.
class socksAddrDialer final : public SocksAddrDialer {
 public:
  socksAddrDialer(std::shared_ptr<constant::ProxyAdapter> proxy,
                  std::shared_ptr<constant::Dialer> dialer, bool statistic)
      : proxy_(std::move(proxy)), dialer_(std::move(dialer)), statistic_(statistic) {}

  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                    const SocksAddr& dst) override {
    // Loads the dialer once per call. A call in progress keeps the one it started with, and a null
    // given to SetDialer becomes the default inside New.
    auto d = New(proxy_, dialer_.load(), statistic_);
    // d and the temporary address string live in this coroutine's frame until the await ends,
    // which the inner coroutine's references need.
    co_return co_await d->DialContext(ctx, network, dst.String());
  }
  Task<Result<PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                           const SocksAddr& dst) override {
    auto d = New(proxy_, dialer_.load(), statistic_);
    // Only IP and Port are used here; a Host in dst is not resolved.
    co_return co_await d->ListenPacket(ctx, "udp", "", netip::AddrPort(dst.IP, dst.Port));
  }
  void SetDialer(std::shared_ptr<constant::Dialer> dialer) override {
    dialer_.store(std::move(dialer));
  }

 private:
  std::shared_ptr<constant::ProxyAdapter> proxy_;
  std::atomic<std::shared_ptr<constant::Dialer>> dialer_;
  bool statistic_;
};

// Stores the proxy's name, not the proxy, so it can be created before a proxy of that name exists.
// An unknown name then fails at the dial.
class byNameSocksAddrDialer final : public SocksAddrDialer {
 public:
  byNameSocksAddrDialer(std::shared_ptr<constant::Dialer> dialer, std::string proxyName)
      : dialer_(std::move(dialer)), proxyName_(std::move(proxyName)) {}

  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                    const SocksAddr& dst) override {
    auto d = Current();
    if (!d) co_return Unexpected(d.error());
    co_return co_await (*d)->DialContext(ctx, network, dst.String());
  }
  Task<Result<PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                           const SocksAddr& dst) override {
    auto d = Current();
    if (!d) co_return Unexpected(d.error());
    co_return co_await (*d)->ListenPacket(ctx, "udp", "", netip::AddrPort(dst.IP, dst.Port));
  }
  void SetDialer(std::shared_ptr<constant::Dialer> dialer) override {
    dialer_.store(std::move(dialer));
  }

 private:
  // The load may give null after SetDialer, hence OrDefault again. An empty name skips the proxy
  // and returns the plain dialer, without a tracker.
  Result<std::shared_ptr<constant::Dialer>> Current() {
    auto d = OrDefault(dialer_.load());
    if (proxyName_.empty()) return d;
    return NewByName(proxyName_, std::move(d));
  }

  std::atomic<std::shared_ptr<constant::Dialer>> dialer_;
  std::string proxyName_;
};

}  // namespace

// Host wins over IP when both are set, so a name reaches the proxy as a name.
std::string SocksAddr::String() const {
  if (!Host.empty()) return netip::JoinHostPort(Host, Port);
  return netip::JoinHostPort(IP.String(), Port);
}

std::shared_ptr<constant::Dialer> New(std::shared_ptr<constant::ProxyAdapter> proxy,
                                      std::shared_ptr<constant::Dialer> dialer, bool statistic) {
  return std::make_shared<proxyDialer>(std::move(proxy), OrDefault(std::move(dialer)), statistic);
}

// Dialers found by name are built with statistics on. The dialer may be null, as New fills in the
// default.
Result<std::shared_ptr<constant::Dialer>> NewByName(const std::string& proxyName,
                                                    std::shared_ptr<constant::Dialer> dialer) {
  // The local keeps the proxy table alive while the iterator points into it.
  auto proxies = tunnel::Proxies();
  auto it = proxies->find(proxyName);
  // A null entry counts as not found, because a proxyDialer would dereference it.
  if (it == proxies->end() || !it->second)
    return Unexpected(Errorf("proxyName[%s] not found", proxyName));
  return New(it->second, std::move(dialer), true);
}

std::shared_ptr<SocksAddrDialer> NewSocksAddrDialer(std::shared_ptr<constant::ProxyAdapter> proxy,
                                                    std::shared_ptr<constant::Dialer> dialer,
                                                    bool statistic) {
  return std::make_shared<socksAddrDialer>(std::move(proxy), OrDefault(std::move(dialer)),
                                           statistic);
}

// The name is not checked here, so the call succeeds even when no proxy matches.
std::shared_ptr<SocksAddrDialer> NewByNameSocksAddrDialer(std::shared_ptr<constant::Dialer> dialer,
                                                          std::string proxyName) {
  return std::make_shared<byNameSocksAddrDialer>(OrDefault(std::move(dialer)),
                                                 std::move(proxyName));
}

Task<Result<ConnPtr>> SlowDownSocksAddrDialer::DialContext(const context::Context& ctx,
                                                           const std::string& network,
                                                           const SocksAddr& dst) {
  // The dial is passed as a callable, so it starts when slowdown::Do invokes it. The lambda
  // captures by reference, which holds because this coroutine stays suspended until Do finishes.
  co_return co_await slowdown::Do(*Slowdown, ctx,
                                  [&] { return inner_->DialContext(ctx, network, dst); });
}

Task<Result<PacketConnPtr>> SlowDownSocksAddrDialer::ListenPacket(const context::Context& ctx,
                                                                  const SocksAddr& dst) {
  // Uses the same Slowdown object as DialContext, so stream and packet attempts share its state.
  co_return co_await slowdown::Do(*Slowdown, ctx, [&] { return inner_->ListenPacket(ctx, dst); });
}

}  // namespace veyra::component::proxydialer
