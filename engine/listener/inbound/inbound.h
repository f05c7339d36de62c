// The named inbound listeners: one object per entry of the "listeners" section, built from
// its option record. Construction checks the record and opens nothing; `Listen` starts it.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/common/utils/ranges.h"
#include "engine/constant/listener.h"
#include "engine/listener/config/servers.h"
#include "engine/listener/config/tun.h"
#include "engine/listener/inbound/options.h"
#include "engine/listener/tun/tun.h"

namespace veyra::listener::inbound {

using InboundListenerPtr = std::shared_ptr<constant::InboundListener>;

// What every kind shares: the name, special rules, the parsed listen address and ports.
class Base : public constant::InboundListener {
 public:
  std::string Name() const override { return name_; }
  // One address per configured port ("[v6]:port" for IPv6), joined with ","; port 0 when the
  // record gives no port.
  std::string RawAddress() const override;
  adapter::inbound::Additions Additions() const { return config_->Additions(); }

  const std::string& SpecialRules() const { return specialRules_; }
  const netip::Addr& ListenAddr() const { return listenAddr_; }
  const std::vector<utils::Range<std::uint16_t>>& Ports() const { return ports_; }

 protected:
  Base() = default;
  // Writes "0.0.0.0" into an empty listen text, then parses the address (IP literals only)
  // and the port list.
  Error Init(BaseOption& option);

 private:
  const BaseOption* config_ = nullptr;
  std::string name_;
  std::string specialRules_;
  netip::Addr listenAddr_;
  std::vector<utils::Range<std::uint16_t>> ports_;
};

// The REALITY settings of a record as the servers take them.
config::RealityConfig ToServer(const RealityConfig& r);

// The sockets a local kind (HTTP, SOCKS, mixed, redirect, transparent, port forward) opened.
struct LocalListeners;

// A kind served by one server on several sockets: their addresses joined by ",", and closing
// it ("" and nothing to close before it started).
std::string ServerAddress(const constant::MultiAddrListener* l);
Result<void> CloseServer(constant::MultiAddrListener* l);

// Each kind: its record, the data its listeners or server take. The Listen, Close and
// Address of the kinds live with the listeners they start.
#define VEYRA_INBOUND_KIND_COMMON(Kind, Record)                                              \
 public:                                                                                     \
  std::shared_ptr<const constant::InboundConfig> Config() const override { return config_; } \
  const std::shared_ptr<Record>& Options() const { return config_; }                         \
  std::string Address() const override;                                                      \
  Result<void> Close() override;                                                             \
  Result<void> Listen(constant::Tunnel& tunnel) override;                                    \
  friend Result<std::shared_ptr<Kind>> New##Kind(std::shared_ptr<Record> option);            \
                                                                                             \
 private:                                                                                    \
  std::shared_ptr<Record> config_;

class HTTP final : public Base {
  VEYRA_INBOUND_KIND_COMMON(HTTP, HTTPOption)
  std::shared_ptr<LocalListeners> running_;
};
class Socks final : public Base {
  VEYRA_INBOUND_KIND_COMMON(Socks, SocksOption)
  std::shared_ptr<LocalListeners> running_;
  bool udp_ = true;

 public:
  bool UDP() const { return udp_; }
};
class Mixed final : public Base {
  VEYRA_INBOUND_KIND_COMMON(Mixed, MixedOption)
  std::shared_ptr<LocalListeners> running_;
  bool udp_ = true;

 public:
  bool UDP() const { return udp_; }
};
class Redir final : public Base {
  VEYRA_INBOUND_KIND_COMMON(Redir, RedirOption)
  std::shared_ptr<LocalListeners> running_;
};
class TProxy final : public Base {
  VEYRA_INBOUND_KIND_COMMON(TProxy, TProxyOption)
  std::shared_ptr<LocalListeners> running_;
  bool udp_ = true;

 public:
  bool UDP() const { return udp_; }
};
class Tunnel final : public Base {
  VEYRA_INBOUND_KIND_COMMON(Tunnel, TunnelOption)
  std::shared_ptr<LocalListeners> running_;
};
class ShadowSocks final : public Base {
  VEYRA_INBOUND_KIND_COMMON(ShadowSocks, ShadowSocksOption)
  config::ShadowsocksServer ss_;
  std::unique_ptr<constant::MultiAddrListener> l_;

