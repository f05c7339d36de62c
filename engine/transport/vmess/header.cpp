/*
 * Builds and parses VMess request and response headers and derives the keys for them.
 * EncodeCommand lays out the plain command section, which SealAEADHeader or SealLegacyHeader then
 * encrypts. A receiver of the AEAD form goes the other way, through OpenAuthID, OpenAEADLength and
 * OpenAEADSection to DecodeCommand. The AEAD form derives a key and nonce for each part from the
 * auth ID and a nonce, the legacy form works from a timestamp, and the response functions start
 * from what ResponseKey returns. No connection state is kept here, so both ends must supply
 * identical inputs.
 */
#include "engine/transport/vmess/header.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/kdf.h"
#include "engine/common/crypto/stream.h"
#include "engine/transport/mux/frame.h"

namespace veyra::transport::vmess {

namespace {

std::span<const std::byte> Text(std::string_view s) { return std::as_bytes(std::span(s)); }

// Integers go out with the high byte first, here and in the wider variants: 0x1234 becomes 12 34.
void PutU16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xff);
}
void PutU32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte((v >> (24 - 8 * i)) & 0xff);
}
void PutU64(std::byte* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::byte((v >> (56 - 8 * i)) & 0xff);
}
std::uint32_t U32(const std::byte* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(p[i]);
  return v;
}

// Bitwise CRC-32, low bit first. The term 0u - (c & 1u) is all ones when the low bit is set and
// zero otherwise, so the polynomial is applied without a branch.
std::uint32_t CRC32(std::span<const std::byte> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : data) {
    c ^= std::to_integer<std::uint32_t>(b);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Level i of the HMAC stack: level 0 is HMAC-SHA-256 keyed "VMess AEAD KDF", level i an HMAC
// whose hash is level i-1 and whose key is path[i-1].
std::array<std::byte, 32> Level(std::size_t i, const std::span<const std::byte>* path,
                                std::span<const std::byte> msg) {
  if (i == 0) return crypto::HMACSHA256(Text("VMess AEAD KDF"), msg);
  // The zero fill pads a short key to the 64-byte block, as HMAC requires.
  std::array<std::byte, 64> k{};
  const auto key = path[i - 1];
  std::copy(key.begin(), key.end(), k.begin());  // path elements are at most 64 bytes
  // One buffer serves both passes, so it must also hold the outer pass's 64 + 32 bytes. A 16-byte
  // message gets 96 bytes, of which the inner pass hashes 80 and the outer pass 96.
  std::vector<std::byte> buf(64 + std::max<std::size_t>(msg.size(), 32));
  for (std::size_t j = 0; j < 64; ++j) buf[j] = k[j] ^ std::byte{0x36};
  std::copy(msg.begin(), msg.end(), buf.begin() + 64);
  // Each level runs the one below it twice, so a path of three elements costs eight level 0 HMACs.
  auto inner = Level(i - 1, path, std::span(buf).first(64 + msg.size()));
  // The buffer can be overwritten now, because the inner digest was returned by value.
  for (std::size_t j = 0; j < 64; ++j) buf[j] = k[j] ^ std::byte{0x5c};
  std::copy(inner.begin(), inner.end(), buf.begin() + 64);
  return Level(i - 1, path, std::span(buf).first(64 + 32));
}

// AES-128-GCM with a 12-byte nonce taken from a KDF output.
std::vector<std::byte> GCMSeal(const Bytes16& key, std::span<const std::byte> nonce,
                               std::span<const std::byte> plain, std::span<const std::byte> aad) {
  auto a = crypto::NewAESGCM(key);
  // The extra 16 bytes take the tag; the plaintext is encrypted in place in front of it.
  std::vector<std::byte> out(plain.size() + 16);
  std::copy(plain.begin(), plain.end(), out.begin());
  (*a)->Seal(nonce.first(12), out, plain.size(), aad);
  return out;
}

// Overwrites `sealed` with the plaintext and returns the plaintext's length, which is 16 less than
// the input. A caller that still needs the ciphertext must pass a copy.
Result<std::size_t> GCMOpen(const Bytes16& key, std::span<const std::byte> nonce,
                            std::span<std::byte> sealed, std::span<const std::byte> aad) {
  auto a = crypto::NewAESGCM(key);
  return (*a)->Open(nonce.first(12), sealed, aad);
}

const Error& ErrInvalidAuth() {
  static const Error e = Error::New("invalid auth");
  return e;
}

}  // namespace

