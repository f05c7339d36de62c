// A user-space WireGuard device without I/O of its own: the caller hands it IP packets to send,
// datagrams received from peers and the time, and it answers with the datagrams to send and the
// IP packets for the stack. With the AmneziaWG switch it adds junk datagrams before each
// initiation, junk in front of initiations and responses, and its own message type values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/transport/wireguard/noise.h"

namespace veyra::transport::wireguard {

using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kMaxQueuedPackets = 1024;

// The protocol's timer constants.
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr std::uint64_t kRekeyAfterMessages = 1ULL << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ULL - (1ULL << 13);

struct AmneziaParams {
  int jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0;
  // Zero means the standard value of that message type.
  std::uint32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;
};

// What one call asks of the caller: datagrams for the bind and packets for the stack.
struct Output {
  struct Datagram {
    netip::AddrPort to;
    std::vector<std::uint8_t> data;
  };
  std::vector<Datagram> send;
  std::vector<std::vector<std::uint8_t>> deliver;
  void Clear() {
    send.clear();
    deliver.clear();
  }
};

class Device {
 public:
  struct Options {
    bool amnezia = false;
    std::size_t mtu = 1420;
    // Nanoseconds since the Unix epoch, for handshake timestamps; the system clock when empty.
    std::function<std::int64_t()> wallNanos;
    std::function<void(const std::string&)> logDebug;
    // More initiations than this within a second is load: each further initiation needs a
    // valid mac2, else it gets a cookie reply instead of a response.
    int handshakesUnderLoad = 64;
    // Tasks that open the transport messages of one ReceiveBatch: the caller and workers - 1
    // threads of the device's own.
    std::size_t workers = 1;
  };
  explicit Device(Options options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies the set keys of the cross-platform configuration protocol ("key=value" lines).
  // Values are never put into the error texts, so a private key cannot leak into a log.
  Result<void> IpcSet(std::string_view text);
  std::uint16_t ListenPort() const;
  Key LocalPublicKey() const;

  // An IP packet from the stack: sent to the peer whose allowed IPs hold its destination, or
  // queued (at most kMaxQueuedPackets per peer, the oldest dropped) until a handshake is done.
  void SendPacket(Bytes ip, TimePoint now, Output& out);
  // A datagram from the bind, its reserved bytes already restored.
  void Receive(Bytes datagram, const netip::AddrPort& from, TimePoint now, Output& out);
  struct Incoming {
    Bytes data;
    netip::AddrPort from;
  };
  // Datagrams received together, handled in order as Receive would, with the decryption of
  // consecutive transport messages spread over the workers.
  void ReceiveBatch(std::span<const Incoming> batch, TimePoint now, Output& out);
  // Runs the timers due at `now` (retries, keep-alives, rekeys, key expiry).
  void Tick(TimePoint now, Output& out);
  // Drops every session and queued packet.
  void Close();

  // For tests: the number of handshake initiations sent so far.
  std::uint64_t InitiationsSent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veyra::transport::wireguard
