/*
 * Speaks both sides of the SOCKS5 handshake and wraps or unwraps UDP datagrams. The server goes
 * through method choice, optional login, request and reply in that order, filling its result as it
 * goes so that a failure still shows what was learnt. The client mirrors these steps and stops at
 * the first error. Both handshakes read exact lengths into one reused buffer, so a value must be
 * taken out before the next read, and bytes after the handshake stay in the stream for the caller.
 */
#include "engine/transport/socks5/socks5.h"

#include <array>

#include "engine/common/errors/gofmt.h"

namespace veyra::transport::socks5 {

namespace {

// The span borrows the characters, so the string has to outlive it.
std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

template <std::size_t N>
Task<Result<std::size_t>> WriteBytes(constant::Stream& s, const std::array<std::uint8_t, N>& b) {
  co_return co_await s.Write(std::as_bytes(std::span(b)));
}

}  // namespace

std::string Error::String() const { return Sprintf("SOCKS error: %d", Code); }

// The code travels as payload beside the text, so callers can get the number back with As instead
// of parsing the message.
veyra::Error Error::AsError() const { return veyra::Error::WithPayload(String(), *this); }

// Each function owns one static value, built on its first call, so the returned reference stays
// valid for later callers.
#define VEYRA_SOCKS5_ERROR(fn, text)                       \
  const veyra::Error& fn() {                               \
    static const veyra::Error e = veyra::Error::New(text); \
    return e;                                              \
  }
VEYRA_SOCKS5_ERROR(ErrAuth, "auth failed")
VEYRA_SOCKS5_ERROR(ErrVersion, "SOCKS version error")
VEYRA_SOCKS5_ERROR(ErrNeedAuth, "SOCKS need auth")
VEYRA_SOCKS5_ERROR(ErrRejectedUserPass, "rejected username/password")
#undef VEYRA_SOCKS5_ERROR

Task<ServerHandshakeResult> ServerHandshake(constant::Stream& conn,
                                            const component::auth::Authenticator* authenticator) {
  // One buffer serves every read below: method lists, user names and passwords are at most 255
  // bytes, and an address needs all 259.
  ServerHandshakeResult out;
  std::array<std::byte, kMaxAddrLen> buf;
  // Moves the partly filled result out, so out is spent after a call and the caller must co_return
  // at once.
  auto fail = [&out](veyra::Error e) {
    out.Err = std::move(e);
    return std::move(out);
  };

  // Version and offered methods are not examined: the caller dispatched on the first byte, and
  // the reply depends only on whether an authenticator is set.
  if (auto r = co_await ReadFull(conn, std::span(buf).first(2)); !r) co_return fail(r.error());
  // The methods have to be read even though they are ignored, or they would be taken for the login
  // or the request.
  std::size_t nMethods = std::to_integer<std::size_t>(buf[1]);
  if (auto r = co_await ReadFull(conn, std::span(buf).first(nMethods)); !r)
    co_return fail(r.error());

  if (authenticator == nullptr) {
    if (auto w = co_await WriteBytes(conn, std::array<std::uint8_t, 2>{kVersion, kMethodNoAuth});
        !w)
      co_return fail(w.error());
  } else {
    if (auto w = co_await WriteBytes(conn, std::array<std::uint8_t, 2>{kVersion, kMethodUserPass});
        !w)
      co_return fail(w.error());
    // Sends the failure status of the login exchange, then yields ErrAuth, or the write error if
    // the client could not be told. The coroutine reaches conn through the lambda's capture, so
    // refuse must stay alive until the task ends; awaiting each call on the spot ensures that.
    auto refuse = [&conn]() -> Task<veyra::Error> {
      auto w = co_await WriteBytes(conn, std::array<std::uint8_t, 2>{0x01, 0x01});
      co_return w ? ErrAuth() : w.error();
    };
    // The login is version, user length, user, password length, password: user "a" with "pw"
    // arrives as 01 01 61 02 70 77.
    if (auto r = co_await ReadFull(conn, std::span(buf).first(2)); !r) co_return fail(r.error());
    std::size_t userLen = std::to_integer<std::size_t>(buf[1]);
    if (userLen == 0) co_return fail(co_await refuse());
    if (auto r = co_await ReadFull(conn, std::span(buf).first(userLen)); !r)
      co_return fail(r.error());
    // Stored before the password is read, because that read overwrites buf and because a refused
    // login still reports its user.
    out.User.assign(reinterpret_cast<const char*>(buf.data()), userLen);
    auto passLen = co_await ReadByte(conn);
    if (!passLen) co_return fail(passLen.error());
    std::size_t n = std::to_integer<std::size_t>(*passLen);
    // An empty password is refused here without asking the authenticator, so an account without a
    // password cannot log in this way.
    if (n == 0) co_return fail(co_await refuse());
    if (auto r = co_await ReadFull(conn, std::span(buf).first(n)); !r) co_return fail(r.error());
    std::string pass(reinterpret_cast<const char*>(buf.data()), n);
    if (!authenticator->Verify(out.User, pass)) co_return fail(co_await refuse());
    if (auto w = co_await WriteBytes(conn, std::array<std::uint8_t, 2>{0x01, 0x00}); !w)
      co_return fail(w.error());
  }

  // Version, command and a reserved byte; only the command is used.
  if (auto r = co_await ReadFull(conn, std::span(buf).first(3)); !r) co_return fail(r.error());
  // Taken out now, since ReadAddr writes its result over the front of buf.
  out.Command = std::to_integer<std::uint8_t>(buf[1]);
  auto target = co_await ReadAddr(conn, buf);
  if (!target) co_return fail(target.error());
  // The view points into buf, so the result keeps its own copy. The shortest address ReadAddr can
  // give has 4 bytes, so the two port bytes can be indexed from the end below.
  out.Target = Addr(*target);

  // Checked only after the address is read, so that Target is filled for a refused command too.
  if (out.Command != kCmdConnect && out.Command != kCmdUDPAssociate)
    co_return fail(Error{kErrCommandNotSupported}.AsError());
  // Port 0 cannot be dialled: refuse at once instead of leaving it to the dialer's retries.
  // (An association names port 0 when the client does not know its own yet.)
  if (auto t = out.Target.Bytes();
      out.Command == kCmdConnect && t[t.size() - 2] == std::byte{0} && t.back() == std::byte{0}) {
    static constexpr std::array<std::uint8_t, 10> kRefused = {
        kVersion, kErrGeneralFailure, 0, kAtypIPv4, 0, 0, 0, 0, 0, 0};
    if (auto w = co_await WriteBytes(conn, kRefused); !w) co_return fail(w.error());
    co_return fail(Error{kErrGeneralFailure}.AsError());
  }
  // Both commands announce the listening socket itself: UDP is served on the TCP address.
  constant::Addr local = conn.LocalAddr();
  // Goes through the text form, so a mapped local address is announced as IPv4. A missing or
  // unparsable one ends the handshake without a reply.
  Addr bound = local ? ParseAddr(local->String()) : Addr();
  if (bound.empty()) co_return fail(Error{kErrAddressNotSupported}.AsError());
  std::array<std::byte, 3 + kMaxAddrLen> reply;
  reply[0] = std::byte{kVersion};
  reply[1] = std::byte{0};
  reply[2] = std::byte{0};
  std::copy(bound.Bytes().begin(), bound.Bytes().end(), reply.begin() + 3);
  // Only the filled part is sent: 10 bytes for an IPv4 address, 22 for IPv6.
  auto w = co_await conn.Write(std::span(reply).first(3 + bound.size()));
  // The request itself was understood, so the other fields stay filled next to a write error.
  if (!w) out.Err = w.error();
  co_return out;
}

Task<Result<Addr>> ClientHandshake(constant::Stream& rw, AddrView target, std::uint8_t command,
                                   const User* user) {
  std::array<std::byte, kMaxAddrLen> buf;
  // A single method is offered: 05 01 02 with a user, 05 01 00 without.
  auto offer = std::array<std::uint8_t, 3>{kVersion, 1, user ? kMethodUserPass : kMethodNoAuth};
  if (auto w = co_await WriteBytes(rw, offer); !w) co_return Unexpected(w.error());
  if (auto r = co_await ReadFull(rw, std::span(buf).first(2)); !r) co_return Unexpected(r.error());
  if (buf[0] != std::byte{kVersion}) co_return Unexpected(ErrVersion());

  switch (std::to_integer<std::uint8_t>(buf[1])) {
    // A server may choose this although a user was given; the credentials are then never sent.
    case kMethodNoAuth:
      break;
    case kMethodUserPass: {
      // The server picked a method that was not offered. This check must precede the lines below,
      // which dereference user.
      if (user == nullptr) co_return Unexpected(ErrAuth());
      // A longer field would not fit its length byte and desynchronise the exchange.
      if (user->Username.size() > 255 || user->Password.size() > 255)
        co_return Unexpected("username or password too long");
      // The login is gathered in one buffer and sent with one write. The repeated AsBytes calls
      // view the same string, so their begin and end belong to one range.
      std::vector<std::byte> req;
      req.reserve(3 + user->Username.size() + user->Password.size());
      req.push_back(std::byte{0x01});
      req.push_back(static_cast<std::byte>(user->Username.size()));
      req.insert(req.end(), AsBytes(user->Username).begin(), AsBytes(user->Username).end());
      req.push_back(static_cast<std::byte>(user->Password.size()));
      req.insert(req.end(), AsBytes(user->Password).begin(), AsBytes(user->Password).end());
      if (auto w = co_await rw.Write(req); !w) co_return Unexpected(w.error());
      if (auto r = co_await ReadFull(rw, std::span(buf).first(2)); !r)
        co_return Unexpected(r.error());
      // Zero is the only success status; the version byte before it is not compared.
      if (buf[1] != std::byte{0}) co_return Unexpected(ErrRejectedUserPass());
      break;
    }
    default:
      co_return Unexpected(ErrNeedAuth());
  }

  // Room for the three header bytes and the longest address, 262 bytes in all.
  std::array<std::byte, 3 + kMaxAddrLen> req;
  req[0] = std::byte{kVersion};
  req[1] = std::byte{command};
  req[2] = std::byte{0};
  std::copy(target.Bytes().begin(), target.Bytes().end(), req.begin() + 3);
  if (auto w = co_await rw.Write(std::span(req).first(3 + target.size())); !w)
    co_return Unexpected(w.error());

  // Only the header is read at first, so a refusal is reported without waiting for the address
  // that follows it.
  if (auto r = co_await ReadFull(rw, std::span(buf).first(3)); !r) co_return Unexpected(r.error());
  // A refusal must not read as a working connection.
  if (auto code = std::to_integer<std::uint8_t>(buf[1]); code != 0)
    co_return Unexpected(Error{code}.AsError());
  auto bound = co_await ReadAddr(rw, buf);
  if (!bound) co_return Unexpected(bound.error());
  // Copied because buf ends with this coroutine.
  co_return Addr(*bound);
}

Result<std::vector<std::byte>> EncodeUDPPacket(AddrView addr, std::span<const std::byte> payload) {
  // An empty address would put the payload where the receiver expects the type byte.
  if (addr.empty()) return Unexpected("address is invalid");
  std::vector<std::byte> out;
  out.reserve(3 + addr.size() + payload.size());
  // The two reserved bytes and the fragment number, all zero, which marks a datagram that is not
  // split.
  out.resize(3, std::byte{0});
  out.insert(out.end(), addr.Bytes().begin(), addr.Bytes().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<UDPPacketView> DecodeUDPPacket(std::span<const std::byte> packet) {
  // Three header bytes, the type and one more, so that rest[1] can be read as a name length below.
  if (packet.size() < 5) return Unexpected("insufficient length of packet");
  if (packet[0] != std::byte{0} || packet[1] != std::byte{0})
    return Unexpected("reserved fields should be zero");
  if (packet[2] != std::byte{0}) return Unexpected("discarding fragmented payload");
  auto rest = packet.subspan(3);
  std::size_t n = 0;
  switch (std::to_integer<std::uint8_t>(rest[0])) {
    case kAtypIPv4:
      n = 7;
      break;
    case kAtypDomainName:
      // Type, length byte and port add 4, so a name of 3 bytes gives 7.
      n = std::to_integer<std::size_t>(rest[1]) + 4;
      break;
    case kAtypIPv6:
      n = 19;
      break;
    default:
      return Unexpected("failed to read UDP header");
  }
  // The length comes from the packet itself, so it is compared with what is really there before
  // slicing. An IPv4 packet thus needs 3 + 7 = 10 bytes; exactly 10 gives an empty payload.
  if (rest.size() < n) return Unexpected("failed to read UDP header");
  return UDPPacketView{AddrView(rest.first(n)), rest.subspan(n)};
}

}  // namespace veyra::transport::socks5
