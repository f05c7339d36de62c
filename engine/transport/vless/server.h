// VLESS server side: users keyed by their 16 id bytes, the request header (version, id,
// addons, command, destination) read within 30 s, and the answer header 00 00 sent with the
// first bytes written back. Native UDP is a stream of length-prefixed datagrams.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/constant/conn.h"
#include "engine/transport/socks5/addr.h"
#include "engine/transport/vless/vless.h"

namespace veyra::transport::vless {

struct ServerUser {
  std::string Name;
  std::string UUID;  // a UUID text, or any text (mapped to its name-based UUID)
  std::string Flow;
};

// What a client asked for, with the connection that carries the request's body.
struct ServerRequest {
  std::string User;
  std::uint8_t Command = kCommandTCP;
  socks5::Addr Destination;  // empty for the mux command
  constant::StreamPtr Conn;  // writes start with the answer header
};

// The most addons bytes a request carries (one length byte).
inline constexpr std::size_t kMaxAddons = 255;

class Server {
 public:
  // Every user authenticates under its own name; of users with the same id the later one
  // wins. Errors: an id that is not a UUID and cannot be mapped.
  static Result<Server> New(const std::vector<ServerUser>& users);

  // Reads and checks the request within 30 s. A vision user's connection comes back inside
  // the Vision layer, which needs TLS beneath. On failure `c` is closed. Errors: "invalid
  // version", "invalid user", "invalid addons", "flow mismatch", "unknown command", address
  // errors, the Vision layer's.
  Task<Result<ServerRequest>> Handshake(constant::StreamPtr c) const;

 private:
  struct User {
    std::string Name, Flow;
  };
  std::map<std::array<std::uint8_t, 16>, User> users_;
};

// Native UDP over a VLESS stream: each Read is one datagram (cut to `buf`; a zero-length
// datagram is skipped), each Write sends one as [u16 length][payload].
class PacketStream final : public constant::Stream {
 public:
  explicit PacketStream(constant::StreamPtr s) : s_(std::move(s)) {}

  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  // A datagram over 65,535 bytes fails before anything is written.
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }

 private:
  constant::StreamPtr s_;
  std::vector<std::byte> out_;
};

}  // namespace veyra::transport::vless
