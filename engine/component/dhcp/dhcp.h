// DNS servers as DHCP hands them out on an interface: one DHCPDISCOVER broadcast with the
// interface's hardware address, the DNS-server option of the first offer that answers it. No
// lease is taken.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/constant/conn.h"
#include "engine/context/context.h"

namespace veyra::component::dhcp {

constexpr std::uint8_t kDiscover = 1, kOffer = 2, kAck = 5;

// A DHCPv4 message (RFC 2131), options by code (RFC 2132).
struct Message {
  std::uint8_t Op = 1;  // 1 request, 2 reply
  std::uint32_t Xid = 0;
  std::uint16_t Flags = 0;
  std::array<std::uint8_t, 16> ClientHardware{};
  std::uint8_t HardwareLength = 6;
  std::map<std::uint8_t, std::vector<std::uint8_t>> Options;

  std::optional<std::uint8_t> Type() const;
  // The addresses of option 6, or none when it is absent or not whole addresses.
  std::vector<netip::Addr> DNSServers() const;
  std::vector<std::uint8_t> Encode() const;
  // Every length and option is checked; anything else is not a message.
  static std::optional<Message> Decode(std::span<const std::uint8_t> wire);
};

// A broadcast DHCPDISCOVER asking for mask, router, domain name and DNS servers.
Message NewDiscover(std::span<const std::uint8_t> hardwareAddr, std::uint32_t xid);

// A UDP socket on 0.0.0.0:68, bound to the interface, allowed to broadcast.
constant::Task<Result<constant::PacketConnPtr>> ListenDHCPClient(context::Context ctx,
                                                                 std::string ifaceName);

// Errors: "interface not found", "DHCP not responding" (no offer before ctx ends), "DNS option
// not found", or the socket's.
constant::Task<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(context::Context ctx,
                                                                    std::string ifaceName);

// Makes ResolveDNSFromDHCP the resolver's DHCP discovery.
void Install();

// The answer to one request, read from `pc` until an offer with `xid` arrives: its DNS servers,
// or "DNS option not found" (offer without them, or a read error first).
constant::Task<Result<std::vector<netip::Addr>>> ReceiveOffer(constant::PacketConn& pc,
                                                              std::uint32_t xid);

}  // namespace veyra::component::dhcp