// The XOR comes before the multiplication, which is what makes this the 1a variant. Unsigned
// overflow wraps, as the hash needs, and empty input returns the start value.
std::uint32_t FNV1a(std::span<const std::byte> data) {
  std::uint32_t h = 0x811C9DC5u;
  for (auto b : data) {
    h ^= std::to_integer<std::uint32_t>(b);
    h *= 0x01000193u;
  }
  return h;
}

// Both ends must hash the same 16 UUID bytes followed by this exact text, or their keys will
// differ.
Bytes16 CmdKey(const utils::UUID& id) {
  return crypto::MD5(std::as_bytes(std::span(id.Bytes())),
                     Text("c48619fe-8f02-49e0-b9e9-edf763e17e21"));
}

// The key enters as the innermost message, and the path elements act as the HMAC keys of
// successive levels. Changing the order of the path therefore changes the result.
std::array<std::byte, 32> KDF(std::span<const std::byte> key,
                              std::initializer_list<std::span<const std::byte>> path) {
  // The work doubles with each element. The longest path used here has three: a label, the auth ID
  // and the nonce.
  if (path.size() > 3) throw std::logic_error("KDF path too long");
  return Level(path.size(), path.begin(), key);
}

// Keeps the first 16 of the 32 bytes, the size of an AES-128 key.
Bytes16 KDF16(std::span<const std::byte> key,
              std::initializer_list<std::span<const std::byte>> path) {
  auto k = KDF(key, path);
  Bytes16 out;
  std::copy_n(k.begin(), 16, out.begin());
  return out;
}

// Each ID is a hash of the one before it, so their order is fixed by the primary. The primary
// itself is not in the result, and n of zero or less gives an empty list.
std::vector<utils::UUID> NewAlterIDs(const utils::UUID& primary, int n) {
  std::vector<utils::UUID> out;
  auto prev = primary.Bytes();
  for (int i = 0; i < n; ++i) {
    std::vector<std::byte> in(16);
    std::memcpy(in.data(), prev.data(), 16);
    auto salt = Text("16167dc8-16b6-4e6d-b8bb-65dd68113a81");
    in.insert(in.end(), salt.begin(), salt.end());
    auto next = crypto::MD5(in);
    while (std::memcmp(next.data(), prev.data(), 16) == 0) {
      // A fixed point: extend the same input with the second salt until it moves.
      auto more = Text("533eff8a-4113-4b10-b5ce-0f5d76b98cd2");
      in.insert(in.end(), more.begin(), more.end());
      next = crypto::MD5(in);
    }
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), next.data(), 16);
    out.emplace_back(b);
    prev = b;
  }
  return out;
}

// Fixed layout: version at 0, IV at 1 to 16, key at 17 to 32, ResponseAuth at 33, Option at 34,
// padding length and security at 35, a zero at 36 and the command at 37. The destination follows
// from 38 unless the command is mux, then the padding and a 4-byte checksum. DecodeCommand and
// LegacyCommandSize rely on these offsets.
std::vector<std::byte> EncodeCommand(const RequestHeader& h, std::span<const std::byte> padding) {
  std::vector<std::byte> out;
  out.reserve(kCommandHead + socks5::kMaxAddrLen + 20);
  out.push_back(std::byte{1});
  out.insert(out.end(), h.BodyIV.begin(), h.BodyIV.end());
  out.insert(out.end(), h.BodyKey.begin(), h.BodyKey.end());
  out.push_back(std::byte{h.ResponseAuth});
  out.push_back(std::byte{h.Option});
  // The length has to fit in four bits, so padding beyond 15 bytes is dropped. With 5 bytes of
  // padding and security 3 the next byte is 0x53.
  const std::size_t p = std::min<std::size_t>(padding.size(), 15);
  out.push_back(std::byte((p << 4) | (std::uint8_t(h.Sec) & 0x0f)));
  out.push_back(std::byte{0});
  out.push_back(std::byte{h.Command});
  // A destination that cannot be encoded yields an empty vector, which the caller must treat as
  // failure.
  if (h.Command != kCommandMux && !mux::AppendPortAddress(out, h.Destination)) return {};
  out.insert(out.end(), padding.begin(), padding.begin() + p);
  // The checksum covers everything before it, padding included, so it has to be added last.
  const auto f = FNV1a(out);
  out.resize(out.size() + 4);
  PutU32(out.data() + out.size() - 4, f);
  return out;
}

