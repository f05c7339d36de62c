// What every inbound does when a connection or datagram arrives: build its connection record,
// apply the listener's additions, and decide whether the source may connect or skip login.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/constant/adapters.h"
#include "engine/constant/conn.h"
#include "engine/constant/metadata.h"
#include "engine/constant/tunnel.h"

namespace veyra::adapter::inbound {

using constant::Metadata;
using constant::MetadataPtr;

// Changes a connection record in place.
using Addition = std::function<void(Metadata&)>;
using Additions = std::vector<Addition>;

extern const Addition Placeholder;
Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string rules);
Addition WithSpecialProxy(std::string proxy);
// Source (inbound) IP and port from an address; a name gives no IP, an unreadable address
// leaves the record as it was.
Addition WithSrcAddr(constant::Addr addr);
Addition WithInAddr(constant::Addr addr);
Addition WithDstAddr(constant::Addr addr);

// In order: a later addition wins.
void ApplyAdditions(Metadata& m, const Additions& additions);

// `target` is a SOCKS address (type byte, address, port) the caller has already validated.
MetadataPtr NewSocket(std::span<const std::byte> target, const constant::Stream& conn,
                      constant::Type type, const Additions& additions);
// `inAddr` is the arrival address when the packet offers one.
MetadataPtr NewPacket(std::span<const std::byte> target, const constant::Addr& from,
                      const constant::Addr& inAddr, constant::Type type,
                      const Additions& additions);
// Kind HTTP, for a stream whose source is the client connection `source`.
MetadataPtr NewHTTP(std::span<const std::byte> target, const constant::Stream& source,
                    const Additions& additions);
// Kind HTTPS; the destination is the request target's authority ("host:port", "[v6]", "host").
MetadataPtr NewHTTPS(std::string_view authority, const constant::Stream& conn,
                     const Additions& additions);

// Destination of a SOCKS address; nothing for an empty or unknown one.
void ParseSocksAddr(std::span<const std::byte> target, Metadata& m);
// Destination of a request authority; the port defaults to 80.
void ParseHTTPAddr(std::string_view authority, Metadata& m);

// The three process-wide prefix lists, each replaced as a whole.
void SetSkipAuthPrefixes(std::vector<netip::Prefix> prefixes);
void SetAllowedIPs(std::vector<netip::Prefix> prefixes);
void SetDisAllowedIPs(std::vector<netip::Prefix> prefixes);
std::shared_ptr<const std::vector<netip::Prefix>> SkipAuthPrefixes();
std::shared_ptr<const std::vector<netip::Prefix>> AllowedIPs();
std::shared_ptr<const std::vector<netip::Prefix>> DisAllowedIPs();

// The source lies in the skip-auth list.
bool SkipAuthRemoteAddr(const constant::Addr& addr);
// True when the source MAY connect: in the LAN-allowed list and not in the disallowed one.
// An empty allowed list admits nobody.
bool IsRemoteAddrDisAllowed(const constant::Addr& addr);
bool PrefixesContains(const std::vector<netip::Prefix>& prefixes, const netip::Addr& ip);

}  // namespace veyra::adapter::inbound
