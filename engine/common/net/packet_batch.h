// Sending a run of datagrams with one call where the packet connection can (the dialer's UDP
// socket: sendmmsg), else with one WriteTo per datagram. Each datagram of a batch goes out or
// fails on its own, as it would by WriteTo: a failed one is left out and the next one tried.
#pragma once

#include <cstddef>
#include <span>

#include "engine/common/net/wrapper.h"

namespace veyra::net {

// One datagram of a batch; both are borrowed for the call.
struct OutDatagram {
  std::span<const std::byte> data;
  const constant::Addr* to;
};

// What a batch send did: the datagrams and bytes that went out, and the last failure (nil when
// none failed).
struct BatchSent {
  std::size_t datagrams = 0;
  std::size_t bytes = 0;
  Error error;
};

// A packet connection that sends a batch itself, or passes it to what it wraps.
class PacketBatchWriter {
 public:
  virtual ~PacketBatchWriter() = default;
  // Sends the datagrams in order, waiting for room like WriteTo.
  virtual Task<BatchSent> WriteBatch(std::span<const OutDatagram> batch) = 0;
};

// Sends `batch` in order through `pc`: in one go when it is a PacketBatchWriter, else one WriteTo
// per datagram.
Task<BatchSent> WriteBatch(constant::PacketConn& pc, std::span<const OutDatagram> batch);

// A wrapper that changes no write (its WriteTo cannot be overridden): batches pass to what it
// wraps.
class PassWritesPacketConn : public PacketConnWrapper, public PacketBatchWriter {
 public:
  using PacketConnWrapper::PacketConnWrapper;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data, const Addr& to) final {
    return up_->WriteTo(data, to);
  }
  Task<BatchSent> WriteBatch(std::span<const OutDatagram> batch) final {
    return net::WriteBatch(*up_, batch);
  }
};

}  // namespace veyra::net
