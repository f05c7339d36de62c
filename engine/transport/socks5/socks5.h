// The SOCKS5 codec (RFC 1928, RFC 1929): server and client handshakes over a stream and the
// UDP datagram header. Stateless: every call works only on what it is given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/component/auth/auth.h"
#include "engine/constant/conn.h"
#include "engine/transport/socks5/addr.h"
#include "engine/transport/socks5/error.h"

namespace veyra::transport::socks5 {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;
inline constexpr std::uint8_t kCmdUDPAssociate = 3;

// What the server handshake learnt. Target, Command and User are filled as far as the exchange
// got, also when Err is set (a failed login still names its user).
struct ServerHandshakeResult {
  Addr Target;
  std::uint8_t Command = 0;
  std::string User;
  veyra::Error Err;
};

// Runs the server side on an accepted stream whose first byte (5) is still unread. With an
// authenticator every client must log in with user name and password. CONNECT and UDP
// ASSOCIATE are answered with the stream's local address before anything is dialed; other
// commands get no reply and Error 7. Never closes the stream.
Task<ServerHandshakeResult> ServerHandshake(constant::Stream& conn,
                                            const component::auth::Authenticator* authenticator);

struct User {
  std::string Username;  // at most 255 bytes
  std::string Password;  // at most 255 bytes
};

// Runs the client side: offers one method (user/password when `user` is given), sends
// `command` for `target` and returns the bound address of the single reply. A non-zero reply
// code fails with that code as an Error ("SOCKS error: 5").
Task<Result<Addr>> ClientHandshake(constant::Stream& rw, AddrView target, std::uint8_t command,
                                   const User* user);

// RSV RSV FRAG, the address, the payload, in a new buffer.
Result<std::vector<std::byte>> EncodeUDPPacket(AddrView addr, std::span<const std::byte> payload);

struct UDPPacketView {
  AddrView Addr;
  std::span<const std::byte> Payload;
};
// Both results point into `packet`. Fragments are refused, never reassembled.
Result<UDPPacketView> DecodeUDPPacket(std::span<const std::byte> packet);

}  // namespace veyra::transport::socks5
