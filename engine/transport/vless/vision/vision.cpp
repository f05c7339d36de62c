/*
 * Adds the Vision framing to a stream: early writes go out as padded frames, and once the inner
 * traffic proves to be TLS 1.3 the writer can leave the outer TLS layer for the raw stream below.
 * Outer finds that TLS layer and hands over bytes it has already buffered. One Filter sees the
 * content of both directions, because client hello and server hello travel opposite ways, and its
 * verdict picks the command that ends the write framing. Reading follows the peer's commands
 * instead, so the two directions switch independently.
 */
#include "engine/transport/vless/vision/vision.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/tls13/record_conn.h"
#include "engine/common/utils/uuid.h"
#include "engine/component/tls/uconn.h"
#include "engine/log/log.h"

namespace veyra::transport::vless::vision {

namespace {

// Starts of TLS records: 0x16 is a handshake record and 0x17 application data, followed by the
// version bytes.
constexpr std::array<std::uint8_t, 3> kServerHandshakeStart{0x16, 0x03, 0x03};
constexpr std::array<std::uint8_t, 2> kClientHandshakeStart{0x16, 0x03};
constexpr std::array<std::uint8_t, 3> kApplicationDataStart{0x17, 0x03, 0x03};
// The supported_versions extension as a TLS 1.3 server hello carries it: type 0x002b, length 2,
// version 0x0304.
constexpr std::array<std::uint8_t, 6> kTLS13SupportedVersions{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
constexpr std::size_t kCutWithout = 16384;
// The most one WriteBuffer takes: a head and a tail each stay below the 16-bit length.
constexpr std::size_t kMaxWriteChunk = 2 * kReshapeAbove;

std::uint8_t At(std::span<const std::byte> b, std::size_t i) {
  return std::to_integer<std::uint8_t>(b[i]);
}

template <std::size_t N>
std::optional<std::size_t> Find(std::span<const std::byte> b,
                                const std::array<std::uint8_t, N>& pat) {
  if (b.size() < N) return std::nullopt;
  for (std::size_t i = 0; i + N <= b.size(); ++i)
    if (std::memcmp(b.data() + i, pat.data(), N) == 0) return i;
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::size_t> FindLast(std::span<const std::byte> b,
                                    const std::array<std::uint8_t, N>& pat) {
  if (b.size() < N) return std::nullopt;
  // Decrementing inside the condition reaches index 0 without wrapping the unsigned counter: 10
  // bytes and a pattern of 3 are tried from 7 down to 0.
  for (std::size_t i = b.size() - N + 1; i-- > 0;)
    if (std::memcmp(b.data() + i, pat.data(), N) == 0) return i;
  return std::nullopt;
}

bool Debugging() { return log::Level() <= log::LogLevel::Debug; }

// Gives 0 to below - 1, so `below` must not be 0. Each thread has its own generator, which needs
// no lock.
std::uint32_t Random(std::uint32_t below) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(gen);
}

}  // namespace

// FilterTLS uses the empty result as its test for an unknown suite, so a change to this list also
// changes which connections may go direct.
std::string_view CipherSuiteName(std::uint16_t id) {
  switch (id) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case 0x1305:
      return "TLS_AES_128_CCM_8_SHA256";
    default:
      return "";
  }
}

// --- Outer ---------------------------------------------------------------------------------

std::optional<Outer> Outer::Find(constant::Stream* s) {
  // Walks down to the first TLS layer. A layer in between may be passed only if it no longer
  // changes the bytes in either direction, because direct mode skips it altogether.
  for (; s != nullptr; s = s->Upstream()) {
    Outer o;
    if (auto* t = dynamic_cast<net::TlsConn*>(s)) {
      o.tls_ = t;
      o.raw_ = &t->Inner();
      return o;
    }
    if (auto* r = dynamic_cast<tls13::RecordConn*>(s)) {
      o.record_ = r;
      o.raw_ = r->Upstream();
      // The fingerprinted client may have settled on TLS 1.2; the servers speak only 1.3.
      auto* u = dynamic_cast<component::tls::UConn*>(r);
      o.version_ = u ? u->Version() : kTLS13;
      if (o.raw_ != nullptr) return o;
      return std::nullopt;
    }
    if (!s->ReaderReplaceable() || !s->WriterReplaceable()) return std::nullopt;
  }
  return std::nullopt;
}

// With no TLS object set, both buffered sizes are 0, so a direct read starts at once, and the
// version given here passes the check in WriteBuffer.
Outer Outer::Bare(constant::Stream& raw) {
  Outer o;
  o.raw_ = &raw;
  o.version_ = kTLS13;
  return o;
}

std::uint16_t Outer::Version() const { return tls_ ? tls_->Version() : version_; }

// Counts plaintext the TLS layer has decrypted but nobody has read yet.
std::size_t Outer::InputSize() const {
  if (tls_) return tls_->UndeliveredPlaintext();
  return record_ ? record_->UndeliveredPlaintext().size() : 0;
}

std::size_t Outer::TakeInput(std::span<std::byte> out) {
  if (tls_) return tls_->TakePlaintext(out);
  if (!record_) return 0;
  // Copies what fits and drains exactly that much, so the remainder waits for the next call.
  auto in = record_->UndeliveredPlaintext();
  std::size_t n = std::min(out.size(), in.size());
  if (n == 0) return 0;
  std::memcpy(out.data(), in.data(), n);
  record_->DrainPlaintext(n);
  return n;
}

// Counts bytes the TLS layer has taken from the raw stream but not yet processed as records. After
// the peer's direct command they are inner data, and a reader going straight to the raw stream
// would miss them.
std::size_t Outer::RawInputSize() const {
  if (tls_) return tls_->UnreadRecordBytes();
  return record_ ? record_->UnreadRecordBytes().size() : 0;
}

std::size_t Outer::TakeRawInput(std::span<std::byte> out) {
  if (tls_) return tls_->TakeRecordBytes(out);
  if (!record_) return 0;
  auto in = record_->UnreadRecordBytes();
  std::size_t n = std::min(out.size(), in.size());
  if (n == 0) return 0;
  std::memcpy(out.data(), in.data(), n);
  record_->DrainRecordBytes(n);
  return n;
}

// --- Filter --------------------------------------------------------------------------------

void Filter::FilterTLS(std::span<const std::byte> b) {
  if (packetsToFilter.load() <= 0) return;
  // Every call uses up one unit, whichever direction it comes from. A reader and a writer that
  // pass the check together can take the count below zero, which is why the tests use `<= 0`.
  packetsToFilter.fetch_sub(1);
  std::optional<std::size_t> match = Find(b, kServerHandshakeStart);
  if (match && b.size() > *match + 5 && At(b, 0) == 0x16 && At(b, 1) == 0x03 && At(b, 2) == 0x03) {
    isTLS = true;
    if (At(b, 5) == 2) {  // server hello
      // The size of the whole record, its 5-byte header included: length bytes 00 7a give 122 + 5
      // = 127. It may be more than `b` holds.
      std::uint16_t rem = static_cast<std::uint16_t>(((At(b, 3) << 8) | At(b, 4)) + 5);
      remainingServerHello = rem;
      if (b.size() - *match >= 79 && rem >= 79) {
        // Record header 5, handshake header 4, version 2 and random 32 put the session id length
        // at offset 43. The cipher suite follows the session id, so with a 32-byte id it is at 76
        // and 77.
        std::size_t sid = At(b, 43);
        if (44 + sid + 1 < b.size())
          cipher = static_cast<std::uint16_t>((At(b, 44 + sid) << 8) | At(b, 45 + sid));
      }
    }
  } else if (!match) {
    // Only two bytes are compared, since a client hello's record may carry another minor version;
    // handshake type 1 confirms it.
    match = Find(b, kClientHandshakeStart);
    if (match && b.size() > *match + 5 && At(b, *match + 5) == 1) isTLS = true;
  }
  // A server hello may arrive over several calls, and the count carries over: 127 expected with
  // 100 bytes here from offset 0 leaves 27 for the next call.
  if (std::uint16_t rem = remainingServerHello.load(); rem > 0) {
    std::size_t i = match.value_or(0);
    if (i > b.size()) i = b.size();
    std::size_t end = i + rem;
    if (end > b.size()) {
      end = b.size();
      remainingServerHello = static_cast<std::uint16_t>(rem - (end - i));
    } else {
      remainingServerHello = 0;
    }
    auto window = b.subspan(i, end - i);
    if (Find(window, kTLS13SupportedVersions)) {
      const std::uint16_t c = cipher.load();
      // Direct mode needs a known TLS 1.3 suite other than kCCM8. Filtering stops here either way,
      // as the version is settled.
      if (!CipherSuiteName(c).empty() && c != kCCM8) enableXTLS = true;
      if (Debugging())
        log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d\xef\xbc\x8c CipherSuite=%s",
                     b.size(), std::string(CipherSuiteName(c)));
      packetsToFilter = 0;
      return;
    }
    // The whole record has passed without the extension, so this counts as TLS 1.2: enableXTLS is
    // not set, and the framing will end with kCommandEnd.
    if (remainingServerHello.load() == 0) {
      if (Debugging()) log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", b.size());
      packetsToFilter = 0;
      return;
    }
    if (Debugging())
      log::Debugln(
          "XTLS Vision found inconclusive server hello, packetLength=%d, "
          "remainingServerHelloBytes=%d",
          b.size(), int(remainingServerHello.load()));
  }
  if (packetsToFilter.load() <= 0 && Debugging()) log::Debugln("XTLS Vision stop filtering");
}

