// A PacketConn over a UDP socket. Deadlines cancel only the wait for readiness, so no datagram
// is lost to a timeout; WaitReadFrom receives straight into a 16384-byte buffer it hands out.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "engine/common/net/packet_batch.h"
#include "engine/common/net/udp_socket_access.h"
#include "engine/constant/conn.h"

namespace veyra::net {

namespace asio = boost::asio;

inline constexpr std::size_t kPacketReadSize = 16384;

// A received datagram's sender as WaitReadFrom gives it (IPv6 senders with their scope id as
// zone); nil for another family.
constant::Addr UdpSenderAddr(const sockaddr_storage& ss);
// The sender as an Asio endpoint names it, IPv4-mapped senders unmapped (the form the dialer's
// packet connections give); nil for another family.
constant::Addr UdpPeerAddr(const sockaddr_storage& ss);

class UdpConn final : public constant::PacketConn,
                      public UdpSocketAccess,
                      public PacketBatchWriter {
 public:
  // The socket must be open (bound or not); its executor should be the flow's strand.
  explicit UdpConn(asio::ip::udp::socket sock);
  ~UdpConn() override;

  // Connection
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override;
  std::string RemoteDestination() const override { return {}; }
  // PacketConn
  constant::Executor GetExecutor() override;
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte> buf) override;
  // One datagram, cut to 16384 bytes. An empty datagram gives no data and no release. An IPv6
  // sender's zone is the decimal text of its scope id ("0" for scope 0).
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  // From now on WaitReadFrom takes up to kReadBurst waiting datagrams with one recvmmsg (each
  // into a block of its own) and hands them out one per call; ReadFrom serves those first. For
  // a socket read by one task at a time (a listener's read loop).
  static constexpr unsigned kReadBurst = 8;
  void ReadInBursts();
  // `to` must be an IP endpoint; an IPv4 one is mapped on an IPv6 socket.
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) override;
  // PacketBatchWriter: up to kWriteBatch datagrams per sendmmsg, in order. A datagram the kernel
  // refuses fails alone; no room waits like WriteTo.
  static constexpr unsigned kWriteBatch = 32;
  constant::Task<BatchSent> WriteBatch(std::span<const OutDatagram> batch) override;
  void Close() override;  // safe from any thread
  constant::Addr LocalAddr() const override;
  void SetReadDeadline(constant::Deadline t) override;
  void SetWriteDeadline(constant::Deadline t) override;

  // UdpSocketAccess, for callers doing their own system calls on NativeHandle(): senders as
  // WaitReadFrom names them.
  int NativeHandle() const override;
  bool IsV6() const override;
  constant::Addr SenderAddr(const sockaddr_storage& ss) const override;
  constant::Task<Result<void>> WaitReadable() override;
  constant::Task<Result<void>> WaitWritable() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veyra::net
