// Test outbounds for the UDP road and the dialers: a DIRECT-like proxy over real loopback
// sockets whose packet connections count the reply buffers they hand out and get back.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/common/net/packet_batch.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/wrapper.h"
#include "engine/component/dialer/dialer.h"
#include "engine/constant/adapters.h"

namespace veyra::tunnel::testing {

using constant::ConnPtr;
using constant::PacketConnPtr;
using constant::Task;

// Reply buffers handed out by WaitReadFrom and not yet released, over all test connections.
inline std::atomic<int> outstandingReplies{0};

// A packet connection with its own chain that counts the release of every reply buffer.
class ChainPacketConn final : public net::PassWritesPacketConn {
 public:
  // The chain starts with the proxy's own name. Later hops are appended behind it, so the front
  // entry, which the trackers use to tell direct from proxy traffic, stays the same.
  ChainPacketConn(PacketConnPtr pc, std::string name) : PassWritesPacketConn(std::move(pc)) {
    chain_.push_back(std::move(name));
  }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    auto r = co_await up_->WaitReadFrom();
    // A reply without a release function has nothing to give back; counting it would keep
    // outstandingReplies from ever returning to zero.
    if (r && r->release) {
      ++outstandingReplies;
      // The original function is moved into the lambda before the new one is assigned; a reference
      // to r->release would make the lambda call itself. The count drops only after inner() has
      // run, so zero means that the buffers counted so far were really given back. Each release
      // must be called exactly once, or the count drifts.
      r->release = [inner = std::move(r->release)] {
        inner();
        --outstandingReplies;
      };
    }
    co_return r;
  }

 private:
  constant::Chain chain_;
};

// A stream with its own chain.
class ChainConn final : public net::WrapperOf<constant::Conn> {
 public:
  // Follows the same rule as ChainPacketConn: own name first, later hops behind.
  ChainConn(std::unique_ptr<constant::Conn> c, std::string name) : WrapperOf(std::move(c)) {
    chain_.push_back(std::move(name));
  }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }

 private:
  constant::Chain chain_;
};

using ListenFn = std::function<Task<Result<PacketConnPtr>>(const constant::Metadata&)>;

// By default streams and packet connections go straight to the record's address.
class FakeProxy final : public constant::Proxy {
 public:
  FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::Direct)
      : name_(std::move(name)), type_(type) {}
  // Changes only what SupportUDP reports; the listen methods do not check it.
  bool udp = true;
  ListenFn listen;  // replaces the default packet connection
  // Raised on entry, so failed attempts count as well. `withDialer` covers both streams and packet
  // connections made through a given dialer, and those calls leave `dials` and `listens` alone.
  std::atomic<int> listens{0}, dials{0}, withDialer{0};
  // A copy of each record in call order, so later changes to the caller's record do not show. The
  // vector has no lock: read it when no call is running.
  std::vector<constant::Metadata> seen;
  // The number of options in the latest DialContext or ListenPacketContext call; the calls that
  // take a dialer leave it as it was.
  std::size_t lastOpts = 0;

  std::string Addr() const override { return ""; }
  // The target is built from DstIP and DstPort, so the record must already hold an address; a host
  // name in it is not looked up here. `m` must not be null, as it is copied into `seen` at once.
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const constant::MetadataPtr& m,
                                    const constant::DialOptions& opts) override {
    ++dials;
    seen.push_back(*m);
    lastOpts = opts.size();
    auto c = co_await component::dialer::DialContext(
        ctx, "tcp", netip::JoinHostPort(m->DstIP.String(), m->DstPort), opts);
    if (!c) co_return Unexpected(c.error());
    co_return std::make_unique<ChainConn>(std::move(*c), name_);
  }
  // The connection comes from `d` instead of the default dialer, and `withDialer` shows a test
  // that this path was taken.
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const constant::MetadataPtr& m) override {
    ++withDialer;
    seen.push_back(*m);
    auto c = co_await d.DialContext(ctx, "tcp", netip::JoinHostPort(m->DstIP.String(), m->DstPort));
    if (!c) co_return Unexpected(c.error());
    co_return std::make_unique<ChainConn>(std::move(*c), name_);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                  const constant::MetadataPtr& m,
                                                  const constant::DialOptions& opts) override {
    ++listens;
    seen.push_back(*m);
    lastOpts = opts.size();
    // Checked after the bookkeeping, so a replaced listen still appears in `listens` and `seen`.
    // Its connection is returned as it is, without ChainPacketConn, so its replies enter
    // outstandingReplies only if the function wraps it itself.
    if (listen) co_return co_await listen(*m);
    auto pc = co_await component::dialer::ListenPacket(ctx, "udp", "",
                                                       netip::AddrPort(m->DstIP, m->DstPort), opts);
    if (!pc) co_return Unexpected(pc.error());
    co_return std::make_unique<ChainPacketConn>(std::move(*pc), name_);
  }
  // Does not consult `listen`; the packet connection always comes from `d`.
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                     constant::Dialer& d,
                                                     const constant::MetadataPtr& m) override {
    ++withDialer;
    seen.push_back(*m);
    auto pc = co_await d.ListenPacket(ctx, "udp", "", netip::AddrPort(m->DstIP, m->DstPort));
    if (!pc) co_return Unexpected(pc.error());
    co_return std::make_unique<ChainPacketConn>(std::move(*pc), name_);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  const std::string& Name() const override { return name_; }
  constant::ProxyInfo GetProxyInfo() const override { return {}; }
  // This and the other "unused" methods return an error, so a test that strays into one sees a
  // failed call.
  Task<Result<ConnPtr>> StreamConnContext(const context::Context&, ConnPtr,
                                          const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  constant::AdapterType Type() const override { return type_; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override {
    return nullptr;
  }
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  // The health answers are fixed: alive, no history and a delay of 0 for any URL, so they do not
  // depend on an earlier URLTest.
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> GetDelayHistory() const override { return {}; }
  Task<Result<ConnPtr>> Dial(const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  Task<Result<PacketConnPtr>> DialUDP(const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  Task<Result<std::uint16_t>> URLTest(const context::Context&, const std::string&,
                                      const constant::ExpectedStatus&) override {
    co_return Unexpected(Error::New("unused"));
  }

 private:
  std::string name_;
  constant::AdapterType type_;
};

}  // namespace veyra::tunnel::testing
