// The "tuic" outbound: TCP and UDP to a TUIC server over pooled QUIC connections; version 4 with
// a "token", version 5 (UUID and password) otherwise; UDP by the protocol itself or, with
// "udp-over-stream", inside one TUIC stream by UDP over TCP.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/tuic/pool/pool.h"
#include "engine/transport/tuic/session/session.h"

namespace veyra::adapter::outbound {

struct TuicOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int HeartbeatInterval = 0;
  std::optional<std::vector<std::string>> ALPN;  // absent: "h3"
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string CustomCA;
  std::string CustomCAString;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
};
VEYRA_RECORD(TuicOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(Token, R"(proxy:"token,omitempty")"),
             VEYRA_FIELD(UUID, R"(proxy:"uuid,omitempty")"),
             VEYRA_FIELD(Password, R"(proxy:"password,omitempty")"),
             VEYRA_FIELD(Ip, R"(proxy:"ip,omitempty")"),
             VEYRA_FIELD(HeartbeatInterval, R"(proxy:"heartbeat-interval,omitempty")"),
             VEYRA_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
             VEYRA_FIELD(ReduceRtt, R"(proxy:"reduce-rtt,omitempty")"),
             VEYRA_FIELD(RequestTimeout, R"(proxy:"request-timeout,omitempty")"),
             VEYRA_FIELD(UdpRelayMode, R"(proxy:"udp-relay-mode,omitempty")"),
             VEYRA_FIELD(CongestionController, R"(proxy:"congestion-controller,omitempty")"),
             VEYRA_FIELD(DisableSni, R"(proxy:"disable-sni,omitempty")"),
             VEYRA_FIELD(MaxUdpRelayPacketSize, R"(proxy:"max-udp-relay-packet-size,omitempty")"),
             VEYRA_FIELD(FastOpen, R"(proxy:"fast-open,omitempty")"),
             VEYRA_FIELD(MaxOpenStreams, R"(proxy:"max-open-streams,omitempty")"),
             VEYRA_FIELD(CWND, R"(proxy:"cwnd,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
             VEYRA_FIELD(CustomCA, R"(proxy:"ca,omitempty")"),
             VEYRA_FIELD(CustomCAString, R"(proxy:"ca-str,omitempty")"),
             VEYRA_FIELD(ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty")"),
             VEYRA_FIELD(ReceiveWindow, R"(proxy:"recv-window,omitempty")"),
             VEYRA_FIELD(DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")"),
             VEYRA_FIELD(MaxDatagramFrameSize, R"(proxy:"max-datagram-frame-size,omitempty")"),
             VEYRA_FIELD(SNI, R"(proxy:"sni,omitempty")"),
             VEYRA_FIELD(UDPOverStream, R"(proxy:"udp-over-stream,omitempty")"),
             VEYRA_FIELD(UDPOverStreamVersion, R"(proxy:"udp-over-stream-version,omitempty")"))

// What the options come to once the defaults and the size rules are applied.
struct TuicSettings {
  int Version = 5;
  std::string Addr;        // where the socket goes: "ip" (or "server") and the port
  std::string ServerName;  // the TLS server name; empty with "disable-sni"
  bool VerifyChain = true;  // off with "skip-cert-verify" or "disable-sni"; a pin still holds
  std::vector<std::string> ALPN;
  std::int64_t MaxUdpRelayPacketSize = 0;
  std::int64_t MaxDatagramFrameSize = 0;
  std::int64_t ClientStreams = 0;    // per client, before the pool opens another
  std::int64_t IncomingStreams = 0;  // the QUIC limits of both directions' streams
  std::chrono::milliseconds KeepAlive{10000};
  std::chrono::milliseconds RequestTimeout{8000};  // version 4; zero or less: none
  std::uint64_t StreamWindow = 0, StreamWindowMax = 0, ConnWindow = 0, ConnWindowMax = 0;
  transport::tuic::common::UdpRelayMode RelayMode = transport::tuic::common::UdpRelayMode::kNative;
  int UDPOverStreamVersion = 1;
  std::int64_t CWND = 32;
  std::array<std::byte, 32> Token{};
  std::array<std::byte, 16> UUID{};
};

// The settings, or the UDP-over-stream version error.
Result<TuicSettings> TuicSettingsOf(const TuicOption& option);

class Tuic final : public Base, public std::enable_shared_from_this<Tuic> {
 public:
  Tuic(BaseParams p, TuicOption option, TuicSettings settings,
       std::shared_ptr<const transport::tuic::ClientQuicConfig> quic,
       std::shared_ptr<transport::tuic::PoolClient> pool);

  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const MetadataPtr& m) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                     constant::Dialer& d,
                                                     const MetadataPtr& m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  constant::ProxyInfo GetProxyInfo() const override;

  const TuicSettings& Settings() const { return settings_; }
  const transport::tuic::ClientQuicConfig& Quic() const { return *quic_; }

 private:
  // The pool's endpoint opener for a dialer, and that dialer's key.
  transport::tuic::DialFunc DialFor(const context::Context& ctx, std::shared_ptr<constant::Dialer> d,
                                    bool plain);
  Task<Result<constant::StreamPtr>> Stream(const context::Context& ctx,
                                           std::shared_ptr<constant::Dialer> d,
                                           transport::tuic::DialerKey key, bool plain,
                                           constant::Metadata m);
  Task<Result<PacketConnPtr>> Packet(const context::Context& ctx, std::shared_ptr<constant::Dialer> d,
                                     transport::tuic::DialerKey key, bool plain, MetadataPtr m);

  TuicOption option_;
  TuicSettings settings_;
  std::shared_ptr<const transport::tuic::ClientQuicConfig> quic_;
  std::shared_ptr<transport::tuic::PoolClient> pool_;
};

// Fails with the TLS store's error or the UDP-over-stream version error.
Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace veyra::adapter::outbound
