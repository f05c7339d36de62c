// yamux: many streams over one reliable byte stream. Frames have a 12-byte big-endian header
// (version 0, type, flags, stream id, length); every stream starts with a 256 KiB receive window
// in each direction and the reader grants more with window updates as the application reads, so
// one slow stream never stalls the others. Clients open odd ids, servers even ones.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/constant/conn.h"

namespace veyra::transport::yamux {

using constant::StreamPtr;
using constant::Task;

inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
inline constexpr std::size_t kHeaderSize = 12;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
inline constexpr std::uint16_t kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8;

struct Header {
  FrameType Type = FrameType::Data;
  std::uint16_t Flags = 0;
  std::uint32_t StreamID = 0;
  std::uint32_t Length = 0;
};

std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h);
// "yamux: invalid protocol version %d", "yamux: invalid frame type %d".
Result<Header> DecodeHeader(std::span<const std::byte, kHeaderSize> b);

struct Config {
  std::size_t AcceptBacklog = 256;  // unaccepted inbound streams; more are reset
  std::size_t MaxFrameData = 64 * 1024;
};

// One session over `conn`. Its streams may be used from any executor; the session's own work
// runs on the connection's. A protocol error sends Go Away and ends the session and its streams.
class Session {
 public:
  enum class Role { Client, Server };
  static std::shared_ptr<Session> New(StreamPtr conn, Role role, Config cfg = {});
  ~Session();

  // A new outbound stream (SYN sent at once; data may follow before the peer's ACK).
  Task<Result<StreamPtr>> Open();
  // The next inbound stream; fails once the session has ended.
  Task<Result<StreamPtr>> Accept();
  std::size_t NumStreams() const;
  bool IsClosed() const;
  // Go Away (normal), then the connection closes with every stream.
  void Close();

  struct State;

 private:
  explicit Session(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace veyra::transport::yamux
