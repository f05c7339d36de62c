// XTLS Vision ("xtls-rprx-vision"): while the inner TLS handshake is watched, every write goes
// out as a padded frame and every read strips one; once the inner traffic is TLS 1.3 with a
// suitable suite, the inner records move on the raw stream beneath the outer TLS. One `Conn`
// per proxied connection, over the VLESS connection; the same type serves the server side.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/common/pool/allocator.h"
#include "engine/constant/conn.h"

namespace veyra::net {
class TlsConn;
}
namespace veyra::tls13 {
class RecordConn;
}

namespace veyra::transport::vless::vision {

using constant::Task;
using UserID = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kCommandContinue = 0;
inline constexpr std::uint8_t kCommandEnd = 1;
inline constexpr std::uint8_t kCommandDirect = 2;

inline constexpr std::size_t kFirstHeader = 21;  // user id, command, content and padding lengths
inline constexpr std::size_t kHeader = 5;
inline constexpr std::size_t kRearHeadroom = 1400;
inline constexpr std::size_t kReshapeAbove = 32768 - kFirstHeader;
inline constexpr std::size_t kUnpaddedFrom = 900;

inline constexpr std::uint16_t kTLS13 = 0x0304;
inline constexpr std::uint16_t kCCM8 = 0x1305;

// The TLS 1.3 suites the filter knows ("" for any other).
std::string_view CipherSuiteName(std::uint16_t id);

// The outer TLS connection found beneath a stream: the raw stream under it, its version and
// its buffered bytes (decrypted and not delivered; received and not decrypted), each drainable.
class Outer {
 public:
  // `s` when it is one of the engine's TLS connections, else the first such beneath layers
  // that pass both directions through unchanged; none otherwise (a WebSocket, HTTP/2 or gRPC
  // stream over TLS is not an outer TLS connection: direct mode would bypass its framing).
  static std::optional<Outer> Find(constant::Stream* s);
  // A stand-in with nothing buffered that reports TLS 1.3, over `raw` (fuzzing the reader).
  static Outer Bare(constant::Stream& raw);

  constant::Stream& Raw() const { return *raw_; }
  std::uint16_t Version() const;
  std::size_t InputSize() const;
  std::size_t TakeInput(std::span<std::byte> out);
  std::size_t RawInputSize() const;
  std::size_t TakeRawInput(std::span<std::byte> out);

 private:
  constant::Stream* raw_ = nullptr;
  net::TlsConn* tls_ = nullptr;
  tls13::RecordConn* record_ = nullptr;
  std::uint16_t version_ = 0;  // for a record connection, known when found
};

// The TLS filter's state, shared by both directions; every field is atomic.
struct Filter {
  std::atomic<int> packetsToFilter{6};
  std::atomic<bool> isTLS{false};
  std::atomic<bool> enableXTLS{false};
  std::atomic<std::uint16_t> cipher{0};
  std::atomic<std::uint16_t> remainingServerHello{0};

  // Inspects one outgoing buffer or incoming chunk while the budget lasts.
  void FilterTLS(std::span<const std::byte> b);
};

// A buffer with room before and after its data, so a frame header goes in front and padding
// behind without moving the content.
class Buffer {
 public:
  Buffer() = default;
  // Room for `front` bytes before and `rear` after `data`.
  Buffer(std::span<const std::byte> data, std::size_t front, std::size_t rear);
  std::span<std::byte> Bytes() { return {mem_.data() + start_, end_ - start_}; }
  std::span<const std::byte> Bytes() const { return {mem_.data() + start_, end_ - start_}; }
  std::size_t Len() const { return end_ - start_; }
  std::size_t Front() const { return start_; }
  std::size_t Rear() const { return mem_.size() - end_; }
  // Grows the data by `n` bytes in front (returns them) or behind (zeroed).
  std::span<std::byte> ExtendHeader(std::size_t n);
  void ExtendZeros(std::size_t n);
  // Drops everything from `n` on.
  void Truncate(std::size_t n) { end_ = start_ + n; }

 private:
  pool::Bytes mem_;
  std::size_t start_ = 0, end_ = 0;
};

// The padding length for `contentLen` bytes: 0 from 900 on; with `tls`, enough to fill 900 plus
// a random 0-499; otherwise a random 0-255.
std::size_t PaddingLength(std::size_t contentLen, bool tls);
// Frames `b` in place: [user id] command, content length, padding length, content, zeros.
// The room needed: 21 (or 5) in front, the padding behind.
void ApplyPadding(Buffer& b, std::uint8_t command, const UserID* id, bool tls);
// Cuts a buffer over 32,747 bytes at its last inner application-data record (at 16,384 without
// one) and returns the tail; shorter buffers give none.
std::optional<Buffer> ReshapeBuffer(Buffer& b);

class Conn final : public constant::Stream {
 public:
  // `upstream` is the VLESS connection; the outer TLS is it or the stream right under it (see
  // Outer::Find). Fails when there is none; `upstream` is then closed.
  static Result<std::unique_ptr<Conn>> New(constant::StreamPtr upstream, const UserID& id);
  // Over an outer layer the caller names (Outer::Bare for the fuzz target).
  static std::unique_ptr<Conn> NewWithOuter(constant::StreamPtr upstream, const UserID& id,
                                            Outer outer);

  constant::Executor GetExecutor() override { return raw_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  // Frames `b` (which needs FrontHeadroom and RearHeadroom of room) while padding lasts.
  Task<Result<void>> WriteBuffer(Buffer b);
  Result<void> CloseWrite() override;
  void Close() override;
  constant::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { raw_->SetWriteDeadline(t); }

  // The raw stream once either direction went direct, else the VLESS connection.
  Stream* Upstream() override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return writeDirect_.load(); }

  std::size_t FrontHeadroom() const { return readFilterUUID_ ? kFirstHeader : kHeader; }
  std::size_t RearHeadroom() const { return kRearHeadroom; }
  bool NeedHandshake() const { return needHandshake_; }
  const Filter& State() const { return filter_; }

 private:
  Conn(constant::StreamPtr upstream, const UserID& id, Outer outer);
  Task<Result<std::size_t>> ReadPath(std::span<std::byte> buf);
  Task<Result<void>> WritePath(std::span<const std::byte> b);
  Task<Result<void>> WriteFramed(Buffer& head);
  std::uint8_t ChooseCommand(const Buffer& b);
  Task<Result<void>> ReadFull(std::span<std::byte> buf);

  constant::StreamPtr upstream_;
  constant::Stream* raw_;
  UserID id_;
  std::optional<Outer> outer_;  // until the first write checked the version and the read drained

  Filter filter_;
  // Write side.
  bool needHandshake_ = true;
  bool writeFilterApplicationData_ = true;
  std::atomic<bool> writeDirect_{false};
  // Read side.
  std::size_t readRemainingContent_ = 0;
  std::size_t readRemainingPadding_ = 0;
  bool readProcess_ = true;
  bool readFilterUUID_ = true;
  std::atomic<std::uint8_t> readLastCommand_{kCommandContinue};
  std::atomic<bool> readDirectAtomic_{false};  // the read path is the raw stream
  bool writePathRaw_ = false;                  // the write path is the raw stream
  bool closed_ = false;
};

}  // namespace veyra::transport::vless::vision
