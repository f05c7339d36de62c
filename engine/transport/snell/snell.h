// The Snell client protocol over the AEAD chunk stream: the request headers, the server's reply
// in front of its data, the UDP framing (one chunk per datagram) and the end-of-request marker
// of reusable connections (a zero-length chunk).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/common/net/signal.h"
#include "engine/common/net/wrapper.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::snell {

using constant::Task;

inline constexpr std::uint8_t kCommandConnect = 1;
inline constexpr std::uint8_t kCommandConnectV2 = 5;
inline constexpr std::uint8_t kCommandUDP = 6;
inline constexpr std::uint8_t kCommandUDPForward = 1;
inline constexpr std::uint8_t kReplyTunnel = 0;
inline constexpr std::uint8_t kReplyError = 2;
// The payload limit of one chunk, and so of one UDP packet (command, address, payload).
inline constexpr std::size_t kMaxChunk = 0x3FFF;
inline constexpr std::size_t kUDPBufferSize = 16384;

class Pool;

// A Snell connection over `up`, the AEAD chunk stream (any stream that hands out one chunk per
// read and reports a zero-length chunk as ErrZeroChunk()). Its first read takes the server's
// reply; writes go to the stream unchanged.
class Snell final : public net::StreamWrapper {
 public:
  explicit Snell(constant::StreamPtr up) : net::StreamWrapper(std::move(up)) {}

  // Stream
  // The first read of a request fails with "server reported code: %d, message: %s" on an
  // error reply and "command not support" on an unknown one. A failure while the reply byte
  // itself is read leaves the reply unread. After the reply, the server's end marker (a
  // version-2 server ends each request with one) reads as ErrEOF().
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  int NativeHandle() override { return -1; }

  bool Reply() const { return reply_; }

 private:
  friend class Pool;
  friend class PoolConn;

  // State of a request on a reusable connection; touched by its owner only, and by the pool
  // once the owner has handed it back.
  struct EndMarker {
    explicit EndMarker(const constant::Executor& ex) : done(ex) {}
    net::Signal done;
    std::atomic<bool> finished{false};  // `result` is set
    Result<void> result;
  };
  Task<Result<std::size_t>> ReadData(std::span<std::byte> buf);
  // Sends the end marker on a task of its own, once per request.
  static void StartEndMarker(const std::shared_ptr<Snell>& s);
  // Ready for the next request's reply.
  void ResetRequest();

  bool reply_ = false;
  bool endRead_ = false;  // the server's end marker was read
  std::shared_ptr<EndMarker> end_;
};

// 01, the command (5 for version 2, else 1), 00, the host length and host, the port: one write.
// A host over 255 bytes is refused.
Task<Result<void>> WriteHeader(constant::Stream& conn, std::string_view host, std::uint16_t port,
                               int version);
// 01 06 00; below version 3 "unsupport UDP version" and nothing is written.
Task<Result<void>> WriteUDPHeader(constant::Stream& conn, int version);
// One zero-length chunk: the end of this side's request on a reusable connection.
Task<Result<void>> HalfClose(constant::Stream& conn);

// One datagram to `addr` as one chunk: 01, the Snell address, the payload. A packet over 16383
// bytes fails and nothing is sent.
Task<Result<std::size_t>> WritePacket(constant::Stream& w, socks5::AddrView addr,
                                      std::span<const std::byte> payload);
struct Packet {
  constant::Addr from;  // "udp" IP endpoint
  std::size_t n = 0;    // bytes copied into the caller's buffer
};
// One chunk read through `r` (a Snell, so the first read also takes the reply) and decoded; the
// payload is cut to `buf`.
Task<Result<Packet>> ReadPacket(constant::Stream& r, std::span<std::byte> buf);
// The decoding of one server-to-client packet (the seam ReadPacket uses).
Result<Packet> DecodePacket(std::span<const std::byte> pkt, std::span<std::byte> buf);
// The client-to-server packet into `out` (at least kMaxChunk bytes); its length.
Result<std::size_t> EncodePacket(std::span<std::byte> out, socks5::AddrView addr,
                                 std::span<const std::byte> payload);

// The UDP view of one Snell connection: reads and writes each one packet at a time.
constant::PacketConnPtr NewPacketConn(constant::StreamPtr snell);

const Error& ErrCommandNotSupport();      // "command not support"
const Error& ErrUnsupportUDPVersion();    // "unsupport UDP version"
const Error& ErrInsufficientUDPLength();  // "insufficient UDP length"
const Error& ErrIPVersionInvalid();       // "ip version invalid"

}  // namespace veyra::transport::snell
