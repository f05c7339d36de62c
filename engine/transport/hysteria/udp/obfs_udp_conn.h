// A UDP socket whose every datagram is obfuscated; the video-call disguise puts a 13-byte
// header of its own before the obfuscated payload.
#pragma once

#include <atomic>
#include <memory>

#include "engine/common/net/async_mutex.h"
#include "engine/common/pool/allocator.h"
#include "engine/constant/conn.h"
#include "engine/transport/hysteria/obfs/obfs.h"

namespace veyra::transport::hysteria::udp {

using constant::Task;

inline constexpr std::size_t kMaxDatagram = 65535;

// "hysteria: datagram too large for obfuscation"; nothing is sent.
const Error& ErrDatagramTooLarge();

class ObfsUDPConn : public constant::PacketConn {
 public:
  ObfsUDPConn(constant::PacketConnPtr conn, obfs::ObfuscatorPtr obfs);

  // Connection
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  // PacketConn
  constant::Executor GetExecutor() override { return conn_->GetExecutor(); }
  // Skips datagrams that fail deobfuscation.
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  // Returns the length of `data`; a datagram whose obfuscated form does not fit 65,535 bytes
  // fails with ErrDatagramTooLarge().
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;
  void Close() override { conn_->Close(); }
  constant::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { conn_->SetWriteDeadline(t); }
  constant::PacketConn* Upstream() override { return conn_.get(); }

 protected:
  // The disguise's header, written before the payload of every datagram.
  virtual std::size_t HeaderLen() const { return 0; }
  virtual void WriteHeader(std::span<std::byte>) {}

 private:
  // The payload of one received datagram, deobfuscated into `out`: its length, or nothing when
  // it is to be skipped.
  std::optional<std::size_t> Decode(std::span<const std::byte> in, std::span<std::byte> out) const;

  constant::PacketConnPtr conn_;
  obfs::ObfuscatorPtr obfs_;
  net::AsyncMutex readMu_, writeMu_;
  pool::Bytes readBuf_, writeBuf_;
  constant::Chain chain_;
};

// The video-call disguise: A1 08, a big-endian sequence number that counts up per datagram from
// a random start below 65,536, then 00 10 11 18 30 22 30 and the obfuscated payload. A
// datagram of 13 bytes or fewer reads as zero bytes.
class VideoCallUDPConn final : public ObfsUDPConn {
 public:
  VideoCallUDPConn(constant::PacketConnPtr conn, obfs::ObfuscatorPtr obfs, std::uint32_t seq);
  std::uint32_t Sequence() const { return seq_.load(); }

 protected:
  std::size_t HeaderLen() const override { return 13; }
  void WriteHeader(std::span<std::byte> h) override;

 private:
  std::atomic<std::uint32_t> seq_;
};

// Logs "new wechat" at info level (the protocol's own word); the dummy obfuscator when none.
std::unique_ptr<VideoCallUDPConn> NewVideoCallUDPConn(constant::PacketConnPtr conn,
                                                      obfs::ObfuscatorPtr obfs);

}  // namespace veyra::transport::hysteria::udp
