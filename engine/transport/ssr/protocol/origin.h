// "origin": plain Shadowsocks, nothing added on the wire.
#pragma once

#include "engine/transport/ssr/protocol/protocol.h"

namespace veyra::transport::ssr::protocol {

// Passes bytes through unchanged in both directions. Decode drains the whole of src at once, so a
// partial read is not held back, and the packet methods neither add nor check anything. StreamConn
// and PacketConn return the connection they were given, so no wrapper or per-connection state
// exists.
class Origin final : public Protocol {
 public:
  Result<void> Decode(pool::Buffer& dst, pool::Buffer& src) override {
    dst.Write(src.Bytes());
    src.Reset();
    return {};
  }
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> data) override { return data; }
  Result<void> Encode(pool::Buffer& dst, std::span<const std::byte> data) override {
    dst.Write(data);
    return {};
  }
  Result<void> EncodePacket(pool::Buffer& dst, std::span<const std::byte> data) override {
    dst.Write(data);
    return {};
  }
  constant::PacketConnPtr PacketConn(constant::PacketConnPtr pc) const override { return pc; }
  constant::StreamPtr StreamConn(constant::StreamPtr c, std::span<const std::byte>) const override {
    return c;
  }
};

}  // namespace veyra::transport::ssr::protocol
