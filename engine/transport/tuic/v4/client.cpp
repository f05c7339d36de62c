/*
 * Supplies what the shared BasicClient template needs to speak TUIC version 4: authentication on a
 * one-way stream, Connect requests, packet parsing and the Response to a Connect. The codec
 * functions work on their arguments alone and keep no state. Opened decides whether the Response
 * is read before the stream is handed out or, with FastOpen, later by the early connection.
 */
#include "engine/transport/tuic/v4/client.h"

#include <openssl/rand.h>

#include "engine/common/net/conns.h"
#include "engine/transport/tuic/v5/basic_client_impl.h"

namespace veyra::transport::tuic::v4 {

namespace {

// Reads the Response that opens a Connect stream; a refusal or a read error closes the stream.
Task<Result<void>> ReadResponseOn(common::QuicStreamConn& s, std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) s.SetReadDeadline(constant::DeadlineClock::now() + timeout);
  auto r = co_await ReadResponseStream(s);
  if (!r) {
    s.Close();
    co_return Unexpected(r.error());
  }
  if (!r->IsSucceeded()) {
    s.Close();
    co_return Unexpected(ErrConnectFailed());
  }
  // The deadline was for the Response alone; left in place, it would fail later reads of relayed
  // data.
  s.SetReadDeadline(constant::Deadline());
  co_return Result<void>();
}

}  // namespace

const Error& ErrConnectFailed() {
  static const Error e = Error::New("connect failed");
  return e;
}

Task<Result<void>> ClientCodec::SendAuthentication(ClientConnection& c, const Option& o) {
  auto b = pool::GetBuffer();
  NewAuthenticate(o.Token).WriteTo(*b);
  auto r = co_await c.SendUniStream(b->Bytes());
  pool::PutBuffer(std::move(b));
  co_return r;
}

ClientCodec::AssocId ClientCodec::RandomAssocId() {
  std::uint8_t b[4];
  // There is no error to return here, so a failed random source ends the process rather than yield
  // a predictable ID.
  if (RAND_bytes(b, 4) != 1) std::abort();
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         std::uint32_t(b[3]);
}

std::optional<Packet> ClientCodec::ReadPacket(std::span<const std::byte> b) {
  Reader r(b);
  auto p = v4::ReadPacket(r);
  if (!p) return std::nullopt;
  return std::move(*p);
}

Result<void> ClientCodec::EncodeConnect(const constant::Metadata& m, pool::Buffer& b) {
  auto addr = NewAddress(m);
  if (!addr) return Unexpected(addr.error());
  NewConnect(std::move(*addr)).WriteTo(b);
  return {};
}

Task<Result<constant::StreamPtr>> ClientCodec::Opened(std::unique_ptr<common::QuicStreamConn> s,
                                                      const Option& o) {
  const auto timeout = o.RequestTimeout;
  if (o.FastOpen) {
    // Taken before the move. The early connection then owns the stream, so the pointer is valid
    // only as long as that connection keeps it.
    common::QuicStreamConn* raw = s.get();
    co_return net::NewEarlyConn(std::move(s), [raw, timeout] { return ReadResponseOn(*raw, timeout); });
  }
  if (auto r = co_await ReadResponseOn(*s, timeout); !r) co_return Unexpected(r.error());
  co_return constant::StreamPtr(std::move(s));
}

}  // namespace veyra::transport::tuic::v4

namespace veyra::transport::tuic::v5 {
// An explicit instantiation must stand in a namespace enclosing its template, hence v5.
template class BasicClient<v4::ClientCodec>;
}  // namespace veyra::transport::tuic::v5
