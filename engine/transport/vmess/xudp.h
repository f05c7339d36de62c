// XUDP: UDP with per-packet addresses in Mux.Cool frames of session 0, over any stream that the
// outer protocol (VMess or VLESS, mux command) opened. The client's first frame is New with the
// destination and the 8-byte global ID (left out when all zero), later frames Keep with the
// packet's destination; the server's Keep frames carry the packet's source.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/net/packet_conn.h"
#include "engine/common/net/wrapper.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::xudp {

using constant::Task;
using GlobalID = std::array<std::byte, 8>;

// Appends one client frame: New (with `gid` unless all zero) when `first`, else Keep; network
// UDP, `dest`, then the payload (at most 65535 bytes, else "xudp: packet too large").
Result<void> AppendFrame(std::vector<std::byte>& out, bool first, socks5::AddrView dest,
                         const GlobalID& gid, std::span<const std::byte> payload);

// One frame as the reader sees it.
struct Frame {
  std::uint8_t Status = 0;    // mux::SessionStatus
  socks5::Addr Source;        // empty: none in the frame
  std::span<std::byte> Data;  // in the reader's buffer; empty without data
};
// Reads one frame into `buf` (data over buf.size() is cut to it, the rest read and dropped).
// Metadata over 512 bytes fails with "invalid metalen".
Task<Result<Frame>> ReadFrame(constant::Stream& s, std::span<std::byte> buf);

// The client packet connection over `s`. Reads skip keep-alives and frames without data; an
// End frame is end of stream. A server Keep without an address comes from `dest`, the
// sub-connection's destination.
class PacketConn final : public net::StreamPacketConn {
 public:
  PacketConn(constant::StreamPtr s, socks5::Addr dest, GlobalID gid);

  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;

 private:
  socks5::Addr dest_;
  GlobalID gid_;
  bool sent_ = false;
  std::vector<std::byte> out_;
};

}  // namespace veyra::transport::xudp
