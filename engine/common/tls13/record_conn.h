// The TLS 1.3 record layer over a stream, shared by the server and client handshakes: record
// reading and sealing, KeyUpdate, alerts and close_notify. A handshake (in a subclass) drives
// it through the protected part, then sets `established_`.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "engine/common/pool/allocator.h"
#include "engine/common/tls13/tls13.h"
#include "engine/constant/conn.h"

namespace veyra::tls13 {

class RecordConn : public constant::Stream {
 public:
  // `readAhead` are bytes of the stream already read (they start the first record).
  RecordConn(constant::StreamPtr up, ByteView readAhead);
  ~RecordConn() override;

  // Stream
  constant::Executor GetExecutor() override { return up_->GetExecutor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  Result<void> CloseWrite() override {
    Close();
    return {};
  }
  // Sends close_notify when that cannot collide with a write in progress, then closes.
  void Close() override;
  constant::Addr LocalAddr() const override { return up_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { up_->SetWriteDeadline(t); }
  constant::Stream* Upstream() override { return up_.get(); }

  std::uint16_t CipherSuite() const { return suite_.id; }
  // The stream below, taken back before any byte went through this layer.
  constant::StreamPtr TakeStream() { return std::move(up_); }
  // For a layer that takes the stream over below TLS: plaintext already decrypted and not yet
  // delivered, then record bytes read from the stream and not yet opened. Each may be drained.
  ByteView UndeliveredPlaintext() const;
  void DrainPlaintext(std::size_t n);
  ByteView UnreadRecordBytes() const;
  void DrainRecordBytes(std::size_t n);

 protected:
  struct Record {
    std::uint8_t type;             // the high bit marks a record that came unprotected
    std::span<std::uint8_t> body;  // into in_, valid until the next record
  };
  constant::Task<Result<void>> Fill(std::size_t need);
  // The next record, decrypted when the read key is set.
  constant::Task<Result<Record>> ReadRecord();
  constant::Task<Result<void>> WriteRaw(std::span<const std::uint8_t> data);
  void MaybeRelease();
  // A whole record waits in the read buffer, so reading it needs no wait.
  bool WholeRecordBuffered() const;
  // Where the next record may be decrypted straight into the reader's buffer (saving the copy
  // out of the read buffer): a whole TLS 1.3 record whose content fits `room`; else null.
  std::uint8_t* DirectTarget(std::span<std::byte> room);
  // Opens that record into `out`; the record's body is then its content at `out`.
  Result<Record> OpenDirect(std::uint8_t* out);

  constant::StreamPtr up_;
  Suite suite_;
  RecordCipher readCipher_, writeCipher_;
  std::atomic<bool> established_{false};
  bool acceptTickets_ = false;  // a client: NewSessionTicket goes to OnSessionTicket
  // A NewSessionTicket message (header included); dropped unless a client keeps tickets.
  virtual Result<void> OnSessionTicket(ByteView) { return {}; }
  // A server that turned down 0-RTT drops records it cannot open, up to this many bytes.
  std::size_t skipUndecryptable_ = 0;
  // Trial decryption: the next protected record is first opened on a copy with this mask
  // XORed into the start of its body, then as it came; `trialMatched_` tells which opened.
  Bytes trialMask_;
  std::optional<bool> trialMatched_;

 private:
  constant::Task<Result<void>> HandlePostHandshake(std::span<std::uint8_t> msgs);
  constant::Task<Result<void>> SendKeyUpdate();
  constant::Task<Result<void>> LockWrite();
  void UnlockWrite();

  // Read side: a pooled block only while a record is partly read or content is undelivered;
  // an idle connection keeps just the few header bytes it may have read.
  pool::Bytes in_;
  std::size_t inStart_ = 0, inEnd_ = 0;
  std::size_t plainOff_ = 0, plainLen_ = 0;
  std::array<std::uint8_t, kRecordHeader> small_{};
  std::size_t smallLen_ = 0;
  bool eof_ = false;
  std::optional<Error> readErr_;
  // One writer at a time (Write, a KeyUpdate answer, close_notify); a Write parks on a timer
  // while the read side sends its answer.
  std::atomic<bool> writing_{false};
  std::atomic<bool> closed_{false};
  bool keyUpdatePending_ = false;  // the peer asked for our new key while a Write was running
  struct Waiter;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace veyra::tls13
