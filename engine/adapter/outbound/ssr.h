// The "ssr" outbound: TCP through the obfs plug-in, a legacy stream cipher (or none) and the
// protocol plug-in; UDP through the cipher's and protocol's packet forms, each datagram led by
// a SOCKS address.
#pragma once

#include <string>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/ssr/obfs/obfs.h"
#include "engine/transport/ssr/protocol/protocol.h"

namespace veyra::adapter::outbound {

struct ShadowSocksROption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
};
VEYRA_RECORD(ShadowSocksROption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(Password, R"(proxy:"password")"), VEYRA_FIELD(Cipher, R"(proxy:"cipher")"),
             VEYRA_FIELD(Obfs, R"(proxy:"obfs")"),
             VEYRA_FIELD(ObfsParam, R"(proxy:"obfs-param,omitempty")"),
             VEYRA_FIELD(Protocol, R"(proxy:"protocol")"),
             VEYRA_FIELD(ProtocolParam, R"(proxy:"protocol-param,omitempty")"),
             VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"))

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseParams p, ShadowSocksROption option,
               transport::shadowsocks::core::CipherPtr cipher, transport::ssr::obfs::ObfsPtr obfs,
               transport::ssr::protocol::ProtocolPtr protocol);

  // ProxyAdapter
  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override;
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

  const ShadowSocksROption& Option() const { return option_; }
  // The UDP framing over an already wrapped packet conn: every datagram goes to `server`.
  static PacketConnPtr NewSsrPacketConn(PacketConnPtr pc, constant::Addr server);

 private:
  ShadowSocksROption option_;
  transport::shadowsocks::core::CipherPtr cipher_;
  transport::ssr::obfs::ObfsPtr obfs_;
  transport::ssr::protocol::ProtocolPtr protocol_;
};

// The source address that leads a reply datagram: its length and the endpoint; "parse addr
// error" for anything but an IPv4 or IPv6 address that the datagram holds whole.
Result<std::pair<std::size_t, netip::AddrPort>> SplitSsrPacketAddr(std::span<const std::byte> d);

// `rand` replaces the plug-ins' source of chance and time (tests pin it).
Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(
    const ShadowSocksROption& option,
    transport::ssr::tools::SourcePtr rand = transport::ssr::tools::DefaultSource());

}  // namespace veyra::adapter::outbound