Result<RequestHeader> DecodeCommand(std::span<const std::byte> s) {
  // This minimum keeps the fixed offsets below within bounds.
  if (s.size() < kCommandHead) return Unexpected(ErrInvalidAuth());
  const auto body = s.first(s.size() - 4);
  // Checked before the fields are read, so a section deciphered with the wrong key stops here.
  if (FNV1a(body) != U32(s.data() + s.size() - 4)) return Unexpected(ErrInvalidAuth());
  if (s[0] != std::byte{1}) return Unexpected(Error::New("invalid version"));
  RequestHeader h;
  std::copy_n(s.begin() + 1, 16, h.BodyIV.begin());
  std::copy_n(s.begin() + 17, 16, h.BodyKey.begin());
  h.ResponseAuth = std::to_integer<std::uint8_t>(s[33]);
  h.Option = std::to_integer<std::uint8_t>(s[34]);
  const std::size_t p = std::to_integer<std::size_t>(s[35]) >> 4;
  const auto sec = std::to_integer<std::uint8_t>(s[35]) & 0x0f;
  // Leaves 1, 3, 4, 5 and 6 as accepted values.
  if (sec < 1 || sec > 6 || sec == 2) return Unexpected(Error::New("unknown security type"));
  h.Sec = Security(sec);
  h.Command = std::to_integer<std::uint8_t>(s[37]);
  std::size_t at = 38;
  if (h.Command == kCommandTCP || h.Command == kCommandUDP) {
    std::size_t used = 0;
    auto a = mux::ParsePortAddress(body.subspan(at), used);
    if (!a) return Unexpected(a.error());
    h.Destination = *a;
    at += used;
  } else if (h.Command != kCommandMux) {
    return Unexpected(Error::New("unknown command"));
  }
  // Address and padding must end exactly where the checksum begins. A mux command with 5 bytes of
  // padding needs a body of 43 bytes, 47 with the checksum.
  if (at + p != body.size()) return Unexpected(ErrInvalidAuth());
  return h;
}

// The legacy form carries no length, so the total size is worked out from the deciphered first
// bytes. Zero means that the command or address is not valid.
std::size_t LegacyCommandSize(std::span<const std::byte, kCommandHead> head) {
  const std::size_t p = std::to_integer<std::size_t>(head[35]) >> 4;
  const auto cmd = std::to_integer<std::uint8_t>(head[37]);
  if (cmd == kCommandMux) return 38 + p + 4;
  if (cmd != kCommandTCP && cmd != kCommandUDP) return 0;
  // The address type follows the two port bytes at 38 and 39. Type 1 with 5 bytes of padding gives
  // 41 + 4 + 5 + 4 = 54.
  switch (std::to_integer<std::uint8_t>(head[40])) {
    case 1:
      return 41 + 4 + p + 4;
    case 2: {
      // This type puts a length byte before the address: 11 bytes and no padding give 42 + 11 + 0
      // + 4 = 57.
      const std::size_t n = std::to_integer<std::size_t>(head[41]);
      return n == 0 ? 0 : 42 + n + p + 4;
    }
    case 3:
      return 41 + 16 + p + 4;
    default:
      return 0;
  }
}

// Depends on the command key alone, so the result is the same for every header made with that key.
Bytes16 AuthIDKey(const Bytes16& cmdKey) { return KDF16(cmdKey, {Text("AES Auth ID Encryption")}); }

