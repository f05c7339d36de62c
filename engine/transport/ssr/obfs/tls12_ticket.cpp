/*
 * Wraps a stream in the look of a TLS 1.2 session: a hello, a server flight with two checksums, a
 * closing flight, then application-data records. The first write sends the hello and queues its
 * data; the read side collects and verifies the server's flight, then sends the queue on behind
 * the closing flight. A caller that writes therefore has to read as well. Writers go through mu_
 * until done_ is set, and from then on frame their data without the lock.
 */
#include "engine/transport/ssr/obfs/tls12_ticket.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "engine/common/net/async_mutex.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/pool/allocator.h"
#include "engine/common/pool/buffer.h"
#include "engine/transport/ssr/tools/tools.h"

namespace veyra::transport::ssr::obfs {

namespace {

using constant::Task;
using Bytes = std::vector<std::byte>;

void Append(Bytes& v, std::initializer_list<int> b) {
  for (int x : b) v.push_back(std::byte(x));
}
void Append(Bytes& v, std::span<const std::byte> b) { v.insert(v.end(), b.begin(), b.end()); }

// Records queued during the handshake keep the 16-bit length field: a longer write becomes
// several records.
constexpr std::size_t kMaxRecord = 65535;

// The length is cut to 16 bits, so callers split a payload above kMaxRecord first. Three bytes of
// payload become 17 03 03 00 03 and the bytes themselves.
void AppendRecord(Bytes& v, std::span<const std::byte> payload) {
  Append(v, kAppDataHead);
  tools::PutBE16(v, std::uint16_t(payload.size()));
  Append(v, payload);
}

const Error& ErrTooShort() {
  static const Error e = Error::New("tls1.2_ticket_auth too short data");
  return e;
}
const Error& ErrHmac() {
  static const Error e = Error::New("tls1.2_ticket_auth hmac verifying failed");
  return e;
}
const Error& ErrMagic() {
  static const Error e = Error::New("tls1.2_ticket_auth incorrect magic number");
  return e;
}

// Where the server's flight in `b` ends: after its last whole record, before the first
// application-data record (the data after it is kept), or at the end of `b` when what came is
// no run of records; nothing while a record is still incomplete.
std::optional<std::size_t> FlightEnd(std::span<const std::byte> b) {
  std::size_t pos = 0;
  // Hops from header to header. With records of 91, 6 and 37 bytes pos goes 0, 91, 97, 134. If an
  // application-data header follows at 134, the flight ends there; with just 120 bytes in hand pos
  // overshoots the end and the caller has to read more.
  while (pos + 5 <= b.size()) {
    const unsigned type = std::to_integer<unsigned>(b[pos]);
    if (type == 0x17 && pos > 0) return pos;
    // Not a record header, so waiting for its length would be pointless. Handing back everything
    // lets the size and checksum tests in ReadServerFlight reject it.
    if (type < 0x14 || type > 0x17 || b[pos + 1] != std::byte{3}) return b.size();
    pos += 5 + tools::BE16(&b[pos + 3]);
  }
  if (pos == b.size()) return pos;
  return std::nullopt;
}

// The writing fields are guarded by mu_, but the reading fields have no lock, so two reads must
// not overlap.
class Tls12TicketConn final : public net::StreamWrapper {
 public:
  Tls12TicketConn(constant::StreamPtr up, std::shared_ptr<const Tls12Ticket> o)
      : net::StreamWrapper(std::move(up)), obfs_(std::move(o)), mu_(up_->GetExecutor()) {}

  // Stream
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    // Pairs with the release store in WriteLocked: a writer that sees true starts after the write
    // of the closing flight has returned, so its records cannot overtake the queued ones.
    if (done_.load(std::memory_order_acquire)) co_return co_await WriteRecords(b);
    if (!co_await mu_.Lock()) co_return Unexpected(ErrCanceled());
    Unlocker u{mu_};
    co_return co_await WriteLocked(b);
  }

