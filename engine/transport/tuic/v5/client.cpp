/*
 * Supplies the version 5 pieces that the shared client template calls: the Authenticate message,
 * association ids, packet parsing and the Connect header. Failures come back as results, except a
 * failing random source, which aborts.
 */
#include "engine/transport/tuic/v5/client.h"

#include <openssl/rand.h>

#include "engine/transport/tuic/v5/basic_client_impl.h"

namespace veyra::transport::tuic::v5 {

Task<Result<void>> ClientCodec::SendAuthentication(ClientConnection& c, const Option& o) {
  auto token = co_await ConnectionToken(c, o.Uuid, o.Password);
  if (!token) co_return Unexpected(token.error());
  auto b = pool::GetBuffer();
  NewAuthenticate(o.Uuid, *token).WriteTo(*b);
  // The buffer must outlive the awaited send, so it goes back to the pool only afterwards, whether
  // or not the send succeeded.
  auto r = co_await c.SendUniStream(b->Bytes());
  pool::PutBuffer(std::move(b));
  co_return r;
}

ClientCodec::AssocId ClientCodec::RandomAssocId() {
  for (;;) {
    std::uint8_t b[2];
    if (RAND_bytes(b, 2) != 1) std::abort();
    const std::uint16_t id = std::uint16_t((b[0] << 8) | b[1]);
    // 0xffff is drawn again, leaving ids 0 to 0xfffe equally likely.
    if (id != 0xffff) return id;
  }
}

std::optional<Packet> ClientCodec::ReadPacket(std::span<const std::byte> b) {
  Reader r(b);
  // Qualified because this member hides the free function of the same name.
  auto p = v5::ReadPacket(r);
  if (!p) return std::nullopt;
  return std::move(*p);
}

Result<void> ClientCodec::EncodeConnect(const constant::Metadata& m, pool::Buffer& b) {
  auto addr = NewAddress(m);
  // Checked before anything is written, so a bad address leaves `b` untouched.
  if (!addr) return Unexpected(addr.error());
  NewConnect(std::move(*addr)).WriteTo(b);
  return {};
}

// No answer to wait for: the caller's data follows the Connect.
Task<Result<constant::StreamPtr>> ClientCodec::Opened(std::unique_ptr<common::QuicStreamConn> s,
                                                      const Option&) {
  co_return constant::StreamPtr(std::move(s));
}

template class BasicClient<ClientCodec>;

}  // namespace veyra::transport::tuic::v5
