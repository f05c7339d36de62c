// The hand-off every protocol server ends in: a decoded stream or packet flow plus the
// protocol's metadata become connection records for the routing core. Destinations with a
// reserved name (multiplexing, UDP over TCP) are the handler's own to serve.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/conn.h"
#include "engine/constant/tunnel.h"
#include "engine/context/context.h"
#include "engine/transport/multiplex/protocol.h"

namespace veyra::listener::handoff {

namespace in = adapter::inbound;

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;    // "up"
  std::string Down;  // "down"
};

struct MuxOption {
  bool Padding = false;  // "padding"
  BrutalOptions Brutal;  // "brutal"
};

struct ListenerConfig {
  constant::Tunnel* Tunnel = nullptr;
  constant::Type Type = constant::Type::HTTP;
  in::Additions Additions;
  handoff::MuxOption MuxOption;
};

// An IP address or a domain name, with a port.
struct Endpoint {
  netip::Addr IP;
  std::string Fqdn;
  std::uint16_t Port = 0;

  // An IP text becomes an address, anything else a name.
  static Endpoint Parse(std::string_view host, std::uint16_t port);
  static Endpoint FromAddr(const constant::Addr& a);
  bool IsFqdn() const { return !Fqdn.empty(); }
  bool IsIP() const { return Fqdn.empty() && IP.IsValid(); }
  // host:port; a name or address, "<nil>" for neither.
  std::string String() const;
  constant::Addr ToAddr() const;  // an IP endpoint; nullptr for a name
};

// What a protocol learnt of one request.
struct InboundContext {
  std::string Protocol;
  Endpoint Source;
  Endpoint Destination;
};

// The reserved destination names.
inline constexpr std::string_view kMuxFqdn = transport::multiplex::kMuxFqdn;
inline constexpr std::string_view kVmessMuxFqdn = "v1.mux.cool";
inline constexpr std::string_view kUotLegacyFqdn = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUotFqdn = "sp.v2.udp-over-tcp.arpa";
bool IsSpecialFqdn(std::string_view name);

// Additions a server attaches to a connection's context, and the authenticated user the
// protocols store there.
context::Context WithAdditions(const context::Context& ctx, in::Additions additions);
context::Context WithUser(const context::Context& ctx, std::string user);
// The context's additions, plus one setting the inbound user when the context names one.
in::Additions GetAdditions(const context::Context& ctx);

// A time-out, end of stream, closed connection or pipe or file, EPIPE, ECONNRESET, a
// cancelled context or an expired deadline, also wrapped.
bool ShouldIgnorePacketError(const Error& e);

InboundContext ConvertMetadata(const constant::Metadata& m);

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  explicit ListenerHandler(ListenerConfig cfg);

  // Hands the stream to the routing core (no error once handed over); a reserved name goes to
  // ParseSpecialFqdn.
  constant::Task<Result<void>> NewConnection(context::Context ctx, constant::StreamPtr conn,
                                             InboundContext md);
  // Runs the flow: every datagram read (with its destination) goes to the routing core; ends
  // on the first failed read, with that error unless it is one to ignore.
  constant::Task<Result<void>> NewPacketConnection(context::Context ctx,
                                                   std::shared_ptr<constant::PacketConn> conn,
                                                   InboundContext md);
  // UDP over TCP (version 1: each packet names its destination; version 2: a request first,
  // "read UoT request: %w" when it is broken) runs as a packet flow; the two multiplex names
  // are served with each inner stream and flow coming back here; "not special fqdn" for an
  // ordinary name.
  constant::Task<Result<void>> ParseSpecialFqdn(context::Context ctx, constant::StreamPtr conn,
                                                InboundContext md);
  // Warning "%s listener get error: %+v".
  void NewError(const context::Context& ctx, const Error& e) const;
  // For servers that decode the SOCKS-form target themselves.
  constant::Task<void> HandleSocket(std::vector<std::byte> target, constant::StreamPtr conn,
                                    in::Additions additions);

  const ListenerConfig& Config() const { return cfg_; }

 private:
  ListenerConfig cfg_;
};

Result<std::shared_ptr<ListenerHandler>> NewListenerHandler(ListenerConfig cfg);

}  // namespace veyra::listener::handoff
