// The transport parameters each side sends in the TLS extension 0x39: the extension's payload
// coded here; the TLS handshake carries it as opaque bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "engine/common/errors/error.h"
#include "engine/common/quic/packet.h"
#include "engine/common/quic/varint.h"

namespace veyra::quic {

inline constexpr std::uint16_t kTransportParametersExtension = 0x39;

struct PreferredAddress {
  std::array<std::uint8_t, 4> ipv4{};
  std::uint16_t ipv4Port = 0;
  std::array<std::uint8_t, 16> ipv6{};
  std::uint16_t ipv6Port = 0;
  ConnectionId cid;
  std::array<std::uint8_t, 16> resetToken{};
};

// Absent parameters hold their defaults.
struct TransportParameters {
  std::optional<ConnectionId> originalDcid;                         // server only
  std::uint64_t maxIdleTimeoutMs = 0;                               // 0: none
  std::optional<std::array<std::uint8_t, 16>> statelessResetToken;  // server only
  std::uint64_t maxUdpPayloadSize = 65527;
  std::uint64_t initialMaxData = 0;
  std::uint64_t initialMaxStreamDataBidiLocal = 0;
  std::uint64_t initialMaxStreamDataBidiRemote = 0;
  std::uint64_t initialMaxStreamDataUni = 0;
  std::uint64_t initialMaxStreamsBidi = 0;
  std::uint64_t initialMaxStreamsUni = 0;
  std::uint64_t ackDelayExponent = 3;
  std::uint64_t maxAckDelayMs = 25;
  bool disableActiveMigration = false;
  std::optional<PreferredAddress> preferredAddress;  // server only
  std::uint64_t activeConnectionIdLimit = 2;
  std::optional<ConnectionId> initialScid;
  std::optional<ConnectionId> retryScid;   // server only
  std::uint64_t maxDatagramFrameSize = 0;  // 0: DATAGRAM frames not accepted
};

// The extension payload; parameters at their defaults are left out.
Bytes EncodeTransportParameters(const TransportParameters& p);
// Parses a peer's payload. Malformed, duplicated, out-of-range and (from a client) server-only
// parameters are TRANSPORT_PARAMETER_ERROR; unknown ones are skipped.
Result<TransportParameters> DecodeTransportParameters(ByteView in, bool fromServer);

}  // namespace veyra::quic
