/*
 * Builds a ClientHello that carries the first data, frames later data as application-data records,
 * and strips the matching framing from what the peer sends. The public Write cuts its input into
 * chunks and passes each to the private write, which picks hello or record by firstRequest_. The
 * public Read first finishes a record that an earlier call left open, counted in remain_, and
 * otherwise lets the private read take the next header. The two directions share no state but the
 * upstream connection.
 */
#include "engine/transport/simple-obfs/tls.h"

#include <openssl/rand.h>

#include <cstring>

#include "engine/common/clock/clock.h"
#include "engine/common/pool/allocator.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::simpleobfs {

namespace {

constexpr std::uint8_t kSuites[] = {
    0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b,
    0xc0, 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27,
    0x00, 0x67, 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33,
    0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff};
// The length totals in MakeClientHelloMsg are constants that include these 56 bytes, so a change
// in size must be carried over there.
static_assert(sizeof(kSuites) == 56);

constexpr std::uint8_t kTail[] = {
    // EC point formats
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,
    // supported groups
    0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,
    // signature algorithms
    0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05,
    0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03,
    0x02, 0x01, 0x02, 0x02, 0x02, 0x03,
    // encrypt-then-MAC, extended master secret
    0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};
// Part of the 79 fixed extension bytes: 4 of ticket header, 9 of server name framing and these 66.
static_assert(sizeof(kTail) == 66);

// Appends big-endian fields to a vector it only borrows. U16 keeps the low 16 bits, so a length
// must fit before it gets here.
class Out {
 public:
  explicit Out(std::vector<std::byte>& v) : v_(v) {}
  void U8(unsigned x) { v_.push_back(std::byte(x & 0xff)); }
  void U16(std::size_t x) {
    U8(unsigned(x >> 8));
    U8(unsigned(x));
  }
  void Put(std::span<const std::byte> b) { v_.insert(v_.end(), b.begin(), b.end()); }
  void Put(std::span<const std::uint8_t> b) { Put(std::as_bytes(b)); }

 private:
  std::vector<std::byte>& v_;
};

}  // namespace

HelloEntropy DefaultHelloEntropy() {
  HelloEntropy e;
  // Whole seconds, narrowed to the four bytes that stand in front of Random; together they make
  // the hello's 32-byte random field.
  e.Time = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count());
  RAND_bytes(reinterpret_cast<unsigned char*>(e.Random.data()), e.Random.size());
  RAND_bytes(reinterpret_cast<unsigned char*>(e.SessionID.data()), e.SessionID.size());
  return e;
}

std::vector<std::byte> MakeClientHelloMsg(std::span<const std::byte> data, std::string_view server,
                                          const HelloEntropy& e) {
  const std::size_t d = data.size(), s = server.size();
  std::vector<std::byte> v;
  // The whole message: 217 fixed bytes plus data and name. The record length below leaves out its
  // own 5-byte header (212), the handshake length 4 bytes more (208).
  v.reserve(217 + d + s);
  Out o(v);
  o.U8(0x16);
  o.U16(0x0301);
  o.U16(212 + d + s);
  o.U8(0x01);
  // Top byte of the 24-bit handshake length; the U16 after it holds the lower two.
  o.U8(0x00);
  o.U16(208 + d + s);
  o.U16(0x0303);
  o.U16(e.Time >> 16);
  o.U16(e.Time & 0xffff);
  o.Put(std::span<const std::byte>(e.Random));
  o.U8(32);
  o.Put(std::span<const std::byte>(e.SessionID));
  o.U16(sizeof(kSuites));
  o.Put(std::span(kSuites));
  // One compression method, the null one.
  o.U16(0x0100);
  o.U16(79 + d + s);
  o.U16(0x0023);
  o.U16(d);
  o.Put(data);
  // The server name extension nests its lengths: the list is the name plus 3, the extension the
  // name plus 5.
  o.U16(0x0000);
  o.U16(s + 5);
  o.U16(s + 3);
  o.U8(0x00);
  o.U16(s);
  o.Put(std::as_bytes(std::span(server.data(), s)));
  o.Put(std::span(kTail));
  return v;
}