 public:
  const config::ShadowsocksServer& Server() const { return ss_; }
};
class Vmess final : public Base {
  VEYRA_INBOUND_KIND_COMMON(Vmess, VmessOption)
  config::VmessServer vs_;
  std::unique_ptr<constant::MultiAddrListener> l_;

 public:
  const config::VmessServer& Server() const { return vs_; }
};
class Vless final : public Base {
  VEYRA_INBOUND_KIND_COMMON(Vless, VlessOption)
  config::VlessServer vs_;
  std::unique_ptr<constant::MultiAddrListener> l_;

 public:
  const config::VlessServer& Server() const { return vs_; }
};
class Trojan final : public Base {
  VEYRA_INBOUND_KIND_COMMON(Trojan, TrojanOption)
  config::TrojanServer vs_;
  std::unique_ptr<constant::MultiAddrListener> l_;

 public:
  const config::TrojanServer& Server() const { return vs_; }
};
class Tuic final : public Base {
  VEYRA_INBOUND_KIND_COMMON(Tuic, TuicOption)
  config::TuicServer ts_;
  std::unique_ptr<constant::MultiAddrListener> l_;

 public:
  const config::TuicServer& Server() const { return ts_; }
};
class Hysteria2 final : public Base {
  VEYRA_INBOUND_KIND_COMMON(Hysteria2, Hysteria2Option)
  config::Hysteria2Server ts_;
  std::unique_ptr<constant::MultiAddrListener> l_;

 public:
  const config::Hysteria2Server& Server() const { return ts_; }
};
class AnyTLS final : public Base {
  VEYRA_INBOUND_KIND_COMMON(AnyTLS, AnyTLSOption)
  config::AnyTLSServer vs_;
  std::unique_ptr<constant::MultiAddrListener> l_;

 public:
  const config::AnyTLSServer& Server() const { return vs_; }
};
class Tun final : public Base {
  VEYRA_INBOUND_KIND_COMMON(Tun, TunOption)
  config::Tun tun_;
  std::unique_ptr<tun::Listener> l_;

 public:
  const config::Tun& TunConfig() const { return tun_; }
};

#undef VEYRA_INBOUND_KIND_COMMON

Result<std::shared_ptr<HTTP>> NewHTTP(std::shared_ptr<HTTPOption> option);
Result<std::shared_ptr<Socks>> NewSocks(std::shared_ptr<SocksOption> option);
Result<std::shared_ptr<Mixed>> NewMixed(std::shared_ptr<MixedOption> option);
Result<std::shared_ptr<Redir>> NewRedir(std::shared_ptr<RedirOption> option);
Result<std::shared_ptr<TProxy>> NewTProxy(std::shared_ptr<TProxyOption> option);
Result<std::shared_ptr<Tunnel>> NewTunnel(std::shared_ptr<TunnelOption> option);
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(std::shared_ptr<ShadowSocksOption> option);
Result<std::shared_ptr<Vmess>> NewVmess(std::shared_ptr<VmessOption> option);
Result<std::shared_ptr<Vless>> NewVless(std::shared_ptr<VlessOption> option);
Result<std::shared_ptr<Trojan>> NewTrojan(std::shared_ptr<TrojanOption> option);
Result<std::shared_ptr<Tuic>> NewTuic(std::shared_ptr<TuicOption> option);
Result<std::shared_ptr<Hysteria2>> NewHysteria2(std::shared_ptr<Hysteria2Option> option);
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(std::shared_ptr<AnyTLSOption> option);
Result<std::shared_ptr<Tun>> NewTun(std::shared_ptr<TunOption> option);

// One "listeners" entry to an unstarted listener: "missing type" without a text "type",
// "unsupport proxy type: %s" for an unknown one, else the decoder's or constructor's error.
Result<InboundListenerPtr> ParseListener(const nlohmann::ordered_json& mapping);

}  // namespace veyra::listener::inbound
