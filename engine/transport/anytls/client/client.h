// The AnyTLS client: dials the server, wraps TLS, authenticates with the password's digest and
// padding, and opens one stream per proxied connection over the sessions it keeps.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/transport/anytls/client/session_client.h"
#include "engine/transport/socks5/addr.h"
#include "engine/transport/vmess/tls.h"

namespace veyra::transport::anytls {

using constant::Task;

// A TCP connection to `address` (the server's host and port).
using DialFunc =
    std::function<Task<Result<constant::StreamPtr>>(const context::Context&, const std::string&)>;

struct ClientConfig {
  std::string Password;
  std::chrono::steady_clock::duration IdleSessionCheckInterval{};
  std::chrono::steady_clock::duration IdleSessionTimeout{};
  int MinIdleSession = 0;
  std::string Server;  // host:port
  DialFunc Dialer;
  vmess::TLSConfig TLS;  // no REALITY
  session::NowFunc Now;  // the session client's clock; null: the steady clock
};

// The authentication written right after the handshake: the digest, the padding length P
// (big-endian) and P zero bytes. P is the first size the scheme draws for packet 0, 0 when it
// draws none or the check marker, at most 65,535.
std::vector<std::byte> AuthenticationOf(const std::array<std::byte, 32>& passwordSha256,
                                        const padding::PaddingFactory& scheme,
                                        const padding::RandomSource& rng = padding::SystemRandom());

// The session's stream as an owned stream: destroying it closes the stream.
constant::StreamPtr OwnedStream(std::shared_ptr<session::Stream> s);

class Client {
 public:
  // The handshake bound of a new session's TLS.
  static constexpr auto kHandshakeTimeout = std::chrono::seconds(5);

  Client(const context::Context& ctx, ClientConfig cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // An authenticated TLS connection; the session client's dial-out. Dial, TLS and write errors
  // are returned as they are; the TLS handshake gives up after 5 seconds.
  Task<Result<constant::StreamPtr>> CreateOutboundTLSConnection(const context::Context& ctx);
  // A stream whose first data is `destination` in SOCKS address form; destroying it closes it.
  Task<Result<constant::StreamPtr>> CreateProxy(const context::Context& ctx,
                                                const socks5::Addr& destination);
  Result<void> Close();

  const std::shared_ptr<padding::Holder>& Padding() const { return padding_; }
  session::Client& SessionClient() { return *sessionClient_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<padding::Holder> padding_;
  std::shared_ptr<session::Client> sessionClient_;
};

}  // namespace veyra::transport::anytls
