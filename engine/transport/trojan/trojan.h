// Trojan client codec: the password key, the request header, and the UDP frames carried after a
// UDP-associate header (SOCKS address, u16 length, CRLF, payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/net/async_mutex.h"
#include "engine/constant/conn.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::trojan {

using constant::Task;

inline constexpr std::uint8_t kCommandTCP = 1;
inline constexpr std::uint8_t kCommandUDP = 3;
inline constexpr std::uint8_t kCommandMux = 0x7f;
// The largest payload of one UDP frame.
inline constexpr std::size_t kMaxPayloadSize = 8192;
// The buffer WaitReadFrom reads a frame into.
inline constexpr std::size_t kWaitBufferSize = 16384;

// Lower-case hex of SHA-224 of the password: 56 characters.
std::string Key(std::string_view password);

// key, CRLF, command, address, CRLF as one write.
Task<Result<void>> WriteHeader(constant::Stream& w, std::string_view hexPassword,
                               std::uint8_t command, socks5::AddrView addr);

// Writes `payload` as one frame with one write; a payload above kMaxPayloadSize fails before
// anything is written (pieces of it would reach the target as separate datagrams).
Task<Result<std::size_t>> WritePacket(constant::Stream& w, socks5::AddrView addr,
                                      std::span<const std::byte> payload);

struct Packet {
  constant::Addr from;
  std::size_t n = 0;       // payload bytes at the front of the buffer
  std::size_t remain = 0;  // bytes of the frame still unread
};
// Reads one frame head and as much payload as `buf` holds (`buf` must hold an address,
// kMaxAddrLen bytes). Errors: "read addr error", "parse addr error", "read length error",
// "packet invalid", "read crlf error", "read packet error".
Task<Result<Packet>> ReadPacket(constant::Stream& r, std::span<std::byte> buf);

// UDP over one Trojan stream whose header is written. One task writes.
class PacketConn final : public constant::PacketConn {
 public:
  explicit PacketConn(constant::StreamPtr s);

  // Connection
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  // PacketConn
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  // A frame longer than `buf` is cut to its size like any datagram; the rest is skipped.
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  // One whole frame in a pooled buffer; a domain source gives no address.
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }

  constant::Stream& Stream() { return *s_; }

 private:
  constant::StreamPtr s_;
  net::AsyncMutex mux_;
  constant::Chain chain_;
};

}  // namespace veyra::transport::trojan
