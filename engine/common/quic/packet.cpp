/*
 * Turns QUIC version 1 packet headers into fields and back. ParseHeader reads the first byte and
 * version to pick a layout, then stops at the packet number, which is still masked at that point.
 * The two header writers end with the packet number, so a caller can place the payload right
 * behind it, seal, and mask last. Version Negotiation and Retry packets are built whole instead,
 * and RetryIntegrityTag serves both the building and the checking of a Retry.
 */
#include "engine/common/quic/packet.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "engine/common/crypto/aead.h"

namespace veyra::quic {

namespace {

// Inverse of LongTypeBits. The caller masks its argument to two bits, so the default case stands
// for 3 alone.
PacketType TypeOfBits(std::uint8_t bits) {
  switch (bits) {
    case 0:
      return PacketType::kInitial;
    case 1:
      return PacketType::kZeroRTT;
    case 2:
      return PacketType::kHandshake;
    default:
      return PacketType::kRetry;
  }
}

std::span<const std::byte> AsBytes(ByteView v) { return std::as_bytes(v); }

}  // namespace

ConnectionId::ConnectionId(ByteView b) {
  // The clamp keeps both the copy and every later View inside b_; a 25-byte input keeps its first
  // 20 bytes.
  len_ = static_cast<std::uint8_t>(std::min(b.size(), kMaxConnectionIdLen));
  std::copy_n(b.begin(), len_, b_.begin());
}

ConnectionId ConnectionId::Random(std::size_t len) {
  ConnectionId id;
  id.len_ = static_cast<std::uint8_t>(std::min(len, kMaxConnectionIdLen));
  RAND_bytes(id.b_.data(), id.len_);
  return id;
}

const Error& ErrMalformedHeader() {
  static const Error e = Error::New("quic: malformed packet header");
  return e;
}

Result<Header> ParseHeader(ByteView datagram, std::size_t shortDcidLen) {
  Reader r(datagram);
  Header h;
  h.first = r.U8();
  if (!r.ok) return Unexpected(ErrMalformedHeader());
  // The top bit separates long headers from short ones. A short header must also have the next bit
  // set, so first bytes 0x00 to 0x3f are rejected here.
  if ((h.first & 0x80) == 0) {
    if ((h.first & 0x40) == 0) return Unexpected(ErrMalformedHeader());
    h.type = PacketType::kOneRTT;
    // A short header does not state the length of its connection ID, so the parser depends on the
    // caller knowing it.
    h.dcid = r.Take(shortDcidLen);
    h.pnOffset = r.Pos();
    // There is no Length field either: the packet runs to the end of the datagram and nothing can
    // be coalesced behind it.
    h.packetLen = datagram.size();
    // A packet number and a full header-protection sample must follow.
    if (!r.ok || r.Left() < 4 + 16) return Unexpected(ErrMalformedHeader());
    return h;
  }
  // Version and connection IDs have the same layout in every QUIC version, so they are read before
  // the version is judged. The 20-byte limit is a version 1 rule and waits until that version is
  // confirmed.
  h.version = r.U32();
  const std::size_t dcidLen = r.U8();
  h.dcid = r.Take(dcidLen);
  const std::size_t scidLen = r.U8();
  h.scid = r.Take(scidLen);
  if (!r.ok) return Unexpected(ErrMalformedHeader());
  // Tested ahead of the 0x40 bit, because that bit is arbitrary in Version Negotiation;
  // BuildVersionNegotiation fills it at random.
  if (h.version == 0) {
    h.type = PacketType::kVersionNegotiation;
    h.versions = r.Rest();
    if (h.versions.empty() || h.versions.size() % 4 != 0) return Unexpected(ErrMalformedHeader());
    return h;
  }
  if (h.version != kVersion1) {
    h.type = PacketType::kUnsupportedVersion;
    return h;
  }
  if (dcidLen > kMaxConnectionIdLen || scidLen > kMaxConnectionIdLen || (h.first & 0x40) == 0)
    return Unexpected(ErrMalformedHeader());
  // For example, 0xe3 shifted right by 4 is 0xe, whose low two bits are 2: a Handshake packet.
  h.type = TypeOfBits((h.first >> 4) & 3);
  if (h.type == PacketType::kRetry) {
    // Retry has no token length: the token is whatever lies before the last 16 bytes, and it may
    // not be empty. With 40 bytes left, the token takes 24.
    if (r.Left() < 16 + 1) return Unexpected(ErrMalformedHeader());
    h.token = r.Take(r.Left() - 16);
    h.retryTag = r.Take(16);
    return h;
  }
  if (h.type == PacketType::kInitial) {
    const std::uint64_t tokenLen = r.Varint();
    if (tokenLen > r.Left()) return Unexpected(ErrMalformedHeader());
    h.token = r.Take(tokenLen);
  }
  const std::uint64_t length = r.Varint();
  // Length counts the packet number, payload and tag. The upper bound keeps packetLen inside the
  // datagram; the lower one guarantees the 16-byte sample that starts 4 bytes after pnOffset.
  if (!r.ok || length > r.Left() || length < 4 + 16) return Unexpected(ErrMalformedHeader());
  h.pnOffset = r.Pos();
  h.packetLen = r.Pos() + length;
  return h;
}

std::uint8_t LongTypeBits(PacketType t) {
  switch (t) {
    case PacketType::kInitial:
      return 0;
    case PacketType::kZeroRTT:
      return 1;
    case PacketType::kHandshake:
      return 2;
    default:
      return 3;
  }
}

// Has to mirror WriteLongHeader field by field. An Initial with two 8-byte IDs, no token and a
// 2-byte packet number takes 23 + 1 + 2 + 2 = 28 bytes.
std::size_t LongHeaderLen(PacketType type, std::size_t dcidLen, std::size_t scidLen,
                          std::size_t tokenLen, int pnLen) {
  std::size_t n = 1 + 4 + 1 + dcidLen + 1 + scidLen;
  if (type == PacketType::kInitial) n += VarintLen(tokenLen) + tokenLen;
  return n + 2 + static_cast<std::size_t>(pnLen);
}

namespace {

// Writes the low pnLen bytes, most significant first, and drops the rest: 0x12345 in two bytes
// becomes 23 45. The receiver has to restore the dropped part.
void WritePn(std::uint8_t* out, std::uint64_t pn, int pnLen) {
  for (int i = pnLen - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(pn);
    pn >>= 8;
  }
}

}  // namespace

std::size_t WriteLongHeader(std::uint8_t* out, PacketType type, ByteView dcid, ByteView scid,
                            ByteView token, std::uint64_t pn, int pnLen, std::size_t payloadLen) {
  // The first byte holds the type in bits 4 and 5 and pnLen - 1 in the low two, so pnLen must be 1
  // to 4. A Handshake packet with a 2-byte number starts with 0xe1.
  std::uint8_t* p = out;
  *p++ = static_cast<std::uint8_t>(0xc0 | LongTypeBits(type) << 4 | (pnLen - 1));
  for (int s = 24; s >= 0; s -= 8) *p++ = static_cast<std::uint8_t>(kVersion1 >> s);
  *p++ = static_cast<std::uint8_t>(dcid.size());
  p = std::copy(dcid.begin(), dcid.end(), p);
  *p++ = static_cast<std::uint8_t>(scid.size());
  p = std::copy(scid.begin(), scid.end(), p);
  if (type == PacketType::kInitial) {
    p += PutVarint(p, token.size());
    p = std::copy(token.begin(), token.end(), p);
  }
  // Two bytes are forced even for small values, so the header length does not depend on the
  // payload and LongHeaderLen can do without it.
  PutVarint(p, static_cast<std::uint64_t>(pnLen) + payloadLen, 2);
  p += 2;
  WritePn(p, pn, pnLen);
  return static_cast<std::size_t>(p - out) + static_cast<std::size_t>(pnLen);
}

std::size_t WriteShortHeader(std::uint8_t* out, ByteView dcid, bool keyPhase, std::uint64_t pn,
                             int pnLen) {
  // With the key phase set and a 3-byte packet number the first byte is 0x46. The ID follows
  // without a length, so the peer must know its size.
  std::uint8_t* p = out;
  *p++ = static_cast<std::uint8_t>(0x40 | (keyPhase ? 0x04 : 0) | (pnLen - 1));
  p = std::copy(dcid.begin(), dcid.end(), p);
  WritePn(p, pn, pnLen);
  return static_cast<std::size_t>(p - out) + static_cast<std::size_t>(pnLen);
}

Bytes BuildVersionNegotiation(ByteView clientDcid, ByteView clientScid,
                              std::span<const std::uint32_t> versions) {
  Bytes out;
  // Only the top bit has a meaning here; the version field of zero is what marks the packet.
  std::uint8_t first = 0;
  RAND_bytes(&first, 1);
  out.push_back(first | 0x80);
  AppendU32(out, 0);
  out.push_back(static_cast<std::uint8_t>(clientScid.size()));
  AppendBytes(out, clientScid);
  out.push_back(static_cast<std::uint8_t>(clientDcid.size()));
  AppendBytes(out, clientDcid);
  for (std::uint32_t v : versions) AppendU32(out, v);
  return out;
}

// Seals an empty plaintext with the pseudo-packet as associated data, so the output is the tag
// alone. The original ID is not sent in the Retry but goes in front with its length, which ties
// the tag to the Initial being answered.
std::array<std::uint8_t, 16> RetryIntegrityTag(ByteView odcid, ByteView retryWithoutTag) {
  static constexpr std::uint8_t kKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                            0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
  static constexpr std::uint8_t kNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                              0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
  Bytes pseudo;
  pseudo.reserve(1 + odcid.size() + retryWithoutTag.size());
  pseudo.push_back(static_cast<std::uint8_t>(odcid.size()));
  AppendBytes(pseudo, odcid);
  AppendBytes(pseudo, retryWithoutTag);
  std::array<std::uint8_t, 16> tag{};
  auto aead = crypto::NewAESGCM(AsBytes(kKey));
  if (aead)
    (*aead)->Seal(AsBytes(kNonce), std::as_writable_bytes(std::span(tag)), 0, AsBytes(pseudo));
  return tag;
}

Bytes BuildRetry(ByteView dcid, ByteView scid, ByteView token, ByteView odcid) {
  Bytes out;
  // The low four bits carry nothing in a Retry; 0xf0 sets the long-header form, the fixed bit and
  // type 3.
  std::uint8_t unused = 0;
  RAND_bytes(&unused, 1);
  out.push_back(static_cast<std::uint8_t>(0xf0 | (unused & 0x0f)));
  AppendU32(out, kVersion1);
  out.push_back(static_cast<std::uint8_t>(dcid.size()));
  AppendBytes(out, dcid);
  out.push_back(static_cast<std::uint8_t>(scid.size()));
  AppendBytes(out, scid);
  AppendBytes(out, token);
  // The tag covers everything appended so far, so it must come last.
  const auto tag = RetryIntegrityTag(odcid, out);
  AppendBytes(out, tag);
  return out;
}

// The size check keeps the subtraction below from wrapping around. The tag is recomputed over all
// bytes before the last 16.
bool RetryValid(ByteView packet, ByteView odcid) {
  if (packet.size() < 16) return false;
  const auto tag = RetryIntegrityTag(odcid, packet.first(packet.size() - 16));
  return CRYPTO_memcmp(tag.data(), packet.data() + packet.size() - 16, 16) == 0;
}

}  // namespace veyra::quic
