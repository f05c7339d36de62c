// Hysteria version 1 (protocol 3) messages: the hellos of the control stream, the request and
// response that open every other stream, and the UDP message of a datagram. Big-endian; a
// boolean reads true for any non-zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/constant/conn.h"

namespace veyra::transport::hysteria::core {

using constant::Task;
using Bytes = std::vector<std::byte>;

inline constexpr std::uint8_t kProtocolVersion = 3;
inline constexpr std::size_t kServerHelloHeadLen = 1 + 8 + 8 + 2;
inline constexpr std::size_t kServerResponseHeadLen = 1 + 4 + 2;
// Session id, host length, port, message id, fragment id and count, data length.
inline constexpr std::size_t kUdpMessageFixedLen = 4 + 2 + 2 + 2 + 1 + 1 + 2;

struct ClientHello {
  std::uint64_t SendBPS = 0;
  std::uint64_t RecvBPS = 0;
  Bytes Auth;
};

struct ServerHello {
  bool OK = false;
  std::uint64_t SendBPS = 0;
  std::uint64_t RecvBPS = 0;
  std::string Message;
};

struct ClientRequest {
  bool UDP = false;
  std::string Host;
  std::uint16_t Port = 0;
};

struct ServerResponse {
  bool OK = false;
  std::uint32_t UDPSessionID = 0;
  std::string Message;
};

struct UdpMessage {
  std::uint32_t SessionID = 0;
  std::string Host;
  std::uint16_t Port = 0;
  std::uint16_t MsgID = 0;
  std::uint8_t FragID = 0;
  std::uint8_t FragCount = 1;
  Bytes Data;

  std::size_t HeaderSize() const { return kUdpMessageFixedLen + Host.size(); }
  std::size_t Size() const { return HeaderSize() + Data.size(); }
};

// The version byte and the hello; auth over 65,535 bytes fails.
Result<Bytes> EncodeClientHello(const ClientHello& h);
// A host over 65,535 bytes fails.
Result<Bytes> EncodeClientRequest(const ClientRequest& r);
Result<Bytes> EncodeUdpMessage(const UdpMessage& m);

// Whole messages from the front of `in` (bytes after them are ignored); a message cut short
// fails with ErrUnexpectedEOF().
Result<ServerHello> DecodeServerHello(std::span<const std::byte> in);
Result<ServerResponse> DecodeServerResponse(std::span<const std::byte> in);
Result<UdpMessage> DecodeUdpMessage(std::span<const std::byte> in);

// Read exactly one message from the stream.
Task<Result<ServerHello>> ReadServerHello(constant::Stream& s);
Task<Result<ServerResponse>> ReadServerResponse(constant::Stream& s);

// "host:port" from a host and port, the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::uint16_t port);
// Splits "host:port" (an IPv6 host in brackets); the port a decimal number up to 65535.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view s);

}  // namespace veyra::transport::hysteria::core
