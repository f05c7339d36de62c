// The routing core as inbounds see it, and the UDP flow machinery.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "engine/constant/adapters.h"
#include "engine/constant/conn.h"
#include "engine/constant/metadata.h"

namespace veyra::constant {

// One reply of a batch write-back and the source the client is to see; both borrowed for the
// call.
struct WriteBackDatagram {
  std::span<const std::byte> data;
  const Addr* from;
};

// One datagram received by an inbound.
class UDPPacket {
 public:
  virtual ~UDPPacket() = default;
  virtual std::span<const std::byte> Data() const = 0;
  // Releases the datagram's buffer; called exactly once, after which Data() is not used.
  virtual void Drop() = 0;
  // The client that sent it; its text form is the flow key.
  virtual Addr LocalAddr() const = 0;
  // Sends a reply to the client with `from` as its source; fails once the client is gone.
  virtual Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) = 0;
  // Sends the replies in order, each as WriteBack would; fails when one of them failed. By
  // default one WriteBack each; an inbound that sends a run of datagrams with one call overrides
  // it.
  virtual Task<Result<void>> WriteBackBatch(std::span<const WriteBackDatagram> batch);
};
using UDPPacketPtr = std::unique_ptr<UDPPacket>;

class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual Addr InAddr() const = 0;
};

// (Named WriteBacker: C++ cannot have a method named like its class.)
class WriteBacker {
 public:
  virtual ~WriteBacker() = default;
  virtual Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) = 0;
  // As UDPPacket::WriteBackBatch; by default one WriteBack each.
  virtual Task<Result<void>> WriteBackBatch(std::span<const WriteBackDatagram> batch);
};

class WriteBackProxy : public WriteBacker {
 public:
  virtual void UpdateWriteBack(std::shared_ptr<WriteBacker> wb) = 0;
};

// A UDP packet with its record and flow key.
class PacketAdapter : public UDPPacket {
 public:
  virtual const std::string& Key() const = 0;
  virtual const MetadataPtr& GetMetadata() const = 0;
};
using PacketAdapterPtr = std::unique_ptr<PacketAdapter>;

// Wraps a packet; the key is the text form of its LocalAddr.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// The sending side of one UDP flow.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  virtual void Close() = 0;
  // Runs the send loop until closed.
  virtual Task<void> Process(PacketConn& pc, std::shared_ptr<WriteBackProxy> proxy) = 0;
  // Makes sure the destination has an address.
  virtual Task<Result<void>> ResolveUDP(Metadata& m) = 0;
  // Queues a datagram, or drops it when the queue is full.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<PacketSenderPtr()>& maker) = 0;
  virtual void Delete(const std::string& key) = 0;
  // Local-connection side table of the TUN and tproxy inbounds (full-cone replies).
  virtual bool AddForLocalConn(const std::string& lAddr, const std::string& rAddr,
                               std::shared_ptr<PacketConn> conn) = 0;
  virtual std::shared_ptr<PacketConn> GetForLocalConn(const std::string& lAddr,
                                                      const std::string& rAddr) = 0;
  virtual void DeleteForLocalConn(const std::string& lAddr, const std::string& rAddr) = 0;
  virtual std::pair<std::shared_ptr<std::condition_variable_any>, bool>
  GetOrCreateLockForLocalConn(const std::string& lAddr, const std::string& key) = 0;
  virtual void DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) = 0;
  virtual void RangeForLocalConn(
      const std::string& lAddr,
      const std::function<bool(const std::string&, const std::shared_ptr<PacketConn>&)>& f) = 0;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Both take ownership: the tunnel closes the stream and drops the packet.
  virtual void HandleTCPConn(StreamPtr conn, MetadataPtr m) = 0;
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr m) = 0;
  virtual NatTable& GetNatTable() = 0;
};

}  // namespace veyra::constant