TLSObfs::TLSObfs(constant::StreamPtr conn, std::string server, HelloSource source)
    : net::StreamWrapper(std::move(conn)),
      server_(std::move(server)),
      source_(source ? std::move(source) : HelloSource(DefaultHelloEntropy)) {}

constant::Task<Result<std::size_t>> TLSObfs::Write(std::span<const std::byte> b) {
  // An empty write sends nothing and leaves the hello for the first write that has data. 20,000
  // bytes go out as 16,384 and 3,616.
  for (std::size_t at = 0; at < b.size(); at += kTLSChunkSize) {
    auto w = co_await write(b.subspan(at, std::min(kTLSChunkSize, b.size() - at)));
    if (!w) co_return Unexpected(w.error());
  }
  co_return b.size();
}

constant::Task<Result<void>> TLSObfs::write(std::span<const std::byte> b) {
  if (firstRequest_) {
    // Cleared before the write, so a failed hello is not sent a second time.
    firstRequest_ = false;
    auto hello = MakeClientHelloMsg(b, server_, source_());
    auto w = co_await up_->Write(hello);
    if (!w) co_return Unexpected(w.error());
    co_return Result<void>{};
  }
  // Header and data share one buffer and so leave in one upstream write. Chunks of at most 16,384
  // bytes always fit the two-byte length.
  pool::Bytes rec = pool::Get(std::int64_t(5 + b.size()));
  rec[0] = std::byte{0x17};
  rec[1] = std::byte{0x03};
  rec[2] = std::byte{0x03};
  rec[3] = std::byte(b.size() >> 8);
  rec[4] = std::byte(b.size() & 0xff);
  std::memcpy(rec.data() + 5, b.data(), b.size());
  auto w = co_await up_->Write(rec.Span());
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

constant::Task<Result<std::size_t>> TLSObfs::Read(std::span<std::byte> b) {
  // The rest of a record too long for an earlier buffer; no header may be parsed until it is used
  // up.
  if (remain_ > 0) {
    std::size_t n = std::min(remain_, b.size());
    auto r = co_await socks5::ReadFull(*up_, b.first(n));
    if (!r) co_return Unexpected(r.error());
    remain_ -= n;
    co_return n;
  }
  // Before a length stand the 105 bytes of the server's hello the first time, then 3 bytes of
  // record type and version.
  std::size_t discard = firstResponse_ ? kServerHelloSkip : 3;
  firstResponse_ = false;
  co_return co_await read(b, discard);
}

constant::Task<Result<std::size_t>> TLSObfs::read(std::span<std::byte> b, std::size_t discard) {
  std::array<std::byte, kServerHelloSkip> skip;
  std::array<std::byte, 2> len;
  // A record of no data yields nothing: the next record's header follows.
  for (;; discard = 3) {
    auto r = co_await socks5::ReadFull(*up_, std::span(skip).first(discard));
    if (!r) co_return Unexpected(r.error());
    r = co_await socks5::ReadFull(*up_, len);
    if (!r) co_return Unexpected(r.error());
    const std::size_t l = (std::to_integer<std::size_t>(len[0]) << 8) | std::to_integer<std::size_t>(len[1]);
    if (l == 0) continue;
    if (l > b.size()) {
      // A single read hands over what has arrived instead of waiting to fill the buffer. If 3
      // bytes of a 10-byte record come, remain_ becomes 7 and the next Read calls go on from
      // there.
      auto n = co_await up_->Read(b);
      if (!n) co_return Unexpected(n.error());
      remain_ = l - *n;
      co_return *n;
    }
    r = co_await socks5::ReadFull(*up_, b.first(l));
    if (!r) co_return Unexpected(r.error());
    co_return l;
  }
}

constant::StreamPtr NewTLSObfs(constant::StreamPtr conn, std::string server) {
  return std::make_unique<TLSObfs>(std::move(conn), std::move(server));
}

}  // namespace veyra::transport::simpleobfs
