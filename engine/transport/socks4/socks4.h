// The SOCKS4 and SOCKS4a server handshake (CONNECT only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/component/auth/auth.h"
#include "engine/constant/conn.h"

namespace veyra::transport::socks4 {

using constant::Task;

inline constexpr std::uint8_t kVersion = 4;
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;
inline constexpr std::uint8_t kReplyGranted = 90;
inline constexpr std::uint8_t kReplyRejected = 91;
inline constexpr std::uint8_t kReplyIdentMismatch = 93;
// The fields end only at their zero byte; these bound what a client can make us hold.
inline constexpr std::size_t kMaxUserIDLen = 1024;
inline constexpr std::size_t kMaxHostLen = 255;

const veyra::Error& ErrVersion();        // "version code mismatched"
const veyra::Error& ErrCommand();        // "command not supported"
const veyra::Error& ErrIdentMismatch();  // "request rejected because the client ... user-ids"
const veyra::Error& ErrPortZero();       // "request rejected: port 0"

// Target is host:port text (convert it with socks5::ParseAddr). Command and User are filled as
// far as the exchange got, also when Err is set.
struct ServerHandshakeResult {
  std::string Target;
  std::uint8_t Command = 0;
  std::string User;
  veyra::Error Err;
};

// Reads one request from a stream whose first byte (4) is still unread. A wrong version or
// command gets no reply; everything else gets the 8-byte reply, granted unless the
// authenticator refuses the user id (with an empty password). Never closes the stream.
Task<ServerHandshakeResult> ServerHandshake(constant::Stream& rw,
                                            const component::auth::Authenticator* authenticator);

// Reads single bytes up to a zero byte (not included); more than `limit` bytes before it fail.
Task<Result<std::string>> readUntilNull(constant::Stream& r, std::size_t limit);

}  // namespace veyra::transport::socks4