std::vector<std::byte> SealAEADHeader(const Bytes16& cmdKey, std::span<const std::byte> section,
                                      std::int64_t unixTime, std::span<const std::byte, 4> random4,
                                      std::span<const std::byte, 8> nonce8) {
  // Eight bytes of time, four random bytes and a CRC of those twelve fill exactly one AES block,
  // so it is encrypted directly, without a chaining mode.
  std::array<std::byte, 16> plain;
  PutU64(plain.data(), std::uint64_t(unixTime));
  std::copy(random4.begin(), random4.end(), plain.begin() + 8);
  PutU32(plain.data() + 12, CRC32(std::span(plain).first(12)));
  std::array<std::byte, 16> authID;
  auto block = crypto::AESBlock::New(AuthIDKey(cmdKey));
  block->Encrypt(plain, authID);

  std::array<std::byte, 2> len;
  // The length field has 16 bits, so the section must be shorter than 65536 bytes.
  PutU16(len.data(), std::uint16_t(section.size()));
  // The four labels keep the keys and nonces apart, while the auth ID and nonce8 tie them to this
  // one header. The opening functions must use the same labels in the same order.
  const auto lenKey = KDF16(cmdKey, {Text("VMess Header AEAD Key_Length"), authID, nonce8});
  const auto lenNonce = KDF(cmdKey, {Text("VMess Header AEAD Nonce_Length"), authID, nonce8});
  const auto hdrKey = KDF16(cmdKey, {Text("VMess Header AEAD Key"), authID, nonce8});
  const auto hdrNonce = KDF(cmdKey, {Text("VMess Header AEAD Nonce"), authID, nonce8});
  auto sealedLen = GCMSeal(lenKey, lenNonce, len, authID);
  auto sealedHdr = GCMSeal(hdrKey, hdrNonce, section, authID);

  // The auth ID and nonce8 travel in the clear because the receiver needs both to derive the keys.
  // A 50-byte section seals to 66 bytes and makes a header of 16 + 18 + 8 + 66 = 108.
  std::vector<std::byte> out;
  out.reserve(16 + 18 + 8 + sealedHdr.size());
  out.insert(out.end(), authID.begin(), authID.end());
  out.insert(out.end(), sealedLen.begin(), sealedLen.end());
  out.insert(out.end(), nonce8.begin(), nonce8.end());
  out.insert(out.end(), sealedHdr.begin(), sealedHdr.end());
  return out;
}

// Deciphering with another user's key gives noise that the CRC rejects, so a failure can simply
// mean that the key does not match. The time is returned without being compared to a clock; that
// is left to the caller.
Result<std::int64_t> OpenAuthID(const Bytes16& authIDKey, std::span<const std::byte, 16> authID) {
  auto block = crypto::AESBlock::New(authIDKey);
  std::array<std::byte, 16> plain;
  block->Decrypt(authID, plain);
  if (CRC32(std::span(plain).first(12)) != U32(plain.data() + 12))
    return Unexpected(ErrInvalidAuth());
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = (t << 8) | std::to_integer<std::uint64_t>(plain[i]);
  return std::int64_t(t);
}

Result<std::uint16_t> OpenAEADLength(const Bytes16& cmdKey, std::span<const std::byte, 16> authID,
                                     std::span<const std::byte, 8> nonce8,
                                     std::span<const std::byte, 18> sealed) {
  const auto key = KDF16(cmdKey, {Text("VMess Header AEAD Key_Length"), authID, nonce8});
  const auto nonce = KDF(cmdKey, {Text("VMess Header AEAD Nonce_Length"), authID, nonce8});
  // Works on a copy, so the caller's sealed bytes stay as they were.
  std::array<std::byte, 18> buf;
  std::copy(sealed.begin(), sealed.end(), buf.begin());
  auto n = GCMOpen(key, nonce, buf, authID);
  if (!n) return Unexpected(n.error());
  // High byte first: 0x01 0x2c gives 300.
  return std::uint16_t((std::to_integer<unsigned>(buf[0]) << 8) |
                       std::to_integer<unsigned>(buf[1]));
}

// Deciphers in the caller's buffer. The returned span is a view of it, 16 bytes shorter than the
// input, and lives only as long as that buffer.
Result<std::span<std::byte>> OpenAEADSection(const Bytes16& cmdKey,
                                             std::span<const std::byte, 16> authID,
                                             std::span<const std::byte, 8> nonce8,
                                             std::span<std::byte> sealed) {
  const auto key = KDF16(cmdKey, {Text("VMess Header AEAD Key"), authID, nonce8});
  const auto nonce = KDF(cmdKey, {Text("VMess Header AEAD Nonce"), authID, nonce8});
  auto n = GCMOpen(key, nonce, sealed, authID);
  if (!n) return Unexpected(n.error());
  return sealed.first(*n);
}

