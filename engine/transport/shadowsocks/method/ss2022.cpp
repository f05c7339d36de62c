/*
 * Builds and parses the client's wire messages: the TCP request and response headers and UDP
 * datagrams, with the keys and checks they need. ParseKeys turns a password into Keys, whose list
 * the encoders take to be non-empty. On TCP the caller derives a subkey from the salt, puts
 * StreamAead into a Writer and lets EncodeRequestHeader seal with it; the reply goes through
 * DecodeResponseHeader, then CheckResponse. On UDP, ReplayWindow holds the state that lasts
 * between packets. Integers on the wire are big-endian.
 */
#include "engine/transport/shadowsocks/method/ss2022.h"

#include <cstring>

#include "engine/common/crypto/blake3.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/utils/base64.h"

namespace veyra::transport::shadowsocks::method::ss2022 {

namespace {

void PutU64(std::byte* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::byte(v);
}
std::uint64_t GetU64(const std::byte* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint64_t(p[i]);
  return v;
}
// Keeps the low 16 bits of `v`, so the caller must bound it; EncodeRequestHeader does so with
// kMaxPayload.
void PutU16(std::byte* p, std::size_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
std::size_t GetU16(const std::byte* p) { return (std::size_t(p[0]) << 8) | std::size_t(p[1]); }

// Length of a SOCKS address at the front of `p`, 0 when it does not fit or is unknown.
std::size_t AddrLen(std::span<const std::byte> p) {
  if (p.empty()) return 0;
  std::size_t n = 0;
  switch (std::uint8_t(p[0])) {
    // Type byte, 4 address bytes and 2 port bytes; IPv6 has 16 address bytes instead, hence 19.
    case socks5::kAtypIPv4: n = 7; break;
    case socks5::kAtypIPv6: n = 19; break;
    case socks5::kAtypDomainName:
      if (p.size() < 2) return 0;
      // Type, length byte, name and port: "example.com" has 11 letters, so 4 + 11 = 15.
      n = 4 + std::size_t(p[1]);
      break;
    default: return 0;
  }
  return n <= p.size() ? n : 0;
}

// The first 16 bytes of the BLAKE3 hash of a key, one AES block, so a key can be named without
// being sent.
std::array<std::byte, 16> IdentityPlain(std::span<const std::byte> nextKey) {
  std::array<std::byte, 16> h{};
  crypto::Blake3Hash(nextKey, h);
  return h;
}

}  // namespace

std::vector<std::byte> DeriveKey(std::string_view context, std::span<const std::byte> key,
                                 std::span<const std::byte> material, std::size_t keyLen) {
  auto h = crypto::Blake3::DeriveKey(context);
  // Two updates hash as one concatenation, so the order is part of the format: both ends must feed
  // the key before the salt or session ID.
  h.Update(key);
  h.Update(material);
  std::vector<std::byte> out(keyLen);
  h.Finalize(out);
  return out;
}

Result<crypto::AeadPtr> StreamAead(Kind k, std::span<const std::byte> key) {
  switch (k) {
    case Kind::AESGCM: return crypto::NewAESGCM(key);
    case Kind::AESCCM: return crypto::NewAESCCM(key);
    case Kind::ChaCha20: return crypto::NewChacha20Poly1305(key);
    case Kind::ChaCha8: return crypto::NewChacha8Poly1305(key);
  }
  return Unexpected(Error::New("unknown 2022 method"));
}

std::size_t RequestHeaderSize(const Keys& keys, std::size_t addrLen, std::size_t padding,
                              std::size_t payload) {
  // Salt, one 16-byte block per identity key, 11 fixed bytes and their tag, then the variable part
  // and its tag. With one 16-byte key, a 15-byte address and 18 payload bytes: 16 + 0 + 27 + 15 +
  // 2 + 0 + 18 + 16 = 94. An empty key list would wrap the subtraction.
  return keys.keyLen + 16 * (keys.pskList.size() - 1) + 11 + 16 + addrLen + 2 + padding +
         payload + 16;
}

Result<std::size_t> EncodeRequestHeader(const Keys& keys, shadowaead::Writer& w,
                                        std::span<std::byte> out, std::span<const std::byte> salt,
                                        std::uint64_t unixTime, socks5::AddrView dest,
                                        std::span<const std::byte> padding,
                                        std::span<const std::byte> payload) {
  const std::size_t varLen = dest.size() + 2 + padding.size() + payload.size();
  // The length travels in two bytes. This and the later refusals come before the first SealNext,
  // so a failed call uses up none of the writer's nonces.
  if (varLen > kMaxPayload) return Unexpected(Error::New("request header too long"));
  if (padding.empty() && payload.empty())
    return Unexpected(Error::New("request needs payload or padding"));
  // The size counts the salt as keyLen bytes while the copy below uses salt.size(), so the salt
  // must be exactly keyLen long.
  if (out.size() < RequestHeaderSize(keys, dest.size(), padding.size(), payload.size()))
    return Unexpected(veyra::ErrShortBuffer());
  std::size_t off = 0;
  std::memcpy(out.data(), salt.data(), salt.size());
  off += salt.size();
  // Identity headers: each names the next key to the relay holding this one.
  for (std::size_t i = 0; i + 1 < keys.pskList.size(); ++i) {
    // The request salt goes into the subkey, so the same pair of keys gives a different identity
    // block under another salt.
    auto sub = DeriveKey(kIdentityContext, keys.pskList[i], salt, keys.keyLen);
    auto block = crypto::AESBlock::New(sub);
    if (!block) return Unexpected(block.error());
    auto plain = IdentityPlain(keys.pskList[i + 1]);
    block->Encrypt(plain, std::span<std::byte, 16>(out.data() + off, 16));
    off += 16;
  }
  std::byte* fixed = out.data() + off;
  fixed[0] = std::byte{0};
  PutU64(fixed + 1, unixTime);
  PutU16(fixed + 9, varLen);
  // Sealed in place: 11 plaintext bytes become 27 with the tag, and `off` moves past both. This
  // has to precede the variable header, because the writer hands out its nonces in call order.
  off += w.SealNext(out.subspan(off), 11);
  std::byte* var = out.data() + off;
  std::memcpy(var, dest.Bytes().data(), dest.size());
  PutU16(var + dest.size(), padding.size());
  if (!padding.empty()) std::memcpy(var + dest.size() + 2, padding.data(), padding.size());
  if (!payload.empty())
    std::memcpy(var + dest.size() + 2 + padding.size(), payload.data(), payload.size());
  off += w.SealNext(out.subspan(off), varLen);
  return off;
}

Result<ResponseHeader> DecodeResponseHeader(std::span<const std::byte> plain, std::size_t keyLen) {
  // An exact match, 27 bytes for a 16-byte key, which keeps the fixed offsets below in bounds.
  if (plain.size() != 1 + 8 + keyLen + 2) return Unexpected(Error::New("bad response header size"));
  if (plain[0] != std::byte{1})
    return Unexpected(Errorf("bad header type %d", int(std::uint8_t(plain[0]))));
  // requestSalt is a view into `plain`, so that buffer must outlive the returned header.
  return ResponseHeader{GetU64(plain.data() + 1), plain.subspan(9, keyLen),
                        GetU16(plain.data() + 9 + keyLen)};
}

Result<void> CheckTime(std::uint64_t t, std::uint64_t now) {
  // The unsigned difference wraps and the cast restores its sign: t = 69 and now = 100 give -31,
  // which is refused, while exactly 30 either way passes.
  std::int64_t d = std::int64_t(t - now);
  if (d > kMaxTimeSkew || d < -kMaxTimeSkew)
    return Unexpected(Errorf("invalid timestamp: %d s from local time", d));
  return {};
}

Result<void> CheckResponse(const ResponseHeader& h, std::span<const std::byte> requestSalt,
                           std::uint64_t now) {
  if (auto r = CheckTime(h.unixTime, now); !r) return r;
  // The echoed salt ties the response to this request; one sealed for another request has a
  // different salt. Sizes are compared first because std::equal reads as many bytes as the first
  // range has.
  if (h.requestSalt.size() != requestSalt.size() ||
      !std::equal(h.requestSalt.begin(), h.requestSalt.end(), requestSalt.begin()))
    return Unexpected(Error::New("bad request salt in response"));
  if (h.firstLength == 0) return Unexpected(Error::New("empty first response chunk"));
  return {};
}

bool ReplayWindow::Check(std::uint64_t id) const {
  // Before the first Update nothing has been seen, so even ID 0 passes.
  if (!any_ || id > last_) return true;
  // With last_ = 2000 the window reaches down to 977; ID 5 is 1995 behind and is refused, since
  // its bit now stands for a newer ID.
  if (last_ - id >= kSize) return false;
  // The bitmap is a ring: ID 1999 maps to slot 975, word 15, bit 15. Taking id % 64 directly works
  // because kSize is a multiple of 64.
  return (bits_[(id % kSize) / 64] >> (id % 64) & 1) == 0;
}

// Call it just for IDs that Check accepted. With last_ = 2000, an Update for ID 5 would mark the
// slot of 1029, which is still in the window.
void ReplayWindow::Update(std::uint64_t id) {
  if (!any_ || id > last_) {
    std::uint64_t from = any_ ? last_ + 1 : id;
    // Slots between the old and new top still hold bits of IDs 1024 lower and must be cleared. A
    // jump from 5 to 2000 covers more than the whole ring, so it is wiped at once.
    if (id - from >= kSize) {
      bits_.fill(0);
    } else {
      // Counted, so an ID at the top of the range cannot wrap the loop.
      for (std::uint64_t k = 0, i = from; k <= id - from; ++k, ++i)
        bits_[(i % kSize) / 64] &= ~(1ull << (i % 64));
    }
    last_ = id;
    any_ = true;
  }
  bits_[(id % kSize) / 64] |= 1ull << (id % 64);
}

Result<ServerPacket> DecodeServerPacket(std::span<const std::byte> plain, bool withIDs) {
  ServerPacket p{};
  std::size_t off = 0;
  // Captures `off` by reference, so each call measures from the current position.
  auto need = [&](std::size_t n) { return plain.size() >= off + n; };
  if (withIDs) {
    if (!need(16)) return Unexpected(Error::New("packet too short"));
    p.sessionID = GetU64(plain.data());
    p.packetID = GetU64(plain.data() + 8);
    off = 16;
  }
  // Without IDs in the plaintext, sessionID and packetID stay 0 and the caller has them from the
  // separate header.
  if (!need(1 + 8 + 8 + 2)) return Unexpected(Error::New("packet too short"));
  if (plain[off] != std::byte{1})
    return Unexpected(Errorf("bad header type %d", int(std::uint8_t(plain[off]))));
  p.unixTime = GetU64(plain.data() + off + 1);
  p.clientSessionID = GetU64(plain.data() + off + 9);
  std::size_t pad = GetU16(plain.data() + off + 17);
  off += 19;
  // The padding length comes from the packet, so it is checked before it moves `off`.
  if (!need(pad)) return Unexpected(Error::New("packet too short"));
  off += pad;
  std::size_t alen = AddrLen(plain.subspan(off));
  if (alen == 0) return Unexpected(Error::New("bad source address"));
  p.addr = socks5::AddrView(plain.subspan(off, alen));
  // Whatever follows the address, possibly nothing; a view into `plain`, not a copy.
  p.payload = plain.subspan(off + alen);
  return p;
}

Result<std::size_t> EncodeClientPacket(std::span<std::byte> out,
                                       std::optional<std::pair<std::uint64_t, std::uint64_t>> ids,
                                       std::uint64_t unixTime, socks5::AddrView dest,
                                       std::span<const std::byte> padding,
                                       std::span<const std::byte> payload) {
  // Plaintext size alone; the caller needs further room in `out` for the AEAD tag.
  std::size_t n = (ids ? 16 : 0) + 1 + 8 + 2 + padding.size() + dest.size() + payload.size();
  if (out.size() < n) return Unexpected(veyra::ErrShortBuffer());
  std::size_t off = 0;
  if (ids) {
    PutU64(out.data(), ids->first);
    PutU64(out.data() + 8, ids->second);
    off = 16;
  }
  out[off] = std::byte{0};
  PutU64(out.data() + off + 1, unixTime);
  PutU16(out.data() + off + 9, padding.size());
  off += 11;
  if (!padding.empty()) std::memcpy(out.data() + off, padding.data(), padding.size());
  off += padding.size();
  std::memcpy(out.data() + off, dest.Bytes().data(), dest.size());
  off += dest.size();
  // memmove lets the payload already lie in `out` and overlap its final place, as long as it is
  // clear of the fields written before it.
  if (!payload.empty()) std::memmove(out.data() + off, payload.data(), payload.size());
  return n;
}

// `out` must hold 16 bytes for each key in the list: the header block plus one block per identity
// key.
void EncodeSeparateHeader(const Keys& keys, std::span<std::byte> out, std::uint64_t sessionID,
                          std::uint64_t packetID) {
  std::array<std::byte, 16> sep{};
  PutU64(sep.data(), sessionID);
  PutU64(sep.data() + 8, packetID);
  for (std::size_t i = 0; i + 1 < keys.pskList.size(); ++i) {
    auto plain = IdentityPlain(keys.pskList[i + 1]);
    // Mixing in the plaintext IDs makes the identity block change from packet to packet, since
    // there is no salt here as there is on TCP.
    for (int k = 0; k < 16; ++k) plain[k] ^= sep[k];
    auto block = crypto::AESBlock::New(keys.pskList[i]);
    block->Encrypt(plain, std::span<std::byte, 16>(out.data() + 16 + 16 * i, 16));
  }
  // The first key encrypts the header: the first relay's key if there are identity keys, otherwise
  // the user key.
  auto block = crypto::AESBlock::New(keys.pskList.front());
  block->Encrypt(sep, out.first<16>());
}

Result<crypto::AeadPtr> PacketAead(const Keys& keys, std::span<const std::byte> sessionID) {
  switch (keys.kind) {
    case Kind::AESGCM:
      return crypto::NewAESGCM(DeriveKey(kSessionContext, keys.UserKey(), sessionID, keys.keyLen));
    case Kind::AESCCM:
      return crypto::NewAESCCM(DeriveKey(kSessionContext, keys.UserKey(), sessionID, keys.keyLen));
    // The XChaCha variants take the user key as it is and ignore sessionID; their 24-byte nonce
    // travels with the packet.
    case Kind::ChaCha20: return crypto::NewXChacha20Poly1305(keys.UserKey());
    case Kind::ChaCha8: return crypto::NewXChacha8Poly1305(keys.UserKey());
  }
  return Unexpected(Error::New("unknown 2022 method"));
}

Result<Keys> ParseKeys(Kind k, std::size_t keyLen, std::string_view password) {
  Keys keys{k, keyLen, {}};
  for (std::size_t start = 0;;) {
    auto end = password.find(':', start);
    // On the last part `end` is npos, and substr then takes the rest. The body runs at least once,
    // so a successful result has at least one key.
    auto part = password.substr(start, end == std::string_view::npos ? end : end - start);
    auto raw = utils::DecodeBase64(part);
    if (!raw) return Unexpected(raw.error());
    if (raw->size() != keyLen)
      return Unexpected(Errorf("bad key length, required %d, got %d", keyLen, raw->size()));
    auto b = std::as_bytes(std::span(raw->data(), raw->size()));
    keys.pskList.emplace_back(b.begin(), b.end());
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Identity headers are single AES blocks, so several keys make no sense with a ChaCha method.
  if (keys.pskList.size() > 1 && !keys.AES())
    return Unexpected(Error::New("identity headers need an AES method"));
  return keys;
}

}  // namespace veyra::transport::shadowsocks::method::ss2022
