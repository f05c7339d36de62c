/*
 * Turns metadata and payloads into encrypted segments and back, and derives the keys for it. A
 * password and user name are hashed, then stretched with a salt made from the rounded minute; the
 * result keys the AEAD that a SegmentWriter or SegmentReader owns for one direction. Both step
 * their nonce after each AEAD operation, so segments must be read whole and in the order they were
 * appended. The metadata is opened first, since its lengths tell how many padding and payload
 * bytes follow.
 */
#include "engine/transport/mieru/codec.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "engine/common/crypto/kdf.h"
#include "engine/common/errors/gofmt.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::mieru {

namespace {

void Put16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
void Put32(std::byte* p, std::uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}
std::uint16_t Get16(const std::byte* p) {
  return std::uint16_t(std::to_integer<unsigned>(p[0]) << 8 | std::to_integer<unsigned>(p[1]));
}
std::uint32_t Get32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) << 24 | std::to_integer<std::uint32_t>(p[1]) << 16 |
         std::to_integer<std::uint32_t>(p[2]) << 8 | std::to_integer<std::uint32_t>(p[3]);
}

void RandomFill(std::span<std::byte> b) {
  // An empty span may have a null data pointer, and padding of length 0 is common, so nothing is
  // asked of RAND_bytes then.
  if (b.empty()) return;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(b.size())) != 1)
    throw std::runtime_error("RAND_bytes failed");
}

std::uint8_t RandomPadLen() {
  std::byte b{};
  RandomFill(std::span(&b, 1));
  return std::to_integer<std::uint8_t>(b);
}

// Appends `n` random bytes.
void AppendPadding(std::vector<std::byte>& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  RandomFill(std::span(out).subspan(at));
}

}  // namespace

Key HashPassword(std::string_view password, std::string_view username) {
  std::vector<std::byte> in;
  in.reserve(password.size() + 1 + username.size());
  for (char c : password) in.push_back(std::byte(c));
  // The zero byte marks where the password ends: without it "ab" with user "c" and "a" with user
  // "bc" would hash alike.
  in.push_back(std::byte{0});
  for (char c : username) in.push_back(std::byte(c));
  return crypto::SHA256(in);
}

std::int64_t RoundedTime(std::int64_t t) {
  // C++ division truncates toward zero, so -40 gives q = 0, r = -40; the correction makes that q =
  // -1, r = 20, which rounds down to -60.
  std::int64_t q = t / 60, r = t % 60;
  if (r < 0) {  // floor division for times before 1970
    r += 60;
    --q;
  }
  return (r >= 30 ? q + 1 : q) * 60;
}

std::array<std::byte, 32> TimeSalt(std::int64_t rounded) {
  std::array<std::byte, 8> be{};
  for (int i = 0; i < 8; ++i) be[i] = std::byte(std::uint64_t(rounded) >> (56 - 8 * i));
  return crypto::SHA256(be);
}

Key DeriveKey(const Key& hashedPassword, std::int64_t unixSeconds) {
  const auto salt = TimeSalt(RoundedTime(unixSeconds));
  Key key{};
  crypto::PBKDF2SHA256(hashedPassword, salt, kKeyIterations, key);
  return key;
}

Key KeyCache::For(std::int64_t unixSeconds) {
  const std::int64_t minute = RoundedTime(unixSeconds);
  {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(minute); it != keys_.end()) return it->second;
  }
  // Derived outside the lock, so the slow PBKDF2 run does not hold up lookups of other minutes.
  // Two threads may derive the same minute at once; both get the same key, and the second store
  // changes nothing.
  const Key key = DeriveKey(hashed_, minute);
  std::lock_guard lock(mu_);
  // The map is ordered by time, so trimming from begin() drops the oldest minutes and leaves at
  // most four. The caller gets the local copy, whatever is trimmed.
  keys_[minute] = key;
  while (keys_.size() > 4) keys_.erase(keys_.begin());
  return key;
}

std::array<std::byte, kMetadataSize> EncodeMetadata(const Metadata& m) {
  std::array<std::byte, kMetadataSize> b{};
  b[0] = std::byte{m.type};
  Put32(&b[2], m.timestamp);
  Put32(&b[6], m.sessionID);
  Put32(&b[10], m.seq);
  // The layouts agree up to byte 13 and part there: session records hold the payload length at
  // bytes 15-16, the others at 22-23. Bytes not written stay 0 from the initialisation.
  if (m.IsSession()) {
    b[14] = std::byte{m.status};
    Put16(&b[15], m.payloadLen);
    b[17] = std::byte{m.suffixLen};
  } else {
    Put32(&b[14], m.unackSeq);
    Put16(&b[18], m.windowSize);
    b[20] = std::byte{m.fragment};
    b[21] = std::byte{m.prefixLen};
    Put16(&b[22], m.payloadLen);
    b[24] = std::byte{m.suffixLen};
  }
  return b;
}

