/*
 * Encodes and decodes one direction of a VMess body. New turns security and option bits into
 * flags, ciphers and a SHAKE mask stream; after that Seal writes whole chunks, while a reader
 * alternates OpenSize and OpenChunk. The counters, the mask stream and the CFB stream all advance
 * with each chunk, so both peers must process every chunk once and in order. Use one codec per
 * direction.
 */
#include "engine/transport/vmess/body.h"

#include <algorithm>
#include <string_view>

#include "engine/common/utils/uuid.h"

namespace veyra::transport::vmess {

namespace {

const Error& ErrChunk() {
  static const Error e = Error::New("vmess: invalid chunk");
  return e;
}

crypto::AeadPtr MakeAead(Security sec, const Bytes16& key) {
  if (sec == Security::Chacha20Poly1305)
    return std::move(*crypto::NewChacha20Poly1305(ChachaKey(key)));
  return std::move(*crypto::NewAESGCM(key));
}

}  // namespace

std::array<std::byte, 32> ChachaKey(const Bytes16& k) {
  std::array<std::byte, 32> out;
  auto a = crypto::MD5(k);
  auto b = crypto::MD5(a);
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + 16);
  return out;
}

BodyCodec::~BodyCodec() = default;

std::unique_ptr<BodyCodec> BodyCodec::New(Security sec, std::uint8_t option, const Bytes16& key,
                                          const Bytes16& iv, crypto::XorStreamPtr cfb) {
  std::unique_ptr<BodyCodec> c(new BodyCodec);
  c->sec_ = sec == Security::Zero ? Security::None : sec;
  c->chunked_ = sec != Security::Zero && (option & kOptChunkStream) != 0;
  c->iv_ = iv;
  c->cfb_ = std::move(cfb);
  if (c->chunked_) {
    c->masking_ = (option & kOptChunkMasking) != 0;
    // Padding counts only together with masking. Both draw from shake_, which is seeded with the
    // IV so that the two peers get the same sequence.
    c->padding_ = c->masking_ && (option & kOptGlobalPadding) != 0;
    const bool aead = c->sec_ == Security::AES128GCM || c->sec_ == Security::Chacha20Poly1305;
    c->authLen_ = aead && (option & kOptAuthenticatedLength) != 0;
    if (c->masking_ || c->padding_) c->shake_.emplace(iv);
    if (aead) c->aead_ = MakeAead(c->sec_, key);
    // Lengths need their own key: both counters start at 0 over the same IV, so under a shared key
    // the length and payload nonces would repeat.
    if (c->authLen_)
      c->lenAead_ =
          MakeAead(c->sec_, KDF16(key, {std::as_bytes(std::span(std::string_view("auth_len")))}));
    c->legacyChecksum_ = c->sec_ == Security::Legacy;
  }
  return c;
}

void BodyCodec::Transform(std::span<std::byte> data) {
  if (cfb_) cfb_->XorKeyStream(data);
}

std::size_t BodyCodec::Overhead() const {
  if (aead_) return 16;
  if (legacyChecksum_) return 4;
  return 0;
}

std::size_t BodyCodec::MaxPayload() const {
  // 63 is the largest padding. AEAD with padding and a plain length leaves 8192 - 2 - 16 - 63 =
  // 8111 bytes.
  return kMaxWriteChunk - SizeBytes() - Overhead() - (padding_ ? 63 : 0);
}

std::array<std::byte, 12> BodyCodec::Nonce(std::uint16_t& counter) const {
  std::array<std::byte, 12> n;
  std::copy_n(iv_.begin(), 12, n.begin());
  // The big-endian counter replaces the first two IV bytes: 258 gives 01 02, followed by IV bytes
  // 2 to 11.
  n[0] = std::byte(counter >> 8);
  n[1] = std::byte(counter & 0xff);
  ++counter;  // wraps after 65536 chunks, as deployed peers do
  return n;
}

