#include "engine/constant/tunnel.h"

namespace veyra::constant {

namespace {

class packetAdapter final : public PacketAdapter {
 public:
  packetAdapter(UDPPacketPtr p, MetadataPtr m)
      : packet_(std::move(p)), metadata_(std::move(m)) {
    auto la = packet_->LocalAddr();
    key_ = la ? la->String() : std::string();
  }
  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  Addr LocalAddr() const override { return packet_->LocalAddr(); }
  Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    return packet_->WriteBack(b, from);
  }
  const std::string& Key() const override { return key_; }
  const MetadataPtr& GetMetadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_unique<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace veyra::constant
