// The TLS 1.3 server side of an authenticated REALITY client, over the accepted stream, and
// the wrapper the listener hands out.
#pragma once

#include <atomic>
#include <memory>

#include "engine/common/net/wrapper.h"
#include "engine/common/pool/allocator.h"
#include "engine/listener/reality/hello.h"
#include "engine/listener/reality/tls13.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace veyra::listener::reality {

// What the server handshake needs besides the ClientHello.
struct HandshakeParams {
  tls13::Suite suite;
  tls13::ByteView clientShare;     // the client's X25519 key share
  tls13::ByteView authKey;         // 32 bytes
  tls13::ByteView certTemplate;    // DER; its last 64 bytes are replaced by the HMAC
  tls13::ByteView certPublicKey;   // the Ed25519 public key, 32 bytes
  EVP_PKEY* signingKey = nullptr;  // the Ed25519 key
};

class RealityConn final : public constant::Stream {
 public:
  // `readAhead` are bytes of the stream already read after the ClientHello.
  RealityConn(constant::StreamPtr up, tls13::ByteView readAhead);
  ~RealityConn() override;

  // Answers the hello and checks the client's Finished. Called once, before any Read or Write.
  constant::Task<Result<void>> ServerHandshake(const ClientHello& ch, const HandshakeParams& p);
  std::uint16_t CipherSuite() const { return suite_.id; }
  const std::string& ServerName() const { return serverName_; }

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

 private:
  struct Record {
    std::uint8_t type;
    std::span<std::uint8_t> body;  // into in_, valid until the next record
  };
  constant::Task<Result<void>> Fill(std::size_t need);
  // The next record, decrypted when the read key is set.
  constant::Task<Result<Record>> ReadRecord();
  constant::Task<Result<void>> HandlePostHandshake(std::span<std::uint8_t> msgs);
  constant::Task<Result<void>> SendKeyUpdate();
  constant::Task<Result<void>> LockWrite();
  void UnlockWrite();
  constant::Task<Result<void>> WriteRaw(std::span<const std::uint8_t> data);
  void MaybeRelease();

  constant::StreamPtr up_;
  tls13::Suite suite_;
  std::string serverName_;
  tls13::RecordCipher readCipher_, writeCipher_;
  // Read side: a pooled block only while a record is partly read or content is undelivered;
  // an idle connection keeps just the few header bytes it may have read.
  pool::Bytes in_;
  std::size_t inStart_ = 0, inEnd_ = 0;
  std::size_t plainOff_ = 0, plainLen_ = 0;
  std::array<std::uint8_t, tls13::kRecordHeader> small_{};
  std::size_t smallLen_ = 0;
  bool eof_ = false;
  std::optional<Error> readErr_;
  // One writer at a time (Write, a KeyUpdate answer, close_notify); a Write parks on a timer
  // while the read side sends its answer.
  std::atomic<bool> writing_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> established_{false};
  bool keyUpdatePending_ = false;  // the peer asked for our new key while a Write was running
  struct Waiter;
  std::unique_ptr<Waiter> waiter_;
};

// What the listener hands out: every stream operation of the REALITY connection, Upstream()
// gives that connection (the TLS state), and CloseWrite closes the whole connection.
class ConnWrapper final : public net::StreamWrapper {
 public:
  explicit ConnWrapper(std::unique_ptr<RealityConn> c) : WrapperOf(std::move(c)) {}
  RealityConn& Reality() { return static_cast<RealityConn&>(*up_); }
  Result<void> CloseWrite() override {
    Close();
    return {};
  }
};

}  // namespace veyra::listener::reality
