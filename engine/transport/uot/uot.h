// UDP over a TCP proxy stream. The client names a reserved destination; version 2 sends a
// request header first. Packets carry their own address (UoT codes 0 IPv4, 1 IPv6, 2 domain)
// unless the request chose connect mode, where only a length precedes each datagram.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/common/net/packet_conn.h"
#include "engine/constant/conn.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::uot {

using constant::Task;

inline constexpr int kVersion = 2;
inline constexpr int kLegacyVersion = 1;
inline constexpr std::string_view kMagicAddress = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kLegacyMagicAddress = "sp.udp-over-tcp.arpa";

// The reserved destination name of a version (1 or 2).
std::string_view RequestDestination(int version);
// True for either reserved name.
bool IsMagicAddress(std::string_view host);

struct Request {
  bool IsConnect = false;
  socks5::Addr Destination;
};

// The version 2 request header: connect flag, SOCKS address.
std::vector<std::byte> EncodeRequest(const Request& r);
Task<Result<Request>> ReadRequest(constant::Stream& s);

// One packet into `out`: [UoT address][u16 length][data], or [u16 length][data] in connect
// mode. The bytes used; "short buffer" when `out` is too small, an error for data over 65535.
Result<std::size_t> EncodePacket(std::span<std::byte> out, socks5::AddrView addr,
                                 std::span<const std::byte> data, bool connect);
// The largest encoded size of a packet with `n` data bytes.
inline constexpr std::size_t MaxPacketSize(std::size_t n) { return 1 + 1 + 255 + 2 + 2 + n; }

// Reads one packet; the data lands in the front of `buf` (a longer datagram is cut to it, the
// rest discarded). Failures wrap their cause under "UoT read".
struct Packet {
  std::size_t n;
  socks5::Addr addr;  // empty in connect mode
};
Task<Result<Packet>> ReadPacket(constant::Stream& s, std::span<std::byte> buf, bool connect);

// A packet connection over a stream, for either end: one reader and one writer at a time (wrap
// it with NewThreadSafePacketConn for several writers).
class Conn final : public net::StreamPacketConn {
 public:
  // `request`: sent in front of the first packet (a version 2 client); none otherwise.
  // In connect mode `peer` is the one destination reported for every read.
  Conn(constant::StreamPtr s, bool connect, std::optional<Request> request = std::nullopt,
       constant::Addr peer = nullptr);

  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;

 private:
  bool connect_;
  std::optional<Request> request_;
  constant::Addr peer_;
};

// The engine address of a SOCKS address (an IP endpoint, or host:port text), network "udp".
constant::Addr ToNetAddr(socks5::AddrView a);

}  // namespace veyra::transport::uot
