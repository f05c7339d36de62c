// Batched datagram I/O on a packet connection that is an OS UDP socket (UdpSocketAccess:
// net::UdpConn, the dialer's UDP packet connections): one system call sends a run of equal-sized
// datagrams (UDP segmentation offload where the kernel has it, else sendmmsg), one receives many
// (recvmmsg, with the kernel's receive coalescing split again). The socket gets the
// don't-fragment bit and MiB buffers. Wrapped packet connections keep plain I/O.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/common/net/udp_socket_access.h"

namespace veyra::net {

using constant::Task;

// Gives a UDP socket the buffers batched I/O asks for (UdpBatch::kSocketBuffer; the kernel may
// cap them), for sockets that keep plain I/O: a burst of a peer's batched sends would overflow
// the default receive buffer, and the loss throttles the congestion controller.
void SetSocketBuffers(int fd);

class UdpBatch {
 public:
  // Socket buffer size asked for (the kernel may cap it).
  static constexpr int kSocketBuffer = 4 << 20;
  // Datagrams per send call at most (the kernel's segment limit), and bytes.
  static constexpr std::size_t kMaxSegments = 64, kMaxBatchBytes = 65000;

  // Batched I/O on `conn` when it is an OS UDP socket (its options set); nil otherwise. The
  // batch borrows `conn`; with coalescing on, all reads of the socket should go through it
  // (a plain read could get several datagrams glued together).
  static std::unique_ptr<UdpBatch> For(constant::PacketConn& conn);

  // Waits for datagrams and hands each received now to `each` (its bytes may be changed).
  using OnDatagram = std::function<void(std::span<std::uint8_t>, const constant::Addr&)>;
  Task<Result<void>> Receive(const OnDatagram& each);
  // Sends the datagrams laid back to back in `data`: each `segment` bytes, the last one
  // possibly shorter. A datagram the path refuses as too large is dropped (loss recovery
  // deals with it).
  Task<Result<void>> Send(std::span<const std::uint8_t> data, std::size_t segment,
                          const constant::Addr& to);
  bool Segmentation() const { return gso_; }
  bool Coalescing() const { return gro_; }
  // The largest datagram Receive takes whole.
  std::size_t MaxReceive() const { return bufSize_; }
  // The UDP payload the route from this socket to `to` carries: its MTU (the interface's, or
  // what the kernel learnt of the path) less the IP and UDP headers, at most the largest UDP
  // datagram; 0 when the kernel cannot tell.
  std::size_t RoutePayload(const constant::Addr& to) const;

 private:
  explicit UdpBatch(UdpSocketAccess& c);
  bool ToSockaddr(const constant::Addr& to, sockaddr_storage& ss, socklen_t& len);
  // One system call from `off` on (advanced past what went out or was dropped); false: no
  // room now, wait until the socket is writable.
  Result<bool> SendOnce(std::span<const std::uint8_t> data, std::size_t segment,
                        const sockaddr_storage& ss, socklen_t len, std::size_t& off);

  UdpSocketAccess& conn_;
  int fd_;
  bool v6_ = false;
  bool gso_ = false, gro_ = false;
  // Receive buffers: with coalescing each takes up to 64 KiB of segments.
  std::size_t bufSize_;
  std::vector<std::uint8_t> bufs_;
  std::vector<sockaddr_storage> froms_;
  // The last sender seen, so a run of datagrams from one peer shares one address object.
  sockaddr_storage lastFrom_{};
  constant::Addr lastAddr_;
  // The last destination, likewise.
  constant::Addr lastTo_;
  sockaddr_storage lastToSs_{};
  socklen_t lastToLen_ = 0;
};

}  // namespace veyra::net