void BodyCodec::Seal(std::span<const std::byte> payload, std::vector<std::byte>& out) {
  // The padding size is drawn before the length mask; OpenSize draws in the same order, and
  // swapping them would put the peers out of step.
  const std::size_t pad = padding_ ? shake_->Next16() % 64 : 0;
  const std::size_t body = payload.size() + Overhead();
  const std::size_t total = body + pad;
  const std::size_t at = out.size();
  out.resize(at + SizeBytes() + total);
  // Taken after resize, which may move the buffer; for the same reason payload must not point into
  // out.
  std::byte* p = out.data() + at;
  if (authLen_) {
    // The sealed length leaves out the 16-byte tag: 100 payload bytes without padding make total
    // 116 and store 100, and OpenSize adds the 16 back.
    const std::uint16_t v = std::uint16_t(total - 16);
    p[0] = std::byte(v >> 8);
    p[1] = std::byte(v & 0xff);
    auto n = Nonce(lenCounter_);
    lenAead_->Seal(n, std::span(p, 18), 2);
  } else {
    std::uint16_t v = std::uint16_t(total);
    if (masking_) v ^= shake_->Next16();
    p[0] = std::byte(v >> 8);
    p[1] = std::byte(v & 0xff);
  }
  std::byte* chunk = p + SizeBytes();
  if (legacyChecksum_) {
    const auto f = FNV1a(payload);
    for (int i = 0; i < 4; ++i) chunk[i] = std::byte((f >> (24 - 8 * i)) & 0xff);
    std::copy(payload.begin(), payload.end(), chunk + 4);
  } else {
    std::copy(payload.begin(), payload.end(), chunk);
  }
  if (aead_) {
    auto n = Nonce(counter_);
    aead_->Seal(n, std::span(chunk, body), payload.size());
  }
  // Padding lies after the sealed range, so neither the tag nor the checksum covers it.
  if (pad > 0) utils::FastRandom(reinterpret_cast<std::uint8_t*>(chunk + body), pad);
  // The legacy stream covers the whole chunk, its length field too.
  if (cfb_) cfb_->XorKeyStream(std::span(p, SizeBytes() + total));
}

Result<std::size_t> BodyCodec::OpenSize(std::span<std::byte> field) {
  if (field.size() != SizeBytes()) return Unexpected(ErrChunk());
  if (cfb_) cfb_->XorKeyStream(field);
  // Kept for OpenChunk, which must cut the padding off this same chunk.
  pendingPadding_ = padding_ ? shake_->Next16() % 64 : 0;
  std::size_t total = 0;
  if (authLen_) {
    auto n = Nonce(lenCounter_);
    auto r = lenAead_->Open(n, field);
    if (!r) return Unexpected(r.error());
    total =
        ((std::to_integer<std::size_t>(field[0]) << 8) | std::to_integer<std::size_t>(field[1])) +
        16;
  } else {
    std::uint16_t v = std::uint16_t((std::to_integer<unsigned>(field[0]) << 8) |
                                    std::to_integer<unsigned>(field[1]));
    if (masking_) v ^= shake_->Next16();
    total = v;
  }
  // The lower bound keeps the subtractions in OpenChunk from underflowing: with a 16-byte tag and
  // 10 bytes of padding, anything below 26 is refused, and exactly 26 is an empty payload.
  if (total > kMaxReadChunk || total < Overhead() + pendingPadding_) return Unexpected(ErrChunk());
  return total;
}

// Expects exactly the byte count OpenSize returned. The result is a view into chunk, so it lives
// only as long as the caller's buffer.
Result<std::span<std::byte>> BodyCodec::OpenChunk(std::span<std::byte> chunk) {
  if (cfb_) cfb_->XorKeyStream(chunk);
  auto body = chunk.first(chunk.size() - pendingPadding_);
  if (aead_) {
    auto n = Nonce(counter_);
    auto r = aead_->Open(n, body);
    if (!r) return Unexpected(r.error());
    return body.first(*r);
  }
  if (legacyChecksum_) {
    std::uint32_t f = 0;
    for (int i = 0; i < 4; ++i) f = (f << 8) | std::to_integer<std::uint32_t>(body[i]);
    auto payload = body.subspan(4);
    // The checksum is over the decrypted payload, so the CFB pass above has to come first.
    if (FNV1a(payload) != f) return Unexpected(Error::New("vmess: invalid authentication"));
    return payload;
  }
  return body;
}

}  // namespace veyra::transport::vmess
