/*
 * Sets up VMess connections for one user. New fixes the keys, wire security and option bits once,
 * and the resulting const Client can serve many dials. Each dial goes through NewConn, which draws
 * fresh body keys, seals the request header and hands both to a Conn. The dials differ in command,
 * in datagram mode and in whether the header is written at once or left for the first write.
 */
#include "engine/transport/vmess/client.h"

#include <chrono>

#include "engine/common/errors/gofmt.h"

namespace veyra::transport::vmess {

namespace {

template <std::size_t N>
std::array<std::byte, N> Random() {
  std::array<std::byte, N> b;
  utils::FastRandom(reinterpret_cast<std::uint8_t*>(b.data()), N);
  return b;
}

}  // namespace

Result<std::shared_ptr<const Client>> Client::New(std::string_view userID,
                                                  std::string_view security, int alterID,
                                                  ClientOptions options) {
  auto id = utils::UUIDMap(userID);
  if (!id) return Unexpected(id.error());
  auto c = std::make_shared<Client>();
  c->id_ = *id;
  c->cmdKey_ = CmdKey(*id);
  c->alterID_ = alterID;
  c->now_ = options.Now ? options.Now : &clock::Now;
  // Chunking is the base for every security but "zero"; masking is added for all chunked ones
  // except "aes-128-cfb", which keeps the chunk bit alone.
  std::uint8_t opt = kOptChunkStream;
  if (security == "auto" || security == "aes-128-gcm") {
    c->sec_ = Security::AES128GCM;
    opt |= kOptChunkMasking;
  } else if (security == "chacha20-poly1305") {
    c->sec_ = Security::Chacha20Poly1305;
    opt |= kOptChunkMasking;
  } else if (security == "none") {
    c->sec_ = Security::None;
    opt |= kOptChunkMasking;
  } else if (security == "zero") {
    // Sent as "none" without chunks, as deployed clients do.
    c->sec_ = Security::None;
    opt = 0;
  } else if (security == "aes-128-cfb") {
    c->sec_ = Security::Legacy;
  } else {
    return Unexpected(Errorf("vmess: unsupported security type: %s", security));
  }
  // Padding and authenticated length are dropped without an error for non-AEAD bodies, so "none"
  // with GlobalPadding set still connects, just unpadded.
  const bool aeadBody = c->sec_ == Security::AES128GCM || c->sec_ == Security::Chacha20Poly1305;
  if (options.GlobalPadding && aeadBody) opt |= kOptGlobalPadding;
  if (options.AuthenticatedLength && aeadBody) opt |= kOptAuthenticatedLength;
  c->option_ = opt;
  return std::shared_ptr<const Client>(std::move(c));
}

std::unique_ptr<Conn> Client::NewConn(constant::StreamPtr up, std::uint8_t command,
                                      socks5::Addr dest, bool datagram) const {
  RequestHeader h;
  // IV, key and response byte are new for every connection, and they travel to the server inside
  // the sealed header.
  h.BodyIV = Random<16>();
  h.BodyKey = Random<16>();
  h.ResponseAuth = std::to_integer<std::uint8_t>(Random<1>()[0]);
  h.Option = option_;
  h.Sec = sec_;
  h.Command = command;
  h.Destination = dest;
  // 0 to 15 bytes of header padding, so the 16-byte array always suffices: a random byte of 37
  // gives 5.
  const std::size_t padLen = std::to_integer<std::size_t>(Random<1>()[0]) % 16;
  auto pad = Random<16>();
  auto section = EncodeCommand(h, std::span(pad).first(padLen));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  std::vector<std::byte> request;
  if (AEAD()) {
    auto r4 = Random<4>();
    auto n8 = Random<8>();
    request = SealAEADHeader(cmdKey_, section, now, r4, n8);
  } else {
    // The legacy time is drawn within 30 s of now; the primary ID always authenticates.
    auto r = Random<1>();
    // The remainder is 0 to 60, so the shift is -30 to +30 seconds: a byte of 200 leaves 17 and
    // gives now - 13.
    const std::int64_t ts = now + std::int64_t(std::to_integer<int>(r[0]) % 61) - 30;
    request = SealLegacyHeader(id_, section, ts);
  }
  // h goes along with the sealed bytes, since the body keys in it cannot be read back from the
  // request.
  return std::make_unique<Conn>(std::move(up), h, std::move(request), AEAD(), datagram);
}

Task<Result<constant::StreamPtr>> Client::DialConn(constant::StreamPtr up,
                                                   socks5::Addr dest) const {
  auto c = NewConn(std::move(up), kCommandTCP, dest, false);
  // The stream already belongs to c, so a failed write drops it together with c and the caller
  // gets only the error.
  if (auto r = co_await c->WriteRequest(); !r) co_return Unexpected(r.error());
  co_return constant::StreamPtr(std::move(c));
}

constant::StreamPtr Client::DialEarlyConn(constant::StreamPtr up, socks5::Addr dest) const {
  // Nothing is awaited here, so a header that cannot be sent shows up at the caller's first write.
  return NewConn(std::move(up), kCommandTCP, dest, false);
}

Task<Result<constant::StreamPtr>> Client::DialPacketConn(constant::StreamPtr up, socks5::Addr dest,
                                                         bool early) const {
  auto c = NewConn(std::move(up), kCommandUDP, dest, true);
  if (!early) {
    if (auto r = co_await c->WriteRequest(); !r) co_return Unexpected(r.error());
  }
  co_return constant::StreamPtr(std::move(c));
}

Task<Result<constant::PacketConnPtr>> Client::DialXUDPPacketConn(constant::StreamPtr up,
                                                                 socks5::Addr dest,
                                                                 xudp::GlobalID gid,
                                                                 bool early) const {
  // The request carries an empty destination; dest goes to the XUDP layer instead. Datagram mode
  // is off because that layer runs over the connection as a plain stream.
  auto c = NewConn(std::move(up), kCommandMux, {}, false);
  if (!early) {
    if (auto r = co_await c->WriteRequest(); !r) co_return Unexpected(r.error());
  }
  co_return constant::PacketConnPtr(std::make_unique<xudp::PacketConn>(std::move(c), dest, gid));
}

}  // namespace veyra::transport::vmess
