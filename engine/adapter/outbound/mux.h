// The multiplex wrapper: any outbound whose proxies share a few long-lived connections to its
// server, each carrying many streams (smux, yamux or h2mux, optionally padded, optionally with
// TCP brutal). The wrapped outbound answers everything the wrapper does not define.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/outbound/base.h"
#include "engine/common/structure/structure.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/transport/multiplex/client.h"

namespace veyra::adapter::outbound {

// Settings for TCP brutal, handed to the multiplex client by NewSingMux.
struct BrutalOption {
  bool Enabled = false;
  // Rates are text, read by StringToBps: "50" and "50 Mbps" both mean 6250000 bytes per second,
  // and text it can't read gives 0.
  std::string Up{};
  std::string Down{};
};
VEYRA_RECORD(BrutalOption, VEYRA_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
             VEYRA_FIELD(Up, R"(proxy:"up,omitempty")"),
             VEYRA_FIELD(Down, R"(proxy:"down,omitempty")"))

struct SingMuxOption {
  // NewSingMux does not look at this, so its caller has to decide whether to wrap at all.
  bool Enabled = false;
  std::string Protocol{};
  // The three limits reach the multiplex client unchanged, zero included; nothing in NewSingMux
  // checks how they combine.
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  // Goes to the dialer for the underlying connections, not to the multiplex client.
  bool Statistic = false;
  // Sends UDP straight to the wrapped outbound, and the answers about UDP support then come from
  // there too.
  bool OnlyTcp = false;
  BrutalOption BrutalOpts{};
};
VEYRA_RECORD(SingMuxOption, VEYRA_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
             VEYRA_FIELD(Protocol, R"(proxy:"protocol,omitempty")"),
             VEYRA_FIELD(MaxConnections, R"(proxy:"max-connections,omitempty")"),
             VEYRA_FIELD(MinStreams, R"(proxy:"min-streams,omitempty")"),
             VEYRA_FIELD(MaxStreams, R"(proxy:"max-streams,omitempty")"),
             VEYRA_FIELD(Padding, R"(proxy:"padding,omitempty")"),
             VEYRA_FIELD(Statistic, R"(proxy:"statistic,omitempty")"),
             VEYRA_FIELD(OnlyTcp, R"(proxy:"only-tcp,omitempty")"),
             VEYRA_FIELD(BrutalOpts, R"(proxy:"brutal-opts,omitempty")"))

class SingMux final : public constant::ProxyAdapter, public std::enable_shared_from_this<SingMux> {
 public:
  // wrapped, dialer and client must not be null, as the methods use them unchecked; base may be
  // null. The dialer has to be the one the client's Dial callback uses, or the options of a dial
  // would not reach the connections.
  SingMux(std::shared_ptr<constant::ProxyAdapter> wrapped, const Base* base,
          std::shared_ptr<component::proxydialer::SocksAddrDialer> dialer,
          std::shared_ptr<transport::multiplex::Client> client, bool onlyTcp);
  // closeSingMux: the client's connections close with the wrapper.
  ~SingMux() override;

  // Calls shared_from_this, so the wrapper must be owned by a shared_ptr, as NewSingMux makes it.
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  // May fill in m's DstIP when only a host name is given, because the packet stream is opened
  // towards an address.
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  bool SupportUDP() const override;
  bool SupportUOT() const override;
  constant::ProxyInfo GetProxyInfo() const override;

  // The wrapped outbound's own.
  std::string Addr() const override { return wrapped_->Addr(); }
  // This and the other forwarded dial methods bypass the client: they open no stream and leave
  // dialer_ as it is.
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const MetadataPtr& m) override {
    return wrapped_->DialContextWithDialer(ctx, d, m);
  }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return wrapped_->IsL3Protocol(m);
  }
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                     constant::Dialer& d,
                                                     const MetadataPtr& m) override {
    return wrapped_->ListenPacketWithDialer(ctx, d, m);
  }
  Result<std::string> MarshalJSON() const override { return wrapped_->MarshalJSON(); }
  const std::string& Name() const override { return wrapped_->Name(); }
  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override {
    return wrapped_->StreamConnContext(ctx, std::move(c), m);
  }
  constant::NetWork SupportWithDialer() const override { return wrapped_->SupportWithDialer(); }
  constant::AdapterType Type() const override { return wrapped_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override {
    return wrapped_->Unwrap(m, touch);
  }

 private:
  // Replaces the dialer behind the connections opened from now on, for whichever stream causes
  // them. A stream that joins an open connection gets nothing from its options.
  void SetInnerDialer(const DialOptions& opts);

  // Owned here, while base_ is only borrowed and has to stay valid as long as the wrapper.
  std::shared_ptr<constant::ProxyAdapter> wrapped_;
  const Base* base_;  // the wrapped outbound's dial-option builder, when it has one
  // Reset by the destructor, which closes the connections even if someone else still holds the
  // client.
  std::shared_ptr<transport::multiplex::Client> client_;
  std::shared_ptr<component::proxydialer::SocksAddrDialer> dialer_;
  bool onlyTcp_;
};

// "unknown protocol: %s" when the protocol is none of the three.
Result<std::shared_ptr<constant::ProxyAdapter>> NewSingMux(
    const SingMuxOption& option, std::shared_ptr<constant::ProxyAdapter> wrapped, const Base* base);

}  // namespace veyra::adapter::outbound