Result<Metadata> DecodeMetadata(std::span<const std::byte, kMetadataSize> b) {
  Metadata m;
  m.type = std::to_integer<std::uint8_t>(b[0]);
  // Checked before the layout is chosen, because IsSession() is false for an unknown type too and
  // its bytes would be read as a data record.
  if (m.type < openSessionRequest || m.type > ackServerToClient)
    return Unexpected(Errorf("mieru: unknown protocol type %d", int(m.type)));
  m.timestamp = Get32(&b[2]);
  m.sessionID = Get32(&b[6]);
  m.seq = Get32(&b[10]);
  if (m.IsSession()) {
    m.status = std::to_integer<std::uint8_t>(b[14]);
    m.payloadLen = Get16(&b[15]);
    m.suffixLen = std::to_integer<std::uint8_t>(b[17]);
    if (m.payloadLen > kMaxSessionPayload)
      return Unexpected(Errorf("mieru: session payload of %d bytes", int(m.payloadLen)));
  } else {
    m.unackSeq = Get32(&b[14]);
    m.windowSize = Get16(&b[18]);
    m.fragment = std::to_integer<std::uint8_t>(b[20]);
    m.prefixLen = std::to_integer<std::uint8_t>(b[21]);
    m.payloadLen = Get16(&b[22]);
    m.suffixLen = std::to_integer<std::uint8_t>(b[24]);
    const bool ack = m.type == ackClientToServer || m.type == ackServerToClient;
    if (m.payloadLen > (ack ? 0 : kMaxPayload))
      return Unexpected(Errorf("mieru: data payload of %d bytes", int(m.payloadLen)));
  }
  return m;
}

void CipherState::Step() {
  // Starts at the last byte and carries while a byte wraps to zero: an ending of 00 ff becomes 01
  // 00.
  for (std::size_t i = kNonceSize; i-- > 0;) {
    nonce_[i] = std::byte(std::to_integer<unsigned>(nonce_[i]) + 1);
    if (nonce_[i] != std::byte{0}) break;
  }
}

crypto::AeadPtr NewAead(const Key& key) {
  auto a = crypto::NewAESGCM(key);
  if (!a) throw std::runtime_error("AES-256-GCM unavailable");
  return std::move(*a);
}

SegmentWriter::SegmentWriter(crypto::AeadPtr aead) : st_(std::move(aead)) {
  RandomFill(st_.Nonce());
}

void SegmentWriter::Append(Metadata m, std::span<const std::byte> payload,
                           std::vector<std::byte>& out) {
  // The field has 16 bits and the size is not checked here, so the caller must keep to the type's
  // limit; the reader refuses a session payload of 1,025 bytes.
  m.payloadLen = std::uint16_t(payload.size());
  m.suffixLen = RandomPadLen();
  // Session records have no field for a prefix length, so a prefix there would be taken for
  // payload by the reader.
  m.prefixLen = m.IsSession() ? 0 : RandomPadLen();
  // Must come before the first Step(): the peer needs the exact nonce that seals the first
  // metadata. It goes out in clear, once.
  if (!nonceSent_) {
    out.insert(out.end(), st_.Nonce().begin(), st_.Nonce().end());
    nonceSent_ = true;
  }
  const auto md = EncodeMetadata(m);
  std::size_t at = out.size();
  out.insert(out.end(), md.begin(), md.end());
  // Makes room for the tag, as Seal works in place on the 48 bytes from `at`. An index is kept
  // rather than a pointer because growing `out` may move its storage.
  out.resize(at + kMetadataSize + kTagSize);
  st_.Aead().Seal(st_.Nonce(), std::span(out).subspan(at), kMetadataSize);
  st_.Step();
  AppendPadding(out, m.prefixLen);
  // An empty payload has neither tag nor nonce step. The reader skips it by the same test on
  // payloadLen; if the two differed, the counters would part and the next segment would fail to
  // open.
  if (!payload.empty()) {
    at = out.size();
    out.insert(out.end(), payload.begin(), payload.end());
    out.resize(at + payload.size() + kTagSize);
    st_.Aead().Seal(st_.Nonce(), std::span(out).subspan(at), payload.size());
    st_.Step();
  }
  AppendPadding(out, m.suffixLen);
}

constant::Task<Result<Segment>> SegmentReader::Read(constant::Stream& s) {
  if (!haveNonce_) {
    if (auto r = co_await socks5::ReadFull(s, st_.Nonce()); !r) co_return Unexpected(r.error());
    haveNonce_ = true;
  }
  std::array<std::byte, kMetadataSize + kTagSize> head{};
  if (auto r = co_await socks5::ReadFull(s, head); !r) co_return Unexpected(r.error());
  if (auto r = st_.Aead().Open(st_.Nonce(), head); !r)
    co_return Unexpected(Errorf("mieru: metadata: %w", r.error()));
  st_.Step();
  auto md = DecodeMetadata(std::span<const std::byte, kMetadataSize>(head.data(), kMetadataSize));
  if (!md) co_return Unexpected(md.error());
  Segment seg{*md, {}};
  // Paddings are skipped strictly by the authenticated lengths.
  std::array<std::byte, kMaxPadding> pad{};
  if (md->prefixLen > 0) {
    if (auto r = co_await socks5::ReadFull(s, std::span(pad).first(md->prefixLen)); !r)
      co_return Unexpected(r.error());
  }
  if (md->payloadLen > 0) {
    // The length in the metadata leaves out the tag: for a 5-byte payload 21 bytes are read,
    // opened in place and cut back to 5.
    seg.payload.resize(md->payloadLen + kTagSize);
    if (auto r = co_await socks5::ReadFull(s, seg.payload); !r) co_return Unexpected(r.error());
    if (auto r = st_.Aead().Open(st_.Nonce(), seg.payload); !r)
      co_return Unexpected(Errorf("mieru: payload: %w", r.error()));
    st_.Step();
    seg.payload.resize(md->payloadLen);
  }
  if (md->suffixLen > 0) {
    if (auto r = co_await socks5::ReadFull(s, std::span(pad).first(md->suffixLen)); !r)
      co_return Unexpected(r.error());
  }
  co_return seg;
}

}  // namespace veyra::transport::mieru
