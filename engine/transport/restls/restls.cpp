/*
 * Turns a finished handshake into an authenticated record stream whose first record sizes follow a
 * script. Script parses the text once and draws concrete lengths per connection; Conn uses these
 * up in SendRecord, whatever caused the record. Direction seals or opens records with a MAC over
 * the server random, a per-direction magic and a counter, so both ends must process records in the
 * same order and without gaps. Reads and writes meet in the owed_ count: Read raises it when the
 * peer asks for responses, and records sent under writeMu_ lower it.
 */
#include "engine/transport/restls/restls.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

#include "engine/common/errors/gofmt.h"

namespace veyra::transport::restls {

namespace {

// 16384 - 12 = 16372 data bytes, which keeps header and data together within a TLS plaintext
// record's 16384.
constexpr std::size_t kMaxData = 16384 - Constants::kHeader;
// An unscripted dummy gets 16 to 256 bytes of padding, so its body is 28 to 268 bytes long.
constexpr std::size_t kDummyPaddingMin = 16, kDummyPaddingSpread = 240;

// Both ends are included: Uniform(300, 100) gives 300 to 400. The generator is per thread, so
// concurrent connections need no lock.
std::size_t Uniform(std::size_t lo, std::size_t spread) {
  if (spread == 0) return lo;
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return lo + std::uniform_int_distribution<std::size_t>(0, spread)(gen);
}

// The whole text must be digits: "12x", "-1", " 5" and an empty string are errors, as is a value
// too large for size_t.
Result<std::size_t> Number(std::string_view s) {
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return Unexpected(Errorf("restls: invalid script number %q", std::string(s)));
  return v;
}

// One stream read may return less than asked for, so this loops until the buffer is full. On an
// error the bytes already read are lost to the caller, which must give up on the record.
Task<Result<void>> ReadFull(constant::Stream& s, std::span<std::uint8_t> buf) {
  for (std::size_t got = 0; got < buf.size();) {
    auto n = co_await s.Read(std::as_writable_bytes(buf.subspan(got)));
    if (!n) co_return Unexpected(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

}  // namespace

std::array<std::uint8_t, 32> Secret(std::string_view password) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// --- Script --------------------------------------------------------------------------------

Result<Script> Script::Parse(std::string_view text) {
  Script s;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Empty items are skipped, so "300,,400," gives two lines.
    if (item.empty()) continue;
    Item it{0, 0, false, 0};
    // The "<n" suffix is cut off first, so that the search for "?" or "~" sees the length part
    // alone. "300~100<2" becomes responses 2, base 300, spread 100.
    if (auto lt = item.find('<'); lt != std::string_view::npos) {
      auto n = Number(item.substr(lt + 1));
      if (!n) return Unexpected(n.error());
      // The count travels in the low byte of the command, so 255 is the most it can hold.
      if (*n > kMaxResponses) return Unexpected(Errorf("restls: too many responses: %d", *n));
      it.responses = static_cast<std::uint8_t>(*n);
      item = item.substr(0, lt);
    }
    auto op = item.find_first_of("?~");
    auto base = Number(item.substr(0, op));
    if (!base) return Unexpected(base.error());
    it.base = *base;
    if (op != std::string_view::npos) {
      auto spread = Number(item.substr(op + 1));
      if (!spread) return Unexpected(spread.error());
      it.spread = *spread;
      it.perConnection = item[op] == '~';
      // Folding the draw into base and clearing the spread makes later calls of Draw return the
      // same length: "300?100" may become a fixed 340.
      if (!it.perConnection) {  // drawn once, here
        it.base = Uniform(it.base, it.spread);
        it.spread = 0;
      }
    }
    // Lengths include the 12-byte header. A smaller base must be refused because SendRecord
    // subtracts the header from the length without a check of its own.
    if (it.base + it.spread > kMaxData + Constants::kHeader || it.base < Constants::kHeader)
      return Unexpected(Errorf("restls: script length out of range: %d", it.base + it.spread));
    s.items_.push_back(it);
  }
  return s;
}

std::vector<ScriptLine> Script::Draw() const {
  std::vector<ScriptLine> out;
  out.reserve(items_.size());
  for (const auto& it : items_) out.push_back({Uniform(it.base, it.spread), it.responses});
  return out;
}

// --- Direction -----------------------------------------------------------------------------

Direction::Direction(const std::array<std::uint8_t, 32>& secret, ByteView serverRandom,
                     bool toServer)
    : secret_(secret) {
  // The two directions differ only in the magic, which keeps a tag made for one from matching in
  // the other at the same counter.
  prefix_.assign(serverRandom.begin(), serverRandom.end());
  const auto magic = toServer ? Constants::kToServerMagic : Constants::kToClientMagic;
  prefix_.insert(prefix_.end(), magic.begin(), magic.end());
}

// The parts run together with no lengths between them, and empty ones add nothing. Callers
// therefore fix the format by the order and widths of what they pass.
std::array<std::uint8_t, 32> Mac(const std::array<std::uint8_t, 32>& secret,
                                 std::initializer_list<ByteView> parts) {
  HMAC_CTX* h = HMAC_CTX_new();
  HMAC_Init_ex(h, secret.data(), static_cast<int>(secret.size()), EVP_sha256(), nullptr);
  for (ByteView v : parts)
    if (!v.empty()) HMAC_Update(h, v.data(), v.size());
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC_Final(h, out.data(), &len);
  HMAC_CTX_free(h);
  return out;
}

// Reads the counter without advancing it, so the mask and the tag of a record share one value.
// Seal and Open step it once both are done.
std::array<std::uint8_t, 32> Direction::Mac(ByteView a, ByteView b, ByteView c, ByteView d) const {
  std::array<std::uint8_t, 8> ctr;
  for (int i = 0; i < 8; ++i) ctr[i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
  // The qualified name is needed: inside the class, Mac means this member with its four parts.
  return restls::Mac(secret_, {prefix_, ctr, a, b, c, d});
}

Bytes Direction::Seal(ByteView data, std::size_t padding, std::uint16_t command, ByteView bind) {
  // The caller keeps this within the 16-bit length field. SendRecord stays at or below 16384.
  const std::size_t body = Constants::kHeader + data.size() + padding;
  Bytes r(kRecordHeader + body);
  r[0] = 0x17;
  r[1] = 0x03;
  r[2] = 0x03;
  r[3] = static_cast<std::uint8_t>(body >> 8);
  r[4] = static_cast<std::uint8_t>(body);
  std::uint8_t* p = r.data() + kRecordHeader;
  std::uint8_t* payload = p + Constants::kHeader;
  if (!data.empty()) std::memcpy(payload, data.data(), data.size());
  if (padding > 0) RAND_bytes(payload + data.size(), static_cast<int>(padding));
  ByteView content(payload, data.size() + padding);
  // The mask is derived from the first 32 bytes of data and padding, so these must be in place
  // before this line. With no content it depends on the prefix and counter alone.
  const auto mask = Mac(content.first(std::min(content.size(), Constants::kMaskInput)), {}, {}, {});
  const std::uint16_t len = static_cast<std::uint16_t>(data.size());
  // A length of 300 is 0x012c, so 0x01 is XORed with mask[0] and 0x2c with mask[1]. The command
  // uses the next two mask bytes.
  p[8] = static_cast<std::uint8_t>((len >> 8) ^ mask[0]);
  p[9] = static_cast<std::uint8_t>((len & 0xff) ^ mask[1]);
  p[10] = static_cast<std::uint8_t>((command >> 8) ^ mask[2]);
  p[11] = static_cast<std::uint8_t>((command & 0xff) ^ mask[3]);
  // The tag covers the masked four bytes, not the clear ones, which lets Open check it before
  // unmasking anything.
  const auto tag = Mac(bind, ByteView(p + 8, 4), content, {});
  std::memcpy(p, tag.data(), Constants::kTag);
  ++counter_;
  return r;
}

Result<Direction::Opened> Direction::Open(std::span<std::uint8_t> body, ByteView bind) {
  if (body.size() < Constants::kHeader) return Unexpected(Error::New("restls: short record"));
  auto content = body.subspan(Constants::kHeader);
  const auto tag = Mac(bind, ByteView(body.data() + 8, 4), content, {});
  // The comparison takes the same time wherever the tags differ. Nothing from the body is
  // interpreted before it succeeds.
  if (CRYPTO_memcmp(tag.data(), body.data(), Constants::kTag) != 0)
    return Unexpected(Error::New("restls: bad record authentication"));
  const auto mask =
      Mac(ByteView(content).first(std::min(content.size(), Constants::kMaskInput)), {}, {}, {});
  const std::size_t len = (std::size_t(body[8] ^ mask[0]) << 8) | std::size_t(body[9] ^ mask[1]);
  const std::uint16_t cmd =
      static_cast<std::uint16_t>((std::uint16_t(body[10] ^ mask[2]) << 8) | (body[11] ^ mask[3]));
  // Content beyond len is padding and is left out of the returned view, which points into the
  // caller's body.
  if (len > content.size()) return Unexpected(Error::New("restls: data length beyond the record"));
  ++counter_;
  return Opened{content.first(len), cmd};
}

// --- Conn ----------------------------------------------------------------------------------

Conn::Conn(constant::StreamPtr raw, Params p)
    : raw_(std::move(raw)),
      out_(p.secret, p.serverRandom, p.client),
      in_(p.secret, p.serverRandom, !p.client),
      script_(std::move(p.script)),
      writeMu_(raw_->GetExecutor()) {
  // The Finished belongs to the client's first record: a client binds it when sending, a server
  // when receiving.
  if (p.client)
    bindOut_ = std::move(p.clientFinished);
  else
    bindIn_ = std::move(p.clientFinished);
}

// Sends at most one record and may take less than it is given, so Write calls it in a loop. Empty
// data makes a dummy, which also uses up a script line.
Task<Result<std::size_t>> Conn::SendRecord(ByteView data) {
  std::size_t cap = kMaxData;
  std::uint16_t cmd = Constants::kNoop;
  bool scripted = false;
  if (scriptAt_ < script_.size()) {
    const auto& line = script_[scriptAt_++];
    scripted = true;
    // A line of length 300 has room for 288 bytes; with 100 bytes waiting, 188 bytes of padding
    // follow. A longer write leaves the rest for later records.
    cap = line.length - Constants::kHeader;
    // Two responses give the command 0x0102.
    if (line.responses) cmd = static_cast<std::uint16_t>(Constants::kResponseBase | line.responses);
  }
  const std::size_t take = std::min(cap, data.size());
  // A scripted record is filled to its length; an unscripted dummy gets some padding.
  const std::size_t padding =
      scripted ? cap - take : take == 0 ? Uniform(kDummyPaddingMin, kDummyPaddingSpread) : 0;
  auto rec = out_.Seal(data.first(take), padding, cmd, bindOut_);
  // Cleared as soon as the first record is sealed, since the peer binds the Finished for one
  // record only.
  bindOut_.clear();
  auto w = co_await raw_->Write(std::as_bytes(std::span(rec)));
  if (!w) {
    writeFailed_ = true;
    co_return Unexpected(w.error());
  }
  // Any record answers a request.
  for (std::size_t o = owed_.load(); o > 0 && !owed_.compare_exchange_weak(o, o - 1);) {
  }
  co_return take;
}

// An empty SendRecord lowers the count by one on success. The count is read afresh each round
// because a concurrent Read may raise it while a write is suspended.
Task<Result<void>> Conn::PayOwed() {
  while (owed_.load() > 0) {
    if (writeFailed_) co_return Unexpected(Error::New("restls: write failed"));
    auto s = co_await SendRecord({});
    if (!s) co_return Unexpected(s.error());
  }
  co_return Result<void>{};
}

Task<Result<void>> Conn::TryPayOwed() {
  // The count is checked again after the unlock: a request that came in while this held the lock
  // found TryLock failing and relies on the holder to see it.
  while (owed_.load() > 0 && writeMu_.TryLock()) {
    auto r = co_await PayOwed();
    writeMu_.Unlock();
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> data) {
  if (!co_await writeMu_.Lock()) co_return Unexpected(ErrCanceled());
  ByteView rest(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // Reports application bytes, not the larger number of bytes put on the wire.
  Result<std::size_t> out = data.size();
  // The body runs at least once, so an empty write still sends a record. With the script used up,
  // 20000 bytes go out as 16372 and 3628.
  do {
    auto n = co_await SendRecord(rest);
    if (!n) {
      out = Unexpected(n.error());
      break;
    }
    rest = rest.subspan(*n);
  } while (!rest.empty());
  if (out) {
    if (auto p = co_await PayOwed(); !p) out = Unexpected(p.error());
  }
  writeMu_.Unlock();
  if (!out) co_return out;
  // Covers a request that arrived after PayOwed's last check but before the unlock, when the
  // reader could not take the lock.
  if (auto p = co_await TryPayOwed(); !p) co_return Unexpected(p.error());
  co_return out;
}

Task<Result<std::size_t>> Conn::Read(std::span<std::byte> buf) {
  for (;;) {
    // Leftovers of the last record are handed out before a new one is read, so a small buffer
    // drains a record over several calls.
    if (pendingAt_ < pending_.size()) {
      const std::size_t n = std::min(buf.size(), pending_.size() - pendingAt_);
      std::memcpy(buf.data(), pending_.data() + pendingAt_, n);
      pendingAt_ += n;
      co_return n;
    }
    std::array<std::uint8_t, kRecordHeader> h;
    if (auto r = co_await ReadFull(*raw_, h); !r) co_return Unexpected(r.error());
    const std::size_t len = (std::size_t(h[3]) << 8) | h[4];
    // The length is checked before the buffer is sized from it; the limit is 16640 bytes.
    if (h[0] != 0x17 || len > kMaxRecordBody)
      co_return Unexpected(Errorf("restls: unexpected record type %d or length %d", h[0], len));
    pending_.resize(len);
    pendingAt_ = 0;
    if (auto r = co_await ReadFull(*raw_, pending_); !r) co_return Unexpected(r.error());
    auto opened = in_.Open(pending_, bindIn_);
    bindIn_.clear();
    if (!opened) {
      (void)co_await raw_->Write(std::as_bytes(std::span(kBadRecordMacAlert)));
      raw_->Close();
      pending_.clear();
      co_return Unexpected(opened.error());
    }
    // The data starts behind the 12-byte header inside pending_. For a 300-byte body with 100 data
    // bytes, pending_ is cut to 112, which drops the padding, and delivery starts at 12.
    const std::size_t off = static_cast<std::size_t>(opened->data.data() - pending_.data());
    const std::size_t n = opened->data.size();
    const std::uint16_t cmd = opened->command;
    pendingAt_ = off;
    pending_.resize(off + n);
    // A high byte of 0x01 marks a request and the low byte is its count: 0x0103 adds three. The
    // responses are tried before the data is delivered, and a record without data sends the loop
    // on to the next one.
    if ((cmd & 0xff00) == Constants::kResponseBase) {
      owed_ += cmd & 0xff;
      if (auto r = co_await TryPayOwed(); !r) co_return Unexpected(r.error());
    } else if (cmd != Constants::kNoop) {
      co_return Unexpected(Errorf("restls: unknown command %d", int(cmd)));
    }
  }
}

}  // namespace veyra::transport::restls
