// Hysteria2's proxy-stream and datagram codecs: TCPRequest and TCPResponse at the head of a
// proxy stream, UDPMessage in each QUIC datagram, and the peek that tells a proxy stream from an
// HTTP/3 request stream. Bytes in, values or errors out; nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::transport::hysteria2 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The first varint of a proxy stream, always in its two-byte form 44 01.
inline constexpr std::uint64_t kFrameTypeTCPRequest = 0x401;
// Limits a peer must stay under; beyond them the stream is reset.
inline constexpr std::size_t kMaxAddressLength = 2048;
inline constexpr std::size_t kMaxMessageLength = 2048;
inline constexpr std::size_t kMaxPaddingLength = 4096;
// Random padding the client and server put on their stream heads.
inline constexpr std::size_t kMinTCPPadding = 64, kMaxTCPPadding = 512;

struct TCPRequest {
  std::string Addr;  // "host:port"
};
struct TCPResponse {
  bool OK = true;
  std::string Message;
};

// The encoded heads, with `padding` random bytes (a random length in the usual range when
// absent). An address or message over its limit is an error.
Result<Bytes> WriteTCPRequest(const TCPRequest& r, std::optional<std::size_t> padding = {});
Result<Bytes> WriteTCPResponse(const TCPResponse& r, std::optional<std::size_t> padding = {});

// A head parsed from the bytes at the start of a stream: its value and the bytes it took (what
// follows is payload). None while the bytes end inside the head.
template <class T>
struct Parsed {
  T Value;
  std::size_t Size = 0;
};
Result<std::optional<Parsed<TCPRequest>>> ParseTCPRequest(ByteView in);
Result<std::optional<Parsed<TCPResponse>>> ParseTCPResponse(ByteView in);

// What a client bidirectional stream is, from its first bytes.
enum class StreamKind { NeedMore, Proxy, HTTP3 };
StreamKind PeekStream(ByteView first);

struct UDPMessage {
  std::uint32_t SessionID = 0;
  std::uint16_t PacketID = 0;
  std::uint8_t FragID = 0;
  std::uint8_t FragCount = 1;
  std::string Addr;  // destination (client to server) or source (server to client)
  Bytes Data;

  // Bytes of the header: the fixed eight, the address varint and the address.
  std::size_t HeaderSize() const;
  std::size_t Size() const { return HeaderSize() + Data.size(); }
  bool operator==(const UDPMessage&) const = default;
};

// The message as one datagram. An address over kMaxAddressLength is an error.
Result<Bytes> WriteUDPMessage(const UDPMessage& m);
// A whole datagram; an address over the limit or a datagram cut short is an error.
Result<UDPMessage> ParseUDPMessage(ByteView in);

}  // namespace veyra::transport::hysteria2
