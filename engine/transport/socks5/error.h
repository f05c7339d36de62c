// Error values of the SOCKS5 codec.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/errors/error.h"

namespace veyra::transport::socks5 {

// A SOCKS5 reply code carried as an error ("SOCKS error: 7"); find it with As<socks5::Error>().
struct Error {
  std::uint8_t Code = 0;

  std::string String() const;
  veyra::Error AsError() const;
};

// Reply codes of RFC 1928; the engine itself produces only the last two.
inline constexpr std::uint8_t kErrGeneralFailure = 1;
inline constexpr std::uint8_t kErrConnectionNotAllowed = 2;
inline constexpr std::uint8_t kErrNetworkUnreachable = 3;
inline constexpr std::uint8_t kErrHostUnreachable = 4;
inline constexpr std::uint8_t kErrConnectionRefused = 5;
inline constexpr std::uint8_t kErrTTLExpired = 6;
inline constexpr std::uint8_t kErrCommandNotSupported = 7;
inline constexpr std::uint8_t kErrAddressNotSupported = 8;

// Shared values, comparable with Is().
const veyra::Error& ErrAuth();              // "auth failed"
const veyra::Error& ErrVersion();           // "SOCKS version error"
const veyra::Error& ErrNeedAuth();          // "SOCKS need auth"
const veyra::Error& ErrRejectedUserPass();  // "rejected username/password"

}  // namespace veyra::transport::socks5