Bytes16 LegacyAuth(const utils::UUID& id, std::int64_t ts) {
  std::array<std::byte, 8> t;
  PutU64(t.data(), std::uint64_t(ts));
  return crypto::HMACMD5(std::as_bytes(std::span(id.Bytes())), t);
}

// The 8-byte time is repeated four times to make the 32 bytes that are hashed, so the IV changes
// only with ts.
Bytes16 LegacyCommandIV(std::int64_t ts) {
  std::array<std::byte, 32> t;
  for (int i = 0; i < 4; ++i) PutU64(t.data() + 8 * i, std::uint64_t(ts));
  return crypto::MD5(t);
}

std::vector<std::byte> SealLegacyHeader(const utils::UUID& id, std::span<const std::byte> section,
                                        std::int64_t ts) {
  const auto auth = LegacyAuth(id, ts);
  std::vector<std::byte> out(auth.begin(), auth.end());
  // Encryption starts after the 16 auth bytes. They stay readable because the IV depends on ts,
  // and the auth value is the only trace of ts in the output.
  const std::size_t at = out.size();
  out.insert(out.end(), section.begin(), section.end());
  auto cfb = crypto::NewAESCFB(CmdKey(id), LegacyCommandIV(ts), true);
  (*cfb)->XorKeyStream(std::span(out).subspan(at));
  return out;
}

// Used for the body key and the body IV alike. The MD5 digest already has 16 bytes, while the
// SHA-256 digest is cut to its first 16.
Bytes16 ResponseKey(const Bytes16& requestKey, bool aead) {
  if (!aead) return crypto::MD5(requestKey);
  auto h = crypto::SHA256(requestKey);
  Bytes16 out;
  std::copy_n(h.begin(), 16, out.begin());
  return out;
}

// respKey feeds the two keys and respIV the two nonces. Nothing varies between calls, so one pair
// must seal only one response, as GCM does not allow a nonce to repeat under a key. A 4-byte
// header gives 18 + 20 = 38 bytes.
std::vector<std::byte> SealAEADResponse(const Bytes16& respKey, const Bytes16& respIV,
                                        std::span<const std::byte> plain) {
  std::array<std::byte, 2> len;
  PutU16(len.data(), std::uint16_t(plain.size()));
  auto l = GCMSeal(KDF16(respKey, {Text("AEAD Resp Header Len Key")}),
                   KDF(respIV, {Text("AEAD Resp Header Len IV")}), len, {});
  auto h = GCMSeal(KDF16(respKey, {Text("AEAD Resp Header Key")}),
                   KDF(respIV, {Text("AEAD Resp Header IV")}), plain, {});
  l.insert(l.end(), h.begin(), h.end());
  return l;
}

Result<std::uint16_t> OpenAEADResponseLength(const Bytes16& respKey, const Bytes16& respIV,
                                             std::span<const std::byte, 18> sealed) {
  // The copy lets ReadResponse open the same buffered length again if a later read fails part-way.
  std::array<std::byte, 18> buf;
  std::copy(sealed.begin(), sealed.end(), buf.begin());
  auto n = GCMOpen(KDF16(respKey, {Text("AEAD Resp Header Len Key")}),
                   KDF(respIV, {Text("AEAD Resp Header Len IV")}), buf, {});
  if (!n) return Unexpected(n.error());
  return std::uint16_t((std::to_integer<unsigned>(buf[0]) << 8) |
                       std::to_integer<unsigned>(buf[1]));
}

// Deciphers in place, so it can succeed only once on the same bytes and needs the whole sealed
// section, tag included.
Result<std::span<std::byte>> OpenAEADResponse(const Bytes16& respKey, const Bytes16& respIV,
                                              std::span<std::byte> sealed) {
  auto n = GCMOpen(KDF16(respKey, {Text("AEAD Resp Header Key")}),
                   KDF(respIV, {Text("AEAD Resp Header IV")}), sealed, {});
  if (!n) return Unexpected(n.error());
  return sealed.first(*n);
}

}  // namespace veyra::transport::vmess
