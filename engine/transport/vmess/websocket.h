// WebSocket transport (RFC 6455): the client upgrade with optional TLS and early data, the
// HTTP-upgrade mode without frames, the server upgrade, and the binary frame connection.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/net/buffered_conn.h"
#include "engine/transport/vmess/tls.h"

namespace veyra::transport::vmess {

// Header name to its values; names as given (the client writes them in byte order).
using Header = std::map<std::string, std::vector<std::string>>;

struct WebsocketConfig {
  std::string Host;  // without port: URL host and default Host header
  std::string Port;
  std::string Path;  // may hold a query; an "ed" key configures early data
  Header Headers;    // a "Host" entry overrides the Host header
  bool TLS = false;
  std::optional<::veyra::transport::vmess::TLSConfig> TLSConfig;  // absent: ALPN "http/1.1"
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;  // empty: early data is appended to the path
  std::string ClientFingerprint;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The early-data rule of a path: a decimal "ed" query value becomes `maxEarlyData`, the header
// becomes "Sec-WebSocket-Protocol" and "ed" leaves the path (other keys re-encoded in ascending
// order). Anything else leaves all three unchanged.
void ApplyEarlyDataRule(std::string& path, int& maxEarlyData, std::string& headerName);

// Client entry. The "ed" rule is applied to a copy of `cfg` (the caller's record is never
// rewritten, so concurrent dials may share it). With early data the result is returned at once
// and the upgrade is made by its first write.
constant::Task<Result<constant::StreamPtr>> StreamWebsocketConn(const context::Context& ctx,
                                                                constant::StreamPtr conn,
                                                                const WebsocketConfig& cfg);

// What the server entry needs of the HTTP server that accepted the request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  // Records the status; the head goes out with Flush.
  virtual void WriteHeader(int status) = 0;
  virtual constant::Task<Result<void>> Flush() = 0;
  // False for writers that cannot hand over their connection (HTTP/2).
  virtual bool CanHijack() const = 0;
  // The connection and the bytes already read past the request head.
  virtual Result<std::pair<constant::StreamPtr, std::vector<std::byte>>> Hijack() = 0;
};

// An HTTP/1.1 response writer over a stream whose request head has been read.
class StreamResponseWriter final : public ResponseWriter {
 public:
  StreamResponseWriter(constant::StreamPtr conn, std::vector<std::byte> unread);
  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override { status_ = status; }
  constant::Task<Result<void>> Flush() override;
  bool CanHijack() const override { return true; }
  Result<std::pair<constant::StreamPtr, std::vector<std::byte>>> Hijack() override;

 private:
  constant::StreamPtr conn_;
  std::vector<std::byte> unread_;
  Header headers_;
  int status_ = 200;
  bool flushed_ = false;
};

// A request head as the server entry reads it: header names canonical.
struct UpgradeRequest {
  std::string Method;
  std::string Target;
  Header Headers;
  // The first value of `name` (canonical form), or empty.
  std::string Get(const std::string& name) const;
};

// True when "Upgrade" is exactly "websocket" and "Sec-WebSocket-Key" is missing or empty.
bool IsV2rayHttpUpdate(const UpgradeRequest& r);

// Server entry: answers 101 and returns the connection, framed unless in HTTP-upgrade mode,
// with the early data of "Sec-WebSocket-Protocol" (any base64 alphabet) read first.
constant::Task<Result<constant::StreamPtr>> StreamUpgradedWebsocketConn(ResponseWriter& w,
                                                                        const UpgradeRequest& r);

// The accept value of a key (SHA-1 over its first 24 bytes, zero-filled, and the GUID).
std::string GetSecAccept(std::string_view key);

// Reads an HTTP/1.1 head (request or response) of at most 64 KiB from `conn`; returns the head
// text (without the empty line) and the bytes read past it.
constant::Task<Result<std::pair<std::string, std::vector<std::byte>>>> ReadHead(
    constant::Stream& conn);

struct ResponseHead {
  int StatusCode = 0;
  std::string Status;  // "101 Switching Protocols"
  Header Headers;      // canonical names
  std::string Get(const std::string& name) const;
};
Result<ResponseHead> ParseResponseHead(std::string_view head);
Result<UpgradeRequest> ParseRequestHead(std::string_view head);

// Frame codec.
enum class OpCode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10
};

struct FrameHeader {
  bool Fin = true;
  std::uint8_t OpCode = 2;
  bool Masked = false;
  std::uint32_t Mask = 0;  // wire bytes, least significant first
  std::uint64_t Length = 0;
};

inline constexpr std::size_t kMaxFrameHeader = 14;
// The header at the start of `in`, with its size; nullopt when more bytes are needed. Lengths
// of 2^63 and above fail.
Result<std::optional<std::pair<FrameHeader, std::size_t>>> ParseFrameHeader(
    std::span<const std::byte> in);
// Writes `h` into `out`; returns its size.
std::size_t PutFrameHeader(const FrameHeader& h, std::span<std::byte, kMaxFrameHeader> out);

enum class Side { Client, Server };

// The frame connection over `conn` (which it owns): each write one binary frame, reads yield
// text and binary payloads, pings are answered. Close sends status 1000 first.
constant::StreamPtr NewWebsocketConn(constant::StreamPtr conn, Side side);

}  // namespace veyra::transport::vmess
