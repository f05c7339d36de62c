/*
 * Answers one SOCKS4 or SOCKS4a CONNECT request on a stream. The fixed 8-byte head is read first,
 * then the zero-terminated user id and, if the address is a SOCKS4a marker, the host name. Only
 * then are user and port judged and the reply written, so after a grant the stream stands at the
 * client's own data. Failures are reported in the result's Err, next to the fields filled so far.
 */
#include "engine/transport/socks4/socks4.h"

#include <array>

#include "engine/common/netip/netip.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::socks4 {

namespace {

// 0.0.0.x with x not 0 marks a SOCKS4a request that names its host.
bool isReservedIP(const netip::Addr& ip) {
  static const netip::Prefix kSocks4a(netip::Addr::From4({0, 0, 0, 0}), 24);
  return !ip.IsUnspecified() && kSocks4a.Contains(ip);
}

}  // namespace

#define VEYRA_SOCKS4_ERROR(fn, text)                       \
  const veyra::Error& fn() {                               \
    static const veyra::Error e = veyra::Error::New(text); \
    return e;                                              \
  }
VEYRA_SOCKS4_ERROR(ErrVersion, "version code mismatched")
VEYRA_SOCKS4_ERROR(ErrCommand, "command not supported")
VEYRA_SOCKS4_ERROR(ErrIdentMismatch,
                   "request rejected because the client program and identd report different "
                   "user-ids")
VEYRA_SOCKS4_ERROR(ErrPortZero, "request rejected: port 0")
#undef VEYRA_SOCKS4_ERROR

Task<Result<std::string>> readUntilNull(constant::Stream& r, std::size_t limit) {
  std::string out;
  for (;;) {
    // Single-byte reads keep this from swallowing what follows the zero, which may be the host
    // name or the first tunnel data.
    auto b = co_await socks5::ReadByte(r);
    if (!b) co_return Unexpected(b.error());
    if (*b == std::byte{0}) co_return out;
    // Tested after the zero check, so exactly limit bytes followed by the zero still pass.
    if (out.size() == limit) co_return Unexpected("socks4 field too long");
    out.push_back(static_cast<char>(*b));
  }
}

Task<ServerHandshakeResult> ServerHandshake(constant::Stream& rw,
                                            const component::auth::Authenticator* authenticator) {
  ServerHandshakeResult out;
  std::array<std::byte, 8> req;
  if (auto r = co_await socks5::ReadFull(rw, req); !r) {
    out.Err = r.error();
    co_return out;
  }
  if (req[0] != std::byte{kVersion}) {
    out.Err = ErrVersion();
    co_return out;
  }
  out.Command = std::to_integer<std::uint8_t>(req[1]);
  if (out.Command != kCmdConnect) {
    out.Err = ErrCommand();
    co_return out;
  }

  auto user = co_await readUntilNull(rw, kMaxUserIDLen);
  if (!user) {
    out.Err = user.error();
    co_return out;
  }
  out.User = std::move(*user);

  const auto ip = netip::Addr::From4(
      {std::to_integer<std::uint8_t>(req[4]), std::to_integer<std::uint8_t>(req[5]),
       std::to_integer<std::uint8_t>(req[6]), std::to_integer<std::uint8_t>(req[7])});
  std::string host;
  if (isReservedIP(ip)) {
    auto name = co_await readUntilNull(rw, kMaxHostLen);
    if (!name) {
      out.Err = name.error();
      co_return out;
    }
    host = std::move(*name);
  }
  // An empty SOCKS4a name leaves the marker address itself as the target.
  if (host.empty()) host = ip.String();
  // High byte first: 01 bb is 1 * 256 + 187 = 443.
  const auto port = static_cast<std::uint16_t>(std::to_integer<unsigned>(req[2]) << 8 |
                                               std::to_integer<unsigned>(req[3]));
  out.Target = netip::JoinHostPort(host, port);

  veyra::Error rejected;
  std::uint8_t code = kReplyGranted;
  // Without an authenticator any user id passes. This check comes first, so a refused user asking
  // for port 0 gets 93, not 91.
  if (authenticator != nullptr && !authenticator->Verify(out.User, "")) {
    code = kReplyIdentMismatch;
    rejected = ErrIdentMismatch();
  } else if (port == 0) {  // cannot be dialled: refused at once
    code = kReplyRejected;
    rejected = ErrPortZero();
  }
  // VN 0, the code, then the request's port and address bytes as they came.
  std::array<std::byte, 8> reply = req;
  reply[0] = std::byte{0};
  reply[1] = std::byte{code};
  auto w = co_await rw.Write(reply);
  // A refusal outranks a failed write, so the caller learns why the request was turned down; a
  // write error shows only when the request was granted.
  out.Err = !rejected.IsNil() ? rejected : (w ? veyra::Error() : w.error());
  co_return out;
}

}  // namespace veyra::transport::socks4