// --- Buffer and framing --------------------------------------------------------------------

Buffer::Buffer(std::span<const std::byte> data, std::size_t front, std::size_t rear)
    : mem_(pool::Get(static_cast<std::int64_t>(front + data.size() + rear))),
      start_(front),
      end_(front + data.size()) {
  // The room in front and behind lets the header and the padding be added without moving the
  // content. An empty span is not copied, as its pointer may be null.
  if (!data.empty()) std::memcpy(mem_.data() + start_, data.data(), data.size());
}

// Grows towards the front, so `n` must not exceed the free room there; nothing checks it. The
// caller has to fill the returned bytes.
std::span<std::byte> Buffer::ExtendHeader(std::size_t n) {
  start_ -= n;
  return {mem_.data() + start_, n};
}

// Needs `n` free bytes behind the content, which the caller has to have reserved as rear room.
void Buffer::ExtendZeros(std::size_t n) {
  std::memset(mem_.data() + end_, 0, n);
  end_ += n;
}

// Under TLS, content 100 bytes short of kUnpaddedFrom gets 100 to 599 bytes of padding, so content
// and padding together reach at least kUnpaddedFrom. Other content gets 0 to 255.
std::size_t PaddingLength(std::size_t contentLen, bool tls) {
  if (contentLen >= kUnpaddedFrom) return 0;
  if (tls) return kUnpaddedFrom - contentLen + Random(500);
  return Random(256);
}

