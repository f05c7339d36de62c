// The Hysteria2 client: one QUIC connection at a time, made at the first dial (and again after
// it was lost), logged in over HTTP/3, then carrying a bidirectional stream per TCP connection
// and datagrams per UDP session. Closing with an error fails every later dial with it.
#pragma once

#include <memory>
#include <mutex>

#include "engine/common/net/async_mutex.h"
#include "engine/transport/hysteria2/config.h"

namespace veyra::transport::hysteria2 {

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientConfig cfg);
  ~Client();

  // A stream to `addr` ("host:port") once the server accepted it.
  Task<Result<constant::StreamPtr>> DialTCP(const context::Context& ctx, std::string addr);
  // A new UDP session; "UDP disabled by server" when the login said so.
  Task<Result<constant::PacketConnPtr>> ListenUDP(const context::Context& ctx);
  void Close(Error why);

  struct Conn;

 private:
  explicit Client(ClientConfig cfg);
  Task<Result<std::shared_ptr<Conn>>> Connection(const context::Context& ctx);
  Task<Result<std::shared_ptr<Conn>>> Connect(const context::Context& ctx);

  ClientConfig cfg_;
  net::AsyncMutex connecting_;
  std::mutex mu_;  // over the fields below; never held across a suspension
  std::shared_ptr<Conn> conn_;
  Error closed_;
};

// Fast open: `s` (a proxy stream whose TCPRequest is sent) before the server answered. Its
// first read takes the TCPResponse; a refusal closes the stream and fails that read and every
// later one with the server's message.
constant::StreamPtr NewFastOpenConn(constant::StreamPtr s);

}  // namespace veyra::transport::hysteria2
