/*
 * Ties a received datagram to its metadata and flow key, and supplies the default batch write-back
 * of both reply interfaces. The adapter owns the packet and passes the packet calls on to it.
 */
#include "engine/constant/tunnel.h"

namespace veyra::constant {

namespace {

// Awaits each reply before starting the next, so order holds, and stops at the first error: if the
// second of three fails, the third is not tried. An empty batch succeeds.
template <class Target>
Task<Result<void>> WriteBackEach(Target& t, std::span<const WriteBackDatagram> batch) {
  for (const auto& d : batch)
    if (auto r = co_await t.WriteBack(d.data, *d.from); !r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

class packetAdapter final : public PacketAdapter {
 public:
  packetAdapter(UDPPacketPtr p, MetadataPtr m)
      : packet_(std::move(p)), metadata_(std::move(m)) {
    auto la = packet_->LocalAddr();
    // Stored because Key() returns a reference; without a local address the key is empty.
    key_ = la ? la->String() : std::string();
  }
  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  Addr LocalAddr() const override { return packet_->LocalAddr(); }
  Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    return packet_->WriteBack(b, from);
  }
  // Forwarded, not inherited, so that a packet's own batch override is still used.
  Task<Result<void>> WriteBackBatch(std::span<const WriteBackDatagram> batch) override {
    return packet_->WriteBackBatch(batch);
  }
  const std::string& Key() const override { return key_; }
  const MetadataPtr& GetMetadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

Task<Result<void>> UDPPacket::WriteBackBatch(std::span<const WriteBackDatagram> batch) {
  return WriteBackEach(*this, batch);
}

Task<Result<void>> WriteBacker::WriteBackBatch(std::span<const WriteBackDatagram> batch) {
  return WriteBackEach(*this, batch);
}

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_unique<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace veyra::constant
