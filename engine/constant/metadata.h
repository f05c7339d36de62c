// The record of one proxied connection or UDP flow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/constant/addr.h"
#include "engine/constant/types.h"

namespace veyra::constant {

struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  netip::Addr SrcIP;
  netip::Addr DstIP;
  std::optional<std::vector<std::string>> SrcGeoIP;  // nullopt: never filled (JSON null)
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  netip::Addr InIP;
  std::uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  std::uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  std::uint8_t DSCP = 0;
  Addr RawSrcAddr;
  Addr RawDstAddr;
  std::string SniffHost;

  std::string String() const;
  std::string RemoteAddress() const;
  std::string SourceAddress() const;
  std::string SourceDetail() const;
  netip::AddrPort AddrPort() const;
  netip::AddrPort SourceAddrPort() const;
  // The UDP destination when this is a UDP flow with a resolved destination.
  std::optional<netip::AddrPort> UDPAddr() const;
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  bool Resolved() const { return DstIP.IsValid(); }
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // SOCKS5 address type of the destination: 3 domain, 1 IPv4, 4 IPv6.
  int AddrType() const;
  // In redir-host or hosts mode with an address: a copy without Host; otherwise a copy as is.
  Metadata Pure() const;
  bool PureChangesHost() const {
    return (DNSMode == constant::DNSMode::Mapping || DNSMode == constant::DNSMode::Hosts) &&
           DstIP.IsValid();
  }
  Result<void> SetRemoteAddress(std::string_view hostport);
  Result<void> SetRemoteAddr(const Addr& addr);
  void SwapSrcDst();

  // The JSON object with every key in declaration order (see metadata_json.h for the tree form).
  std::string MarshalJSON() const;
};

}  // namespace veyra::constant