  Task<Result<std::size_t>> Read(std::span<std::byte> p) override {
    // A record can be larger than p, so what an earlier read left over is handed out first. After
    // that err_ is sticky: a bad flight or record header fails later reads too.
    if (decoded_.Len() > 0) co_return decoded_.Read(p);
    if (!err_.IsNil()) co_return Unexpected(err_);
    if (!handshook_) {
      auto h = co_await ReadServerFlight();
      if (!h) co_return Unexpected(h.error());
    }
    for (bool first = true;; first = false) {
      // Records that arrived together with the server's flight are parsed before reading upstream,
      // where the read could wait for bytes that are not coming. Later rounds hold at most part of
      // a record and do need more.
      if (!first || underDecoded_.Len() == 0) {
        pool::Bytes tmp = pool::Get(kReadBufferSize);
        auto r = co_await up_->Read(tmp.Span());
        if (!r) co_return Unexpected(r.error());
        underDecoded_.Write(tmp.Span().first(*r));
      }
      while (underDecoded_.Len() >= 5) {
        auto u = underDecoded_.Bytes();
        if (!std::equal(u.begin(), u.begin() + 3, std::begin(kAppDataHead))) {
          underDecoded_.Reset();
          err_ = ErrMagic();
          co_return Unexpected(err_);
        }
        const std::size_t len = tools::BE16(&u[3]);
        // A partial record stays in underDecoded_ until the next round completes it.
        if (u.size() < len + 5) break;
        decoded_.Write(u.subspan(5, len));
        underDecoded_.Skip(len + 5);
      }
      // Empty records add nothing to decoded_; the loop then reads on rather than returning zero
      // bytes.
      if (decoded_.Len() > 0) co_return decoded_.Read(p);
    }
  }

 private:
  struct Unlocker {
    net::AsyncMutex& m;
    ~Unlocker() { m.Unlock(); }
  };

  // The server's hello, ChangeCipherSpec and Finished, up to its last whole record.
  Task<Result<void>> ReadServerFlight() {
    // The buffer and its fill level are members, so when an upstream read fails midway the next
    // Read goes on from the bytes already collected.
    if (flight_.capacity() == 0) flight_ = pool::Get(kReadBufferSize);
    std::optional<std::size_t> end;
    do {
      auto r = co_await up_->Read(flight_.Span().subspan(flightLen_));
      if (!r) co_return Unexpected(r.error());
      flightLen_ += *r;
      end = FlightEnd(flight_.Span().first(flightLen_));
    } while (!end && flightLen_ < flight_.size());
    auto f = flight_.Span().first(end.value_or(flightLen_));
    // What follows the flight is already application data and is kept for Read to parse.
    underDecoded_.Write(flight_.Span().first(flightLen_).subspan(f.size()));
    // 76 is 5 (record header) + 4 (handshake header) + 2 (version) + 32 (random) + 1 + 32 (session
    // id). The bound also keeps the fixed offsets below inside f.
    if (f.size() < 76) err_ = ErrTooShort();
    if (err_.IsNil()) {
      // The server's random starts at 11: its first 22 bytes are signed by its last 10, at 33. The
      // last 10 bytes of the whole flight sign everything before them.
      auto a = obfs_->Hmac(f.subspan(11, 22));
      auto b = obfs_->Hmac(f.first(f.size() - 10));
      // Both compared whatever the first gives, in constant time.
      const int diff =
          CRYPTO_memcmp(a.data(), &f[33], 10) | CRYPTO_memcmp(b.data(), &f[f.size() - 10], 10);
      if (diff != 0) err_ = ErrHmac();
    }
    flight_ = {};
    if (!err_.IsNil()) co_return Unexpected(err_);
    handshook_ = true;
    // The lock keeps the flush apart from a writer that is appending to sendBuf_. The empty write
    // that follows is what tells WriteLocked to flush.
    if (!co_await mu_.Lock()) co_return Unexpected(ErrCanceled());
    Unlocker u{mu_};
    (void)co_await WriteLocked({});  // a failed flush shows on the next write or read
    co_return Result<void>{};
  }

