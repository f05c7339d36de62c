// The TLS 1.3 server side of an authenticated REALITY client, over the accepted stream, and
// the wrapper the listener hands out.
#pragma once

#include <memory>
#include <string>

#include "engine/common/net/wrapper.h"
#include "engine/common/tls13/hello.h"
#include "engine/common/tls13/record_conn.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace veyra::listener::reality {

using tls13::ClientHello;
using tls13::HelloScan;
using tls13::kMaxHello;
using tls13::ParseClientHello;
using tls13::ScanClientHello;
using tls13::ScannedHello;

// What the server handshake needs besides the ClientHello.
struct HandshakeParams {
  tls13::Suite suite;
  tls13::ByteView clientShare;     // the client's X25519 key share
  tls13::ByteView authKey;         // 32 bytes
  tls13::ByteView certTemplate;    // DER; its last 64 bytes are replaced by the HMAC
  tls13::ByteView certPublicKey;   // the Ed25519 public key, 32 bytes
  EVP_PKEY* signingKey = nullptr;  // the Ed25519 key
};

class RealityConn final : public tls13::RecordConn {
 public:
  // `readAhead` are bytes of the stream already read after the ClientHello.
  RealityConn(constant::StreamPtr up, tls13::ByteView readAhead)
      : RecordConn(std::move(up), readAhead) {}

  // Answers the hello and checks the client's Finished. Called once, before any Read or Write.
  constant::Task<Result<void>> ServerHandshake(const ClientHello& ch, const HandshakeParams& p);
  const std::string& ServerName() const { return serverName_; }

 private:
  std::string serverName_;
};

// What the listener hands out: every stream operation of the REALITY connection, Upstream()
// gives that connection (the TLS state), and CloseWrite closes the whole connection. Reads and
// writes pass through unchanged, so copy loops and the Vision flow look beneath it.
class ConnWrapper final : public net::StreamWrapper {
 public:
  explicit ConnWrapper(std::unique_ptr<RealityConn> c) : WrapperOf(std::move(c)) {}
  RealityConn& Reality() { return static_cast<RealityConn&>(*up_); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  Result<void> CloseWrite() override {
    Close();
    return {};
  }
};

}  // namespace veyra::listener::reality
