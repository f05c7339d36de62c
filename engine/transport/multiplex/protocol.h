// The engine's multiplexing protocol: one underlying connection, reached through any outbound at
// the reserved destination kMuxFqdn port 0, carries streams of smux (version 1), yamux or
// h2mux (HTTP/2 with prior knowledge, one POST per stream).
//
// Wire, all numbers big-endian:
// - Preface, once per connection from the client: [version u8][protocol u8]. Version 0 is
//   plain, 1 padded; protocol 0 smux, 1 yamux, 2 h2mux.
// - Padding (version 1): each direction's first 16 writes go out as
//   [data length u16][padding length u16][data][padding zeros], with 256-767 zeros; everything
//   after them is the bare protocol.
// - Stream header, the first bytes of every stream from the client: [flags u8][SOCKS address].
//   Flag bit 0: UDP, the stream then carries UDP-over-TCP version 1 packets (each with its
//   address); bit 1: rate exchange (the address is kMuxFqdn:0 and the client's receive rate,
//   u64 bytes/s, follows).
// - Answer, the first bytes the server sends on a stream: status 0, or status 1 followed by
//   [length u16][text] when the stream is refused. A rate exchange answer adds the server's
//   receive rate (u64) after status 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/constant/conn.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::multiplex {

using constant::Task;

// The reserved destination of an underlying connection, port 0.
inline constexpr std::string_view kMuxFqdn = "mux.veyra.arpa";

enum class Protocol : std::uint8_t { Smux = 0, Yamux = 1, H2Mux = 2 };

// "smux", "yamux", "h2mux"; "" reads as h2mux; others fail with "unknown protocol: %s".
Result<Protocol> ParseProtocol(std::string_view name);
std::string_view ProtocolName(Protocol p);

struct Preface {
  bool Padded = false;
  Protocol Proto = Protocol::H2Mux;
};
std::vector<std::byte> EncodePreface(const Preface& p);
// "mux: unknown preface version %d", "unknown protocol: %d".
Result<Preface> ParsePreface(std::span<const std::byte, 2> b);

inline constexpr std::uint8_t kFlagUDP = 1;
inline constexpr std::uint8_t kFlagRateExchange = 2;

struct StreamRequest {
  std::uint8_t Flags = 0;
  socks5::Addr Destination;
};
std::vector<std::byte> EncodeRequest(const StreamRequest& r);
// "mux: unknown stream flags %d" for bits above the two; address errors as socks5 gives them.
Task<Result<StreamRequest>> ReadRequest(constant::Stream& s);

// Status 0, or 1 with the refusal's text (at most 65535 bytes kept).
std::vector<std::byte> EncodeAnswer(const Error* refused);
// Nothing for status 0; the server's text as the error for status 1.
Task<Result<void>> ReadAnswer(constant::Stream& s);

std::vector<std::byte> EncodeRate(std::uint64_t bps);
Task<Result<std::uint64_t>> ReadRate(constant::Stream& s);

// Parsers of untrusted bytes for the fuzz target: each consumes a whole buffer.
Result<StreamRequest> ParseRequestBytes(std::span<const std::byte> b);
Result<void> ParseAnswerBytes(std::span<const std::byte> b);

}  // namespace veyra::transport::multiplex
