// TCP and UDP through a Hysteria (version 1) server over QUIC: one client per outbound that
// connects on the first dial; every dial hands it a dialer form of its own for the socket and
// the server's address.
#pragma once

#include <memory>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/hysteria/core/client.h"

namespace veyra::adapter::outbound {

struct HysteriaOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int UpSpeed = 0;
  std::string Down;
  int DownSpeed = 0;
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::vector<std::string> ALPN;
  std::string CustomCA;
  std::string CustomCAString;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;

  // Upload and download bytes per second from "up" and "down".
  Result<std::pair<std::uint64_t, std::uint64_t>> Speed() const;
};
VEYRA_RECORD(
    HysteriaOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
    VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port,omitempty")"),
    VEYRA_FIELD(Ports, R"(proxy:"ports,omitempty")"),
    VEYRA_FIELD(Protocol, R"(proxy:"protocol,omitempty")"),
    VEYRA_FIELD(ObfsProtocol, R"(proxy:"obfs-protocol,omitempty")"),
    VEYRA_FIELD(Up, R"(proxy:"up")"), VEYRA_FIELD(UpSpeed, R"(proxy:"up-speed,omitempty")"),
    VEYRA_FIELD(Down, R"(proxy:"down")"), VEYRA_FIELD(DownSpeed, R"(proxy:"down-speed,omitempty")"),
    VEYRA_FIELD(Auth, R"(proxy:"auth,omitempty")"),
    VEYRA_FIELD(AuthString, R"(proxy:"auth-str,omitempty")"),
    VEYRA_FIELD(Obfs, R"(proxy:"obfs,omitempty")"), VEYRA_FIELD(SNI, R"(proxy:"sni,omitempty")"),
    VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
    VEYRA_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
    VEYRA_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
    VEYRA_FIELD(CustomCA, R"(proxy:"ca,omitempty")"),
    VEYRA_FIELD(CustomCAString, R"(proxy:"ca-str,omitempty")"),
    VEYRA_FIELD(ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty")"),
    VEYRA_FIELD(ReceiveWindow, R"(proxy:"recv-window,omitempty")"),
    VEYRA_FIELD(DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")"),
    VEYRA_FIELD(FastOpen, R"(proxy:"fast-open,omitempty")"),
    VEYRA_FIELD(HopInterval, R"(proxy:"hop-interval,omitempty")"))

inline constexpr std::uint64_t kDefaultStreamReceiveWindow = 15728640 / 10;
inline constexpr std::uint64_t kDefaultMaxStreamReceiveWindow = 15728640;
inline constexpr std::uint64_t kDefaultConnectionReceiveWindow = 67108864 / 10;
inline constexpr std::uint64_t kDefaultMaxConnectionReceiveWindow = 67108864;

class Hysteria final : public Base, public std::enable_shared_from_this<Hysteria> {
 public:
  Hysteria(BaseParams p, HysteriaOption option, transport::hysteria::core::ClientConfig cfg,
           std::shared_ptr<transport::hysteria::transport::ClientTransport> t);
  // The close routine: the last holder let go, so the client and its connection end.
  ~Hysteria() override;

  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  constant::ProxyInfo GetProxyInfo() const override;

  const HysteriaOption& Option() const { return option_; }
  // What the client was given (tests).
  const transport::hysteria::core::ClientConfig& ClientSettings() const { return cfg_; }
  // The dialer form of one dial.
  std::shared_ptr<transport::hysteria::udp::PacketDialer> GenHdc(const context::Context& ctx,
                                                                 const DialOptions& opts);

 private:
  HysteriaOption option_;
  transport::hysteria::core::ClientConfig cfg_;
  std::unique_ptr<transport::hysteria::core::Client> client_;
};

// The brutal controller for the rate the server's hello grants.
quic::CongestionControlPtr HysteriaCongestion(std::uint64_t bps);

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);
// With `t` in place of the engine's QUIC transport (tests).
Result<std::shared_ptr<Hysteria>> NewHysteriaWithTransport(
    const HysteriaOption& option,
    std::shared_ptr<transport::hysteria::transport::ClientTransport> t);

// The association as an engine packet connection: addresses as text on the wire, objects here.
class HyPacketConn final : public constant::PacketConn {
 public:
  explicit HyPacketConn(std::unique_ptr<transport::hysteria::core::UDPConn> c) : c_(std::move(c)) {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override;
  // A longer message is cut to `buf`.
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;
  void Close() override { (void)c_->Close(); }
  constant::Addr LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { c_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<transport::hysteria::core::UDPConn> c_;
  constant::Chain chain_;
};

}  // namespace veyra::adapter::outbound
