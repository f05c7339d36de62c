// Software read deadlines for packet connections whose reads cannot be interrupted. As for
// streams: a read with a deadline runs in a background task, and what it receives after a
// timeout is kept, whole, for the next read of either kind.
#pragma once

#include <memory>

#include "engine/constant/conn.h"

namespace veyra::net {

class DeadlinePacketConn final : public constant::PacketConn {
 public:
  explicit DeadlinePacketConn(constant::PacketConnPtr up);
  // Closes the wrapped connection when a background read is still pending, so that it ends.
  ~DeadlinePacketConn() override;

  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override;
  const constant::Chain& Chains() const override;
  std::string RemoteDestination() const override;
  // PacketConn. A kept datagram is handed out whole: ReadFrom cuts it to the buffer (the rest
  // is dropped); WaitReadFrom hands it over as it is.
  constant::Executor GetExecutor() override;
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte> buf) override;
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) override;
  void Close() override;
  constant::Addr LocalAddr() const override;
  void SetReadDeadline(constant::Deadline t) override;
  void SetWriteDeadline(constant::Deadline t) override;
  constant::PacketConn* Upstream() override;
  bool ReaderReplaceable() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// `pc` itself when it already has software deadlines, else a DeadlinePacketConn over it.
constant::PacketConnPtr NewDeadlinePacketConn(constant::PacketConnPtr pc);

}  // namespace veyra::net