// Builds the frame from the inside out: zeros behind the content, then the 5-byte header in front,
// then the id before that if one is given. On the wire this reads id, command, content length,
// padding length, content, padding. The content length is taken first, as Len() grows with the
// padding; 300 bytes are written as 01 2c.
void ApplyPadding(Buffer& b, std::uint8_t command, const UserID* id, bool tls) {
  const std::size_t content = b.Len();
  const std::size_t padding = PaddingLength(content, tls);
  b.ExtendZeros(padding);
  auto h = b.ExtendHeader(kHeader);
  h[0] = std::byte{command};
  h[1] = std::byte(content >> 8);
  h[2] = std::byte(content & 0xff);
  h[3] = std::byte(padding >> 8);
  h[4] = std::byte(padding & 0xff);
  if (id) {
    auto u = b.ExtendHeader(id->size());
    std::memcpy(u.data(), id->data(), id->size());
  }
  if (Debugging())
    log::Debugln("XTLS Vision write padding2: command=%d, payloadLen=%d, paddingLen=%d",
                 int(command), content, padding);
}

// Splits a large buffer: `b` keeps the head and the tail is returned, or nothing if no split is
// needed. Cutting at the last application data record makes the tail begin with a record header,
// which ChooseCommand looks for at offset 0.
std::optional<Buffer> ReshapeBuffer(Buffer& b) {
  if (b.Len() <= kReshapeAbove) return std::nullopt;
  auto cut = FindLast(std::span<const std::byte>(b.Bytes()), kApplicationDataStart);
  // A record at the very start would leave an empty head: cut as if there were none.
  std::size_t at = cut && *cut > 0 ? *cut : kCutWithout;
  auto tail = b.Bytes().subspan(at);
  // The tail is copied before `b` is shortened. It has room for the short header only, since it is
  // never the first frame and so carries no id.
  Buffer t(tail, kHeader, std::max<std::size_t>(kRearHeadroom, 32768 - tail.size()));
  b.Truncate(at);
  return t;
}