  // Needs mu_ held. Data is reported as written once it is queued, before it has gone upstream.
  Task<Result<std::size_t>> WriteLocked(std::span<const std::byte> b) {
    // Tested again under the lock: a writer may have waited on mu_ during the flush, and anything
    // it put into sendBuf_ now would stay there.
    if (done_.load(std::memory_order_relaxed)) co_return co_await WriteRecords(b);
    // A write of 70000 bytes is queued as records of 65535 and 4465.
    for (std::size_t off = 0; off < b.size(); off += kMaxRecord)
      AppendRecord(sendBuf_, b.subspan(off, std::min(kMaxRecord, b.size() - off)));
    if (status_ == 0) {
      status_ = 1;
      auto r = co_await up_->Write(obfs_->ClientHello());
      if (!r) co_return Unexpected(r.error());
      co_return b.size();
    }
    if (!b.empty()) co_return b.size();
    Bytes out;
    out.reserve(43 + sendBuf_.size());
    // A 6-byte ChangeCipherSpec record, then the header of a handshake record of 0x20 = 32 bytes:
    // 22 random ones and a 10-byte checksum. The checksum covers all 33 bytes before it, the
    // ChangeCipherSpec record included.
    Append(out, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    std::byte rnd[22];
    obfs_->GetBase().Rand->Read(rnd);
    Append(out, rnd);
    auto mac = obfs_->Hmac(out);
    Append(out, mac);
    Append(out, sendBuf_);
    sendBuf_ = {};
    status_ = 8;
    auto r = co_await up_->Write(out);
    // Only now may writers bypass the lock: what they send must follow the flight.
    done_.store(true, std::memory_order_release);
    if (!r) co_return Unexpected(r.error());
    co_return 0;
  }

  // All records leave in one upstream write, and the result counts payload bytes without the
  // headers.
  Task<Result<std::size_t>> WriteRecords(std::span<const std::byte> b) {
    if (b.empty()) co_return 0;
    auto buf = pool::GetBuffer();
    Bytes rec;
    tools::Source& rnd = *obfs_->GetBase().Rand;
    std::size_t off = 0;
    // Records take 100 to 4195 bytes, or what is left if that is less, until 2048 or fewer remain
    // for the last one. For 5000 bytes, a draw of 3000 gives a record of 3100 and then one of
    // 1900.
    while (b.size() - off > 2048) {
      std::size_t n = std::min<std::size_t>(std::size_t(rnd.Intn(4096)) + 100, b.size() - off);
      rec.clear();
      AppendRecord(rec, b.subspan(off, n));
      buf->Write(rec);
      off += n;
    }
    if (off < b.size()) {
      rec.clear();
      AppendRecord(rec, b.subspan(off));
      buf->Write(rec);
    }
    auto r = co_await up_->Write(buf->Bytes());
    pool::PutBuffer(std::move(buf));
    if (!r) co_return Unexpected(r.error());
    co_return b.size();
  }

  std::shared_ptr<const Tls12Ticket> obfs_;
  net::AsyncMutex mu_;
  // Writing side, guarded by mu_.
  int status_ = 0;
  Bytes sendBuf_;
  std::atomic<bool> done_{false};
  // Reading side.
  bool handshook_ = false;
  pool::Bytes flight_;
  std::size_t flightLen_ = 0;
  pool::Buffer decoded_, underDecoded_;
  Error err_;
};

}  // namespace

Tls12Ticket::Tls12Ticket(Base b) : base_(std::move(b)) { base_.Rand->Read(clientID_); }

std::array<std::byte, 10> Tls12Ticket::Hmac(std::span<const std::byte> data) const {
  // The client id is also the hello's session id, so a server that knows Key can build the same
  // HMAC key from the hello.
  Bytes key(base_.Key);
  Append(key, clientID_);
  auto full = tools::HmacSHA1(key, data);
  std::array<std::byte, 10> out{};
  std::copy_n(full.begin(), 10, out.begin());
  return out;
}

Bytes Tls12Ticket::ClientHello() const {
  tools::Source& rnd = *base_.Rand;
  std::string host = base_.Param.empty() ? base_.Host : base_.Param;
  // The test looks at the last character of the whole list, so "a.com,b1" drops both names. The
  // split below then yields one empty name, which keeps hosts non-empty for Intn.
  if (!host.empty() && host.back() >= '0' && host.back() <= '9') host.clear();
  std::vector<std::string> hosts;
  for (std::size_t from = 0;;) {
    auto i = host.find(',', from);
    hosts.push_back(host.substr(from, i == std::string::npos ? std::string::npos : i - from));
    if (i == std::string::npos) break;
    from = i + 1;
  }
  const std::string& sni = hosts[rnd.Intn(hosts.size())];
  const std::size_t H = sni.size();
  // 16 times 8 to 24, so the ticket has 128 to 384 bytes.
  const std::size_t T = 16 * (8 + std::size_t(rnd.Intn(17)));
  // Length fields precede what they measure, so the sizes are worked out first. 81 counts the
  // fixed bytes of the extensions, 101 those of the hello body up to them; a changed extension
  // must change 81 and the 191 below. With H = 11 and T = 128, ext is 220, body 321 and the whole
  // record 330.
  const std::size_t ext = 81 + H + T;
  const std::size_t body = 101 + ext;

  Bytes out;
  out.reserve(191 + H + T);
  Append(out, {0x16, 0x03, 0x01});
  tools::PutBE16(out, std::uint16_t(body + 4));
  Append(out, {0x01, 0x00});
  tools::PutBE16(out, std::uint16_t(body));
  Append(out, {0x03, 0x03});
  Bytes random;
  // 4 bytes of time, 18 random bytes and a 10-byte checksum over those 22 make up the 32-byte
  // random.
  tools::PutBE32(random, std::uint32_t(rnd.Unix()));
  random.resize(22);
  rnd.Read(std::span(random).subspan(4));
  auto mac = Hmac(random);
  Append(random, mac);
  Append(out, random);
  out.push_back(std::byte{0x20});
  Append(out, clientID_);
  Append(out, {0x00, 0x1C, 0xC0, 0x2B, 0xC0, 0x2F, 0xCC, 0xA9, 0xCC, 0xA8,
               0xCC, 0x14, 0xCC, 0x13, 0xC0, 0x0A, 0xC0, 0x14, 0xC0, 0x09,
               0xC0, 0x13, 0x00, 0x9C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A});
  Append(out, {0x01, 0x00});
  tools::PutBE16(out, std::uint16_t(ext));
  Append(out, {0xFF, 0x01, 0x00, 0x01, 0x00});
  Append(out, {0x00, 0x00});
  // H + 5 covers the list length, the name type and the name length; H + 3 leaves out the list
  // length itself.
  tools::PutBE16(out, std::uint16_t(H + 5));
  tools::PutBE16(out, std::uint16_t(H + 3));
  out.push_back(std::byte{0x00});
  tools::PutBE16(out, std::uint16_t(H));
  Append(out, std::as_bytes(std::span(sni.data(), sni.size())));
  Append(out, {0x00, 0x17, 0x00, 0x00});
  Append(out, {0x00, 0x23});
  tools::PutBE16(out, std::uint16_t(T));
  const std::size_t at = out.size();
  out.resize(at + T);
  rnd.Read(std::span(out).subspan(at));
  Append(out, {0x00, 0x0D, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
               0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
  Append(out, {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
  Append(out, {0x00, 0x12, 0x00, 0x00});
  Append(out, {0x75, 0x50, 0x00, 0x00});
  Append(out, {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
  Append(out, {0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});
  return out;
}

constant::StreamPtr Tls12Ticket::StreamConn(constant::StreamPtr c) const {
  // The connection shares ownership of this object, which must itself be held by a shared_ptr for
  // shared_from_this to work.
  return std::make_unique<Tls12TicketConn>(std::move(c), shared_from_this());
}

}  // namespace veyra::transport::ssr::obfs
