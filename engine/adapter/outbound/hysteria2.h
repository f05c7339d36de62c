// The "hysteria2" outbound: TCP streams and UDP flows over one QUIC connection to a Hysteria2
// server, after its HTTP/3 login; optional Salamander and port hopping.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/hysteria2/client.h"
#include "engine/transport/hysteria2/config.h"

namespace veyra::adapter::outbound {

struct Hysteria2Option : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  int HopInterval = 0;
  std::string Up;
  std::string Down;
  std::string Password;
  std::string Obfs;
  std::string ObfsPassword;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::vector<std::string> ALPN;
  std::string CustomCA;
  std::string CustomCAString;
  int CWND = 0;
  int UdpMTU = 0;
  int InitialStreamReceiveWindow = 0;
  int MaxStreamReceiveWindow = 0;
  int InitialConnectionReceiveWindow = 0;
  int MaxConnectionReceiveWindow = 0;
};
VEYRA_RECORD(Hysteria2Option, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"),
             VEYRA_FIELD(Port, R"(proxy:"port,omitempty")"),
             VEYRA_FIELD(Ports, R"(proxy:"ports,omitempty")"),
             VEYRA_FIELD(HopInterval, R"(proxy:"hop-interval,omitempty")"),
             VEYRA_FIELD(Up, R"(proxy:"up,omitempty")"),
             VEYRA_FIELD(Down, R"(proxy:"down,omitempty")"),
             VEYRA_FIELD(Password, R"(proxy:"password,omitempty")"),
             VEYRA_FIELD(Obfs, R"(proxy:"obfs,omitempty")"),
             VEYRA_FIELD(ObfsPassword, R"(proxy:"obfs-password,omitempty")"),
             VEYRA_FIELD(SNI, R"(proxy:"sni,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
             VEYRA_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
             VEYRA_FIELD(CustomCA, R"(proxy:"ca,omitempty")"),
             VEYRA_FIELD(CustomCAString, R"(proxy:"ca-str,omitempty")"),
             VEYRA_FIELD(CWND, R"(proxy:"cwnd,omitempty")"),
             VEYRA_FIELD(UdpMTU, R"(proxy:"udp-mtu,omitempty")"),
             VEYRA_FIELD(InitialStreamReceiveWindow,
                         R"(proxy:"initial-stream-receive-window,omitempty")"),
             VEYRA_FIELD(MaxStreamReceiveWindow, R"(proxy:"max-stream-receive-window,omitempty")"),
             VEYRA_FIELD(InitialConnectionReceiveWindow,
                         R"(proxy:"initial-connection-receive-window,omitempty")"),
             VEYRA_FIELD(MaxConnectionReceiveWindow,
                         R"(proxy:"max-connection-receive-window,omitempty")"))

// The dialer the client opens its UDP socket with: the latest dial's, swapped whole, under
// the optional "dialer-proxy".
class Hysteria2Dialer {
 public:
  explicit Hysteria2Dialer(std::string dialerProxy) : dialerProxy_(std::move(dialerProxy)) {}
  void Set(std::shared_ptr<constant::Dialer> d);
  Task<Result<PacketConnPtr>> ListenPacket(const context::Context& ctx, netip::AddrPort server);

 private:
  std::mutex mu_;  // over current_; never held across a suspension
  std::shared_ptr<constant::Dialer> current_;
  std::string dialerProxy_;
};

// Construction steps up to the client: the option with its defaults, the server address, the
// hopping list and the client's settings. Errors: "missing obfs password", "unknown obfs type:
// %s", the TLS completion's, the port-range parser's, "invalid port".
struct Hysteria2Setup {
  Hysteria2Option Option;
  std::string Addr;                   // server and "port" joined
  std::vector<std::string> HopAddrs;  // one per port of "ports", in order
  std::shared_ptr<Hysteria2Dialer> Dialer;
  transport::hysteria2::ClientConfig Client;
};
Result<Hysteria2Setup> NewHysteria2Setup(const Hysteria2Option& option);

class Hysteria2 final : public Base, public std::enable_shared_from_this<Hysteria2> {
 public:
  Hysteria2(BaseParams p, Hysteria2Setup s, std::shared_ptr<transport::hysteria2::Client> c);
  ~Hysteria2() override;  // the close routine: later dials fail with "proxy removed"

  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  constant::ProxyInfo GetProxyInfo() const override;

  const Hysteria2Option& Option() const { return option_; }
  const std::shared_ptr<transport::hysteria2::Client>& Client() const { return client_; }

 private:
  Hysteria2Option option_;
  std::shared_ptr<Hysteria2Dialer> dialer_;
  std::shared_ptr<transport::hysteria2::Client> client_;
};

// NewHysteria2Setup, then the client and the outbound.
Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

}  // namespace veyra::adapter::outbound