// --- Conn ----------------------------------------------------------------------------------

Result<std::unique_ptr<Conn>> Conn::New(constant::StreamPtr upstream, const UserID& id) {
  // The first search stops at a ServerConn whose answer header is still unsent, so a second one
  // starts a layer lower. The header is not lost by this, because the first frame is always
  // written through upstream_.
  auto outer = Outer::Find(upstream.get());
  if (!outer && upstream->Upstream()) outer = Outer::Find(upstream->Upstream());
  if (!outer) {
    upstream->Close();
    return Unexpected(Error::New("XTLS Vision: the security layer under the connection is not TLS"));
  }
  return std::unique_ptr<Conn>(new Conn(std::move(upstream), id, *outer));
}

std::unique_ptr<Conn> Conn::NewWithOuter(constant::StreamPtr upstream, const UserID& id,
                                         Outer outer) {
  return std::unique_ptr<Conn>(new Conn(std::move(upstream), id, outer));
}

// raw_ does not own anything: it points into the layers that upstream_ keeps alive, so it must not
// be used beyond them.
Conn::Conn(constant::StreamPtr upstream, const UserID& id, Outer outer)
    : upstream_(std::move(upstream)), raw_(&outer.Raw()), id_(id), outer_(outer) {}

constant::Stream* Conn::Upstream() {
  if (writeDirect_.load() || readLastCommand_.load() == kCommandDirect) return raw_;
  return upstream_.get();
}

// Both conditions count: the command alone says only that the peer has switched, while the flag is
// set after the TLS layer's leftover bytes have been handed out.
bool Conn::ReaderReplaceable() const {
  // readProcess_ belongs to the reader; the direct read path says the same without touching it.
  return readLastCommand_.load() == kCommandDirect && readDirectAtomic_.load();
}

Result<void> Conn::CloseWrite() {
  // In direct mode an outer close_notify would land among the inner records.
  if (writeDirect_.load()) return raw_->CloseWrite();
  return upstream_->CloseWrite();
}

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  // Closing the raw stream first keeps the TLS layer's own shutdown from writing an alert behind
  // the inner records.
  if (writeDirect_.load() || readDirectAtomic_.load()) raw_->Close();
  upstream_->Close();
}

Task<Result<std::size_t>> Conn::ReadPath(std::span<std::byte> buf) {
  if (readDirectAtomic_.load()) co_return co_await raw_->Read(buf);
  co_return co_await upstream_->Read(buf);
}

