// gRPC tunnel: a proxy stream inside one bidirectional-streaming gRPC call over HTTP/2. Each
// chunk written is one gRPC message whose protobuf body holds one bytes field (number 1). The
// client keeps one HTTP/2 connection per outbound and opens a call per proxied connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/net/async_mutex.h"
#include "engine/common/net/http2/client.h"
#include "engine/transport/vmess/tls.h"

namespace veyra::transport::gun {

struct Config {
  std::string ServiceName;  // empty: "GunService"
  std::string Host;         // the call's authority
  std::string ClientFingerprint;
};

// The call's path: "/" + service + "/Tun", the name as given.
std::string CallPath(const std::string& serviceName);

// The message head for a payload of `len` bytes: the 5-byte gRPC prefix, the protobuf tag and
// the length varint (6 to 15 bytes). Returns the count written into `out`.
inline constexpr std::size_t kFrontHeadroom = 16;
std::size_t PutMessageHeader(std::span<std::byte, kFrontHeadroom> out, std::uint64_t len);

// Reads messages from a body stream, handing out their payloads in pieces of any size.
class MessageReader {
 public:
  explicit MessageReader(constant::StreamPtr body);
  // Payload bytes; ErrEOF() at the end of the body. "invalid length" for a bad varint.
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf);
  void Close();

 private:
  constant::Task<Result<std::byte>> Byte();
  constant::Task<Result<void>> Fill();
  constant::Task<Result<std::size_t>> Take(std::span<std::byte> buf);
  constant::StreamPtr body_;
  std::vector<std::byte> buf_;
  std::size_t r_ = 0, w_ = 0;
  std::uint64_t remain_ = 0;
};

using DialFunc = std::function<constant::Task<Result<constant::StreamPtr>>(
    const context::Context& ctx, const std::string& network, const std::string& address)>;

// One HTTP/2 client transport, shared by every call of an outbound.
class TransportWrap {
 public:
  TransportWrap(DialFunc dial, std::optional<vmess::TLSConfig> tls, std::string fingerprint,
                std::optional<vmess::RealityConfig> reality);
  // A connection with room for one more call, dialling a new one when there is none.
  constant::Task<Result<std::shared_ptr<net::http2::ClientConn>>> Conn(const context::Context& ctx);
  // The addresses of the last connection dialled (none before the first).
  constant::Addr RemoteAddr() const;
  constant::Addr LocalAddr() const;

 private:
  constant::Task<Result<constant::StreamPtr>> DialTLS(const context::Context& ctx);

  DialFunc dial_;
  std::optional<vmess::TLSConfig> tls_;
  std::string fingerprint_;
  std::optional<vmess::RealityConfig> reality_;
  net::AsyncMutex dialMu_;
  mutable std::mutex mu_;
  std::shared_ptr<net::http2::ClientConn> conn_;
  constant::Addr remote_, local_;
};

std::shared_ptr<TransportWrap> NewHTTP2Client(DialFunc dial, std::optional<vmess::TLSConfig> tls,
                                              std::string fingerprint,
                                              std::optional<vmess::RealityConfig> reality);

// The call is set up in the background; its failure shows on the first read or write.
constant::StreamPtr StreamGunWithTransport(std::shared_ptr<TransportWrap> t, const Config& cfg);
// A transport whose dial returns `conn` (once), then StreamGunWithTransport on it.
constant::StreamPtr StreamGunWithConn(constant::StreamPtr conn, std::optional<vmess::TLSConfig> tls,
                                      const Config& cfg,
                                      std::optional<vmess::RealityConfig> reality);

}  // namespace veyra::transport::gun

#include "engine/common/net/http2/server.h"

namespace veyra::transport::gun {

// Called with one stream connection per call; the call ends when it returns.
using ConnHandler = std::function<constant::Task<void>(constant::StreamPtr)>;

// Serves POST "/" + service + "/Tun" with a "Content-Type" starting "application/grpc"; every
// other request goes to `fallback`, or is answered 404 without one. Calls end with the
// trailer "grpc-status: 0".
net::http2::Handler NewServerHandler(const std::string& serviceName, ConnHandler handler,
                                     net::http2::Handler fallback = nullptr);

// An HTTP/2 server (30 s idle) over `conn` running `h`.
constant::Task<void> ServeH2(constant::StreamPtr conn, net::http2::Handler h);

}  // namespace veyra::transport::gun
