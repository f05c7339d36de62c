// The UDP road: worker queues that spread datagrams over tasks by client socket, one flow per
// client socket (set-up, send loop, reply loop with source rewriting, tear-down).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/constant/tunnel.h"

namespace veyra::tunnel {

inline constexpr std::size_t kUDPWorkerQueueSize = 64;
inline constexpr std::size_t kUDPSendQueueSize = 128;
// Datagrams a flow's send loop takes from its queue for one batch send at most.
inline constexpr std::size_t kUDPSendBatch = 32;
// Replies a flow holds for one batch write-back at most; more wait for the batch being written.
inline constexpr std::size_t kUDPReplyBatch = 32;
inline constexpr int kUDPNameCacheSize = 128;
inline constexpr auto kUDPIdleTimeout = std::chrono::seconds(60);

// The number of worker queues for `processors` usable processors: at least 4.
std::size_t UDPWorkerCount(unsigned processors);

// The entry of the road: never blocks, takes ownership of the datagram (dropped when the
// worker queue of its client is full). `nat` holds the flows and must outlive them.
void HandleUDPPacket(constant::NatTable& nat, constant::UDPPacketPtr packet,
                     constant::MetadataPtr m);

// A new flow sender: a send queue of kUDPSendQueueSize and a name cache of kUDPNameCacheSize.
constant::PacketSenderPtr NewPacketSender();

// The source a reply from `from` shows the client: `flowDst` for a source that is no (or an
// empty) UDP address; else `from` unmapped, with `fakeSrc` in place of an address equal to the
// flow destination's.
constant::Addr ReplySource(const constant::Addr& from, const netip::AddrPort& flowDst,
                           const std::optional<netip::Addr>& fakeSrc);

// Datagrams dropped at a full worker queue since the process started.
std::uint64_t UDPQueueDrops();

// Replaces the idle limit of new reads and sends (tests); zero restores kUDPIdleTimeout.
void SetUDPIdleTimeout(std::chrono::nanoseconds d);

}  // namespace veyra::tunnel