Task<Result<void>> Conn::ReadFull(std::span<std::byte> buf) {
  for (std::size_t got = 0; got < buf.size();) {
    auto n = co_await ReadPath(buf.subspan(got));
    if (!n) co_return Unexpected(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

// Each pass delivers the current frame's content, then drops its padding, and only then acts on
// its command, so a direct or end command takes effect after the content it came with.
Task<Result<std::size_t>> Conn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return std::size_t(0);
  for (;;) {
    if (readRemainingContent_ > 0) {
      auto n = co_await ReadPath(buf.first(std::min(readRemainingContent_, buf.size())));
      if (!n) co_return Unexpected(n.error());
      readRemainingContent_ -= *n;
      // Only content goes to the filter, never headers or padding. A server hello seen here
      // decides how later writes end their framing.
      filter_.FilterTLS(buf.first(*n));
      co_return *n;
    }
    if (readRemainingPadding_ > 0) {
      std::array<std::byte, 1400> sink;
      while (readRemainingPadding_ > 0) {
        const std::size_t step = std::min(readRemainingPadding_, sink.size());
        if (auto r = co_await ReadFull(std::span(sink).first(step)); !r)
          co_return Unexpected(r.error());
        readRemainingPadding_ -= step;
      }
    }
    if (!readProcess_) break;
    const std::uint8_t cmd = readLastCommand_.load();
    if (cmd == kCommandContinue) {
      std::array<std::byte, kFirstHeader> h;
      // Only the first frame has the user id in front of the command and the two lengths.
      const std::size_t len = readFilterUUID_ ? kFirstHeader : kHeader;
      if (auto r = co_await ReadFull(std::span(h).first(len)); !r) co_return Unexpected(r.error());
      std::size_t off = 0;
      if (readFilterUUID_) {
        readFilterUUID_ = false;
        if (std::memcmp(h.data(), id_.data(), id_.size()) != 0) {
          UserID got;
          std::memcpy(got.data(), h.data(), got.size());
          const auto text = utils::UUID(got).String();
          log::Errorln("XTLS Vision server responded unknown UUID: %s", text);
          co_return Unexpected(Errorf("XTLS Vision server responded unknown UUID: %s", text));
        }
        off = id_.size();
      }
      // These three fields drive the next pass. With both lengths 0 and kCommandContinue, that
      // pass simply reads another header.
      readLastCommand_ = std::to_integer<std::uint8_t>(h[off]);
      readRemainingContent_ = (std::to_integer<std::size_t>(h[off + 1]) << 8) |
                              std::to_integer<std::size_t>(h[off + 2]);
      readRemainingPadding_ = (std::to_integer<std::size_t>(h[off + 3]) << 8) |
                              std::to_integer<std::size_t>(h[off + 4]);
      if (Debugging())
        log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d",
                     int(readLastCommand_.load()), readRemainingContent_, readRemainingPadding_);
      continue;
    }
    if (cmd == kCommandEnd) {
      // Ends the framing but not the TLS layer: later reads still go through upstream_, now
      // without headers.
      readProcess_ = false;
      continue;
    }
    if (cmd == kCommandDirect) {
      // What the outer TLS layer holds comes first: its undelivered plaintext, then the raw
      // bytes it read past its last record. A small buffer takes them over several reads.
      std::size_t n = outer_->TakeInput(buf);
      if (n < buf.size()) n += outer_->TakeRawInput(buf.subspan(n));
      // Both stores must be empty before the switch, or newer bytes from the raw stream would
      // overtake older ones still held here.
      if (outer_->InputSize() == 0 && outer_->RawInputSize() == 0) {
        readProcess_ = false;
        readDirectAtomic_ = true;
        if (Debugging()) log::Debugln("XTLS Vision direct read start");
      }
      // Nothing taken into a non-empty buffer means nothing was held, so the switch has just
      // happened and the next pass leaves the loop for a raw read.
      if (n > 0) co_return n;
      continue;
    }
    if (Debugging()) log::Debugln("XTLS Vision read unknown command: %d", int(cmd));
    co_return Unexpected(Errorf("XTLS Vision read unknown command: %d", int(cmd)));
  }
  co_return co_await ReadPath(buf);
}

// Inner TLS keeps kCommandContinue until application data appears or the filter has finished; the
// framing then ends, with a switch to raw if enableXTLS is set. Traffic not seen as TLS ends the
// framing at once and stops the filter for both directions.
std::uint8_t Conn::ChooseCommand(const Buffer& b) {
  const auto bytes = b.Bytes();
  if (filter_.isTLS.load()) {
    const bool appData = bytes.size() > 6 && At(bytes, 0) == 0x17 && At(bytes, 1) == 0x03 &&
                         At(bytes, 2) == 0x03;
    if (appData || filter_.packetsToFilter.load() <= 0) {
      writeFilterApplicationData_ = false;
      if (filter_.enableXTLS.load()) {
        // The frame being built still goes through TLS: WritePath looks at writePathRaw_, which
        // WriteFramed sets only afterwards.
        writeDirect_ = true;
        return kCommandDirect;
      }
      return kCommandEnd;
    }
    return kCommandContinue;
  }
  writeFilterApplicationData_ = false;
  filter_.packetsToFilter = 0;
  return kCommandEnd;
}

Task<Result<void>> Conn::WritePath(std::span<const std::byte> b) {
  Result<std::size_t> w;
  if (writePathRaw_)
    w = co_await raw_->Write(b);
  else
    w = co_await upstream_->Write(b);
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

Task<Result<void>> Conn::WriteFramed(Buffer& b) {
  // Filter and command come before the padding, because both look at the first bytes of the
  // buffer, which must still be content and not the frame header.
  filter_.FilterTLS(b.Bytes());
  const std::uint8_t cmd = ChooseCommand(b);
  ApplyPadding(b, cmd, nullptr, filter_.isTLS.load());
  auto w = co_await WritePath(b.Bytes());
  if (!w) co_return w;
  // The peer learns of the switch from the frame just sent, so that frame had to use the outer
  // TLS; everything after it goes to the raw stream.
  if (writeDirect_.load() && !writePathRaw_) {
    writePathRaw_ = true;
    if (Debugging()) log::Debugln("XTLS Vision direct write start");
  }
  co_return Result<void>{};
}

// Takes a buffer with free room in front, kFirstHeader for the first frame and kHeader while
// framing lasts, since ApplyPadding writes there. The first frame always says kCommandContinue,
// whatever the content.
Task<Result<void>> Conn::WriteBuffer(Buffer b) {
  if (needHandshake_) {
    needHandshake_ = false;
    if (b.Len() == 0) {
      ApplyPadding(b, kCommandContinue, &id_, false);
    } else {
      filter_.FilterTLS(b.Bytes());
      ApplyPadding(b, kCommandContinue, &id_, filter_.isTLS.load());
    }
    auto w = co_await upstream_->Write(b.Bytes());
    if (!w) co_return Unexpected(w.error());
    // Checked after the write, so the first frame has already gone out when an outer connection
    // other than TLS 1.3 is refused.
    if (outer_->Version() != kTLS13)
      co_return Unexpected(Error::New("XTLS Vision based on TLS 1.3 outer connection"));
    co_return Result<void>{};
  }
  if (writeFilterApplicationData_) {
    auto tail = ReshapeBuffer(b);
    if (auto w = co_await WriteFramed(b); !w) co_return w;
    if (!tail) co_return Result<void>{};
    // If the head's command ended the framing, the peer expects no further header, so the tail
    // goes out bare on whichever path is now in force. Otherwise it becomes a frame of its own and
    // may carry the final command.
    if (writeDirect_.load() || !filter_.isTLS.load() || !writeFilterApplicationData_)
      co_return co_await WritePath(tail->Bytes());
    co_return co_await WriteFramed(*tail);
  }
  co_return co_await WritePath(b.Bytes());
}

Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> data) {
  // Once the framing is over, data passes through without being copied into a Buffer.
  if (!needHandshake_ && !writeFilterApplicationData_) {
    auto w = co_await WritePath(data);
    if (!w) co_return Unexpected(w.error());
    co_return data.size();
  }
  // An empty first write still sends the first frame.
  std::size_t off = 0;
  do {
    // Keeps both halves of a split within the 16-bit lengths: data of 3 * kReshapeAbove goes in as
    // chunks of two thirds and one third.
    const std::size_t n = std::min(kMaxWriteChunk, data.size() - off);
    auto chunk = data.subspan(off, n);
    off += n;
    // An earlier chunk of this same call may have ended the framing; framing the rest would put
    // headers into the peer's data.
    if (!needHandshake_ && !writeFilterApplicationData_) {
      if (auto w = co_await WritePath(chunk); !w) co_return Unexpected(w.error());
      continue;
    }
    const std::size_t front = needHandshake_ ? kFirstHeader : kHeader;
    if (auto w = co_await WriteBuffer(Buffer(chunk, front, kRearHeadroom)); !w)
      co_return Unexpected(w.error());
  } while (off < data.size());
  co_return data.size();
}

}  // namespace veyra::transport::vless::vision
