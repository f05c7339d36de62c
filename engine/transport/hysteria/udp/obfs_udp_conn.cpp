#include "engine/transport/hysteria/udp/obfs_udp_conn.h"

namespace veyra::transport::hysteria::udp {

const Error& ErrDatagramTooLarge() {
  static const Error e = Error::New("hysteria: datagram too large for obfuscation");
  return e;
}

namespace {

// Releases an AsyncMutex at scope end.
struct Unlocker {
  net::AsyncMutex& m;
  ~Unlocker() { m.Unlock(); }
};

}  // namespace

// The locks take their executor from conn_, declared before them and so already set; the parameter
// is moved from by then.
ObfsUDPConn::ObfsUDPConn(constant::PacketConnPtr conn, obfs::ObfuscatorPtr obfs)
    : conn_(std::move(conn)),
      obfs_(std::move(obfs)),
      readMu_(conn_->GetExecutor()),
      writeMu_(conn_->GetExecutor()),
      readBuf_(pool::Get(kMaxDatagram)),
      writeBuf_(pool::Get(kMaxDatagram)) {}

std::optional<std::size_t> ObfsUDPConn::Decode(std::span<const std::byte> in,
                                               std::span<std::byte> out) const {
  const std::size_t h = HeaderLen();
  if (h > 0 && in.size() <= h) return 0;  // the disguise reports a short datagram as empty
  const std::size_t n = obfs_->Deobfuscate(in.subspan(h), out);
  if (n == 0) return std::nullopt;
  return n;
}

Task<Result<std::pair<std::size_t, constant::Addr>>> ObfsUDPConn::ReadFrom(
    std::span<std::byte> buf) {
  const bool locked = co_await readMu_.Lock();
  // Returning before Unlocker exists keeps a lock that was not obtained from being released.
  if (!locked) co_return Unexpected(ErrCanceled());
  Unlocker u{readMu_};
  for (;;) {
    auto r = co_await conn_->ReadFrom(readBuf_.Span());
    if (!r) co_return Unexpected(r.error());
    if (r->first == 0) co_return std::pair<std::size_t, constant::Addr>{0, r->second};
    if (auto n = Decode(readBuf_.Span().first(r->first), buf))
      co_return std::pair<std::size_t, constant::Addr>{*n, r->second};
  }
}

Task<Result<constant::WaitReadResult>> ObfsUDPConn::WaitReadFrom() {
  const bool locked = co_await readMu_.Lock();
  if (!locked) co_return Unexpected(ErrCanceled());
  Unlocker u{readMu_};
  for (;;) {
    auto r = co_await conn_->WaitReadFrom();
    if (!r) co_return Unexpected(r.error());
    // The result outlives the read lock, so it gets a buffer of its own, kept alive by the release
    // callback.
    auto out = std::make_shared<pool::Bytes>(pool::Get(kMaxDatagram));
    std::optional<std::size_t> n;
    if (r->data.empty())
      n = 0;
    else
      n = Decode(r->data, out->Span());
    // Only after Decode has copied the payload out, since r->data may die here.
    if (r->release) r->release();
    if (!n) continue;
    out->Resize(*n);
    constant::WaitReadResult w{out->Span(), [out] { pool::Put(std::move(*out)); }, r->from};
    co_return w;
  }
}

Task<Result<std::size_t>> ObfsUDPConn::WriteTo(std::span<const std::byte> data,
                                               const constant::Addr& to) {
  const bool locked = co_await writeMu_.Lock();
  if (!locked) co_return Unexpected(ErrCanceled());
  Unlocker u{writeMu_};
  const std::size_t h = HeaderLen();
  // With a 13-byte header and 16 bytes of overhead, 65535 - 13 - 16 leaves 65,506 for data.
  if (data.size() + obfs_->Overhead() > kMaxDatagram - h) {
    // The identity sends what fits after the header; an obfuscator with overhead refuses.
    if (obfs_->Overhead() > 0) co_return Unexpected(ErrDatagramTooLarge());
  }
  auto room = writeBuf_.Span().subspan(h);
  const std::size_t n = obfs_->Obfuscate(data, room);
  if (n == 0 && !data.empty()) co_return Unexpected(ErrDatagramTooLarge());
  // Written last, so a refused datagram uses up no sequence number.
  WriteHeader(writeBuf_.Span().first(h));
  auto w = co_await conn_->WriteTo(writeBuf_.Span().first(h + n), to);
  if (!w) co_return Unexpected(w.error());
  co_return data.size();
}

}  // namespace veyra::transport::hysteria::udp
