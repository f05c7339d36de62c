/*
 * Derives packet protection keys from a secret and applies them in place. DirectionKeys joins a
 * PacketCipher for the payload with a HeaderProtection for the first byte and packet number, both
 * expanded from the same secret under different labels. A sender must seal first and mask the
 * header second, since the mask is sampled from ciphertext. A receiver goes the other way, because
 * the nonce and the associated data need the unmasked header. A key update through Next yields a
 * new PacketCipher only, so the header key stays.
 */
#include "engine/common/quic/protection.h"

#include <cstring>

#include "engine/common/crypto/chacha.h"
#include "engine/common/crypto/kdf.h"

namespace veyra::quic {

namespace {

std::span<const std::byte> AsBytes(ByteView v) { return std::as_bytes(v); }

bool IsChaCha(const tls13::Suite& s) { return s.id == tls13::kChacha20Poly1305Sha256; }

// Each salt belongs to one protocol version, so the same connection ID gives unrelated Initial
// keys under the two.
constexpr std::uint8_t kInitialSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                             0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                             0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::uint8_t kInitialSaltDraft29[20] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                                  0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                                  0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

// The connection ID is the only input that varies, so both ends can derive these secrets before
// any handshake message. The two labels separate the directions: what one end seals with, the
// other opens with.
InitialSecrets FromSalt(ByteView salt, ByteView dcid) {
  const auto& s = InitialSuite();
  const auto initial = tls13::HkdfExtract(s.md, salt, dcid);
  return {tls13::ExpandLabel(s, initial, "client in", {}, s.hashLen),
          tls13::ExpandLabel(s, initial, "server in", {}, s.hashLen)};
}

}  // namespace

// Shared by a packet too short to sample and by a failed tag check, so callers see one outcome for
// both.
const Error& ErrDecrypt() {
  static const Error e = Error::New("quic: packet decryption failed");
  return e;
}

// The chacha flag tells which key is set: aes stays empty for ChaCha20 suites, and chachaKey stays
// zero for the others.
struct HeaderProtection::Impl {
  bool chacha = false;
  std::optional<crypto::AESBlock> aes;
  std::array<std::byte, 32> chachaKey{};
};

Result<HeaderProtection> HeaderProtection::New(const tls13::Suite& s, ByteView secret) {
  const auto key = tls13::ExpandLabel(s, secret, "quic hp", {}, s.keyLen);
  auto impl = std::make_shared<Impl>();
  impl->chacha = IsChaCha(s);
  if (impl->chacha) {
    if (key.size() != 32) return Unexpected("quic: bad header protection key");
    std::memcpy(impl->chachaKey.data(), key.data(), 32);
  } else {
    auto aes = crypto::AESBlock::New(AsBytes(key));
    if (!aes) return Unexpected(aes.error());
    impl->aes = std::move(*aes);
  }
  HeaderProtection hp;
  hp.impl_ = std::move(impl);
  return hp;
}

// Reads 16 bytes at sample. Of the five mask bytes the first is for the header's first byte, the
// other four for the longest packet number.
std::array<std::uint8_t, 5> HeaderProtection::Mask(const std::uint8_t* sample) const {
  std::array<std::uint8_t, 5> mask{};
  if (impl_->chacha) {
    // The sample's first four bytes are the block counter (little-endian), the rest the nonce.
    const std::uint64_t counter = std::uint64_t{sample[0]} | std::uint64_t{sample[1]} << 8 |
                                  std::uint64_t{sample[2]} << 16 | std::uint64_t{sample[3]} << 24;
    crypto::ChaChaStream stream(impl_->chachaKey,
                                std::as_bytes(std::span<const std::uint8_t>(sample + 4, 12)), 20,
                                counter);
    // The mask is still all zero, so XORing the key stream into it leaves the key stream itself.
    stream.XorKeyStream(std::as_writable_bytes(std::span(mask)));
  } else {
    std::array<std::byte, 16> out{};
    // One raw block encryption of the sample; the first 5 of its 16 output bytes form the mask.
    impl_->aes->Encrypt(std::as_bytes(std::span<const std::uint8_t, 16>(sample, 16)), out);
    std::memcpy(mask.data(), out.data(), 5);
  }
  return mask;
}

Result<PacketCipher> PacketCipher::New(const tls13::Suite& s, ByteView secret) {
  PacketCipher c;
  c.suite_ = s;
  // The secret is kept because Next derives the following generation from it.
  c.secret_.assign(secret.begin(), secret.end());
  const auto key = tls13::ExpandLabel(s, secret, "quic key", {}, s.keyLen);
  const auto iv = tls13::ExpandLabel(s, secret, "quic iv", {}, 12);
  std::memcpy(c.iv_.data(), iv.data(), 12);
  auto aead =
      IsChaCha(s) ? crypto::NewChacha20Poly1305(AsBytes(key)) : crypto::NewAESGCM(AsBytes(key));
  if (!aead) return Unexpected(aead.error());
  c.aead_ = std::shared_ptr<crypto::Aead>(std::move(*aead));
  return c;
}

// Expands the current secret into its successor, then derives a fresh key and IV from that. This
// object is unchanged, so packets of the old key phase can still be opened with it.
Result<PacketCipher> PacketCipher::Next() const {
  return New(suite_, tls13::ExpandLabel(suite_, secret_, "quic ku", {}, suite_.hashLen));
}

// XORs the packet number, big-endian, into the last eight IV bytes: number 0x0102 changes out[11]
// by 0x02 and out[10] by 0x01. It takes the full number, not the truncated one on the wire, and a
// number must not repeat under one key.
void PacketCipher::Nonce(std::uint64_t pn, std::uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
}

// The buffer needs kAeadTagLen spare bytes after the payload. The header is authenticated as it
// stands, so it must be final and not yet masked. The result counts from the start of the packet.
std::size_t PacketCipher::Seal(std::uint64_t pn, std::uint8_t* packet, std::size_t headerLen,
                               std::size_t payloadLen) const {
  std::uint8_t nonce[12];
  Nonce(pn, nonce);
  auto buf =
      std::as_writable_bytes(std::span<std::uint8_t>(packet + headerLen, payloadLen + kAeadTagLen));
  return headerLen + aead_->Seal(AsBytes(ByteView(nonce, 12)), buf, payloadLen,
                                 AsBytes(ByteView(packet, headerLen)));
}

// Here sealedLen includes the tag, and the header must already be unmasked to match what the
// sender authenticated. Unlike Seal, the result leaves out headerLen: it is the plaintext length.
Result<std::size_t> PacketCipher::Open(std::uint64_t pn, std::uint8_t* packet,
                                       std::size_t headerLen, std::size_t sealedLen) const {
  std::uint8_t nonce[12];
  Nonce(pn, nonce);
  auto buf = std::as_writable_bytes(std::span<std::uint8_t>(packet + headerLen, sealedLen));
  auto n = aead_->Open(AsBytes(ByteView(nonce, 12)), buf, AsBytes(ByteView(packet, headerLen)));
  if (!n) return Unexpected(ErrDecrypt());
  return *n;
}

// Packets that may be sealed under one key. For ChaCha20 the limit equals the whole packet number
// space, so in practice only the 2^23 (8388608) of AES-GCM forces a key update. Nothing here
// counts; the caller must.
std::uint64_t PacketCipher::ConfidentialityLimit() const {
  return IsChaCha(suite_) ? std::uint64_t{1} << 62 : std::uint64_t{1} << 23;
}

// Packets that may fail authentication before the connection has to stop using the keys. Here
// ChaCha20 has the lower limit.
std::uint64_t PacketCipher::IntegrityLimit() const {
  return IsChaCha(suite_) ? std::uint64_t{1} << 36 : std::uint64_t{1} << 52;
}

Result<DirectionKeys> DirectionKeys::New(const tls13::Suite& s, ByteView secret) {
  auto c = PacketCipher::New(s, secret);
  if (!c) return Unexpected(c.error());
  auto hp = HeaderProtection::New(s, secret);
  if (!hp) return Unexpected(hp.error());
  return DirectionKeys{std::move(*c), std::move(*hp)};
}

// Initial packets are protected before a suite is negotiated, so theirs is fixed. The static makes
// the returned reference valid for the whole run.
const tls13::Suite& InitialSuite() {
  static const tls13::Suite s = *tls13::SuiteByID(tls13::kAes128GcmSha256);
  return s;
}

InitialSecrets DeriveInitialSecrets(ByteView dcid) {
  return FromSalt(ByteView(kInitialSaltV1, 20), dcid);
}

std::optional<InitialSecrets> DeriveInitialSecrets(ByteView dcid, std::uint32_t version) {
  if (version == 1) return FromSalt(ByteView(kInitialSaltV1, 20), dcid);
  // 0xff00001d is draft 29: the low byte 0x1d is 29.
  if (version == 0xff00001d) return FromSalt(ByteView(kInitialSaltDraft29, 20), dcid);
  return std::nullopt;
}

void ApplyHeaderProtection(const HeaderProtection& hp, std::uint8_t* packet, std::size_t pnOffset,
                           int pnLen) {
  // Call after sealing. The sample sits 4 bytes past pnOffset whatever pnLen is, because the
  // receiver does not know pnLen yet. A 1-byte number therefore needs at least 3 payload bytes
  // before the 16-byte tag.
  const auto mask = hp.Mask(packet + pnOffset + 4);
  // Long headers hide the low four bits, short ones the low five, which include the key phase. The
  // top bit is never masked, so both ends choose the same width.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (int i = 0; i < pnLen; ++i) packet[pnOffset + i] ^= mask[1 + i];
}

Result<UnmaskedHeader> RemoveHeaderProtection(const HeaderProtection& hp, std::uint8_t* packet,
                                              std::size_t packetLen, std::size_t pnOffset) {
  // With pnOffset 20 and a 16-byte sample, the packet must have at least 40 bytes.
  if (packetLen < pnOffset + 4 + kHpSampleLen) return Unexpected(ErrDecrypt());
  const auto mask = hp.Mask(packet + pnOffset + 4);
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  UnmaskedHeader u;
  u.first = packet[0];
  // The length is readable only once the first byte is unmasked. Bytes beyond pnLen are ciphertext
  // and must stay untouched, or Open would fail.
  u.pnLen = (packet[0] & 3) + 1;
  for (int i = 0; i < u.pnLen; ++i) {
    packet[pnOffset + i] ^= mask[1 + i];
    // Bytes 23 45 give 0x2345. The caller must expand this to the full number before Open, which
    // is also what first authenticates these header fields.
    u.truncatedPn = u.truncatedPn << 8 | packet[pnOffset + i];
  }
  return u;
}

}  // namespace veyra::quic
