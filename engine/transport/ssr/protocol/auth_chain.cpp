/*
 * Encrypts data with RC4 and hides it in padded frames that are chained by their HMACs. The first
 * Encode sends the auth head, which also creates both ciphers and the starting hash of each
 * direction. From then on a frame's hash gives the next frame's length mask and seeds the
 * generator for its padding, so the receiver can recompute both. Frames must be handled in order,
 * as a lost or repeated one breaks the hash chain, the cipher position and the counter. Datagrams
 * stand alone, with keys made from their own bytes.
 */
#include "engine/transport/ssr/protocol/auth_chain.h"

#include <algorithm>
#include <cstring>

#include "engine/common/utils/base64.h"
#include "engine/transport/shadowsocks/core/core.h"

namespace veyra::transport::ssr::protocol {

namespace {

const Error& ErrLength() {
  static const Error e = Error::New("auth_chain decode data wrong length");
  return e;
}
const Error& ErrChecksum() {
  static const Error e = Error::New("auth_chain decode data wrong checksum");
  return e;
}
const Error& ErrCrashing() {
  static const Error e = Error::New("ssr crashing blocked");
  return e;
}

using Hash = AuthChain::Hash;

Hash HmacMD5(std::span<const std::byte> key, std::span<const std::byte> data) {
  auto v = tools::HmacMD5(key, data);
  Hash h;
  std::memcpy(h.data(), v.data(), h.size());
  return h;
}

void Append(std::vector<std::byte>& dst, std::span<const std::byte> s) {
  dst.insert(dst.end(), s.begin(), s.end());
}

std::uint16_t Mask(const Hash& h) { return tools::LE16(&h[14]); }

// The data start inside r padding bytes.
std::uint64_t DataStart(tools::XorShift128Plus& g, std::uint64_t r) {
  // r must not be zero. The generator has to be where RandLength left it, since both ends take
  // this draw right after the padding length.
  return (g.Next() % 8589934609ull) % r;
}

std::uint64_t FallbackLength(std::size_t d, tools::XorShift128Plus& g) {
  if (d > 1300) return g.Next() % 31;
  if (d > 900) return g.Next() % 127;
  if (d > 400) return g.Next() % 521;
  return g.Next() % 1021;
}

std::string B64(std::span<const std::byte> b) {
  return utils::EncodeBase64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                             utils::Base64::Std);
}

crypto::XorStreamPtr RC4For(std::span<const std::byte> userKey, const Hash& h) {
  // The hash makes the RC4 key differ between connections and between datagrams, though the user
  // key stays the same.
  auto key = shadowsocks::core::Kdf(B64(userKey) + B64(h), 16);
  return crypto::NewRC4(key);
}

}  // namespace

AuthChain::AuthChain(Base b, Rule rule)
    : base_(std::move(b)),
      shared_(std::make_shared<SharedAuthData>()),
      salt_(rule == Rule::A ? "auth_chain_a" : "auth_chain_b"),
      rule_(rule) {
  user_ = std::make_shared<UserData>(InitUserData(base_, salt_, UserKeyForm::Raw));
}

AuthChain::AuthChain(const AuthChain& proxy, AuthData a, std::span<const std::byte> iv)
    : base_(proxy.base_),
      shared_(proxy.shared_),
      user_(proxy.user_),
      salt_(proxy.salt_),
      rule_(proxy.rule_),
      auth_(a),
      iv_(iv.begin(), iv.end()) {
  // The lists are filled here and not in the public constructor, so under Rule::B RandLength needs
  // an object built by this one; with empty lists it would divide by zero.
  if (rule_ == Rule::B) InitDataSize();
}

std::unique_ptr<AuthChain> AuthChain::NewConnection(std::span<const std::byte> iv) const {
  return std::unique_ptr<AuthChain>(new AuthChain(*this, shared_->Next(*base_.Rand), iv));
}

constant::StreamPtr AuthChain::StreamConn(constant::StreamPtr c,
                                          std::span<const std::byte> iv) const {
  return std::make_unique<Conn>(std::move(c), NewConnection(iv));
}

constant::PacketConnPtr AuthChain::PacketConn(constant::PacketConnPtr pc) const {
  // Goes through the private constructor with empty auth data and iv, since the datagram methods
  // use neither.
  auto p = std::unique_ptr<AuthChain>(new AuthChain(*this, AuthData{}, {}));
  return std::make_unique<protocol::PacketConn>(std::move(pc), std::move(p));
}

// Seeded from Key alone, so both ends get the same lists: 4 to 11 sizes in the first, 8 to 23 in
// the second, each below 1440. Borrowing randomServer_ does no harm, as RandLength reseeds it
// before a frame draws from it.
void AuthChain::InitDataSize() {
  auto& g = randomServer_;
  sizes1_.clear();
  sizes2_.clear();
  g.InitFromBin(base_.Key);
  const std::size_t n1 = std::size_t(g.Next() % 8) + 4;
  for (std::size_t i = 0; i < n1; ++i)
    sizes1_.push_back(std::size_t(g.Next() % 2340 % 2040 % 1440));
  std::sort(sizes1_.begin(), sizes1_.end());
  const std::size_t n2 = std::size_t(g.Next() % 16) + 8;
  for (std::size_t i = 0; i < n2; ++i)
    sizes2_.push_back(std::size_t(g.Next() % 2340 % 2040 % 1440));
  std::sort(sizes2_.begin(), sizes2_.end());
}

// Both ends must make the same draws in the same order, so an extra or skipped Next would break
// decoding. Seeding afresh from h and d also lets Decode repeat the call for a frame that is still
// incomplete. The early returns skip the seeding, but with no padding nothing is drawn afterwards.
std::size_t AuthChain::RandLength(std::size_t d, const Hash& h, tools::XorShift128Plus& g) const {
  if (rule_ == Rule::A) {
    if (d > 1440) return 0;
    g.InitFromBinAndLength(h, d);
    return std::size_t(FallbackLength(d, g));
  }
  if (d >= 1440) return 0;
  const std::size_t t = d + std::size_t(base_.Overhead);
  g.InitFromBinAndLength(h, d);
  // Picks a listed size of at least t and pads up to it. With sizes 200, 600, 900, 1300 and t =
  // 500, i1 is 1; a draw of 1 selects 900 and gives 400 bytes, while a draw of 3 runs past the end
  // and moves on to the second list.
  const std::size_t i1 =
      std::size_t(std::lower_bound(sizes1_.begin(), sizes1_.end(), t) - sizes1_.begin());
  const std::size_t q1 = i1 + std::size_t(g.Next() % sizes1_.size());
  if (q1 < sizes1_.size()) return sizes1_[q1] - t;
  const std::size_t i2 =
      std::size_t(std::lower_bound(sizes2_.begin(), sizes2_.end(), t) - sizes2_.begin());
  const std::size_t q2 = i2 + std::size_t(g.Next() % sizes2_.size());
  if (q2 < sizes2_.size()) return sizes2_[q2] - t;
  // Past the second list as well, the padding is zero unless the draw was the highest possible.
  // With 8 sizes and i2 = 3, a draw of 5 gives 0 and a draw of 7 goes to FallbackLength.
  if (q2 < i2 + sizes2_.size() - 1) return 0;
  return std::size_t(FallbackLength(d, g));
}

void AuthChain::PackAuthData(pool::Buffer& dst, std::span<const std::byte> data) {
  std::vector<std::byte> head(4);
  base_.Rand->Read(head);
  std::vector<std::byte> macKey(iv_);
  Append(macKey, base_.Key);
  lastClientHash_ = HmacMD5(macKey, head);
  // Same key, but two cipher objects: each direction advances its own keystream.
  encrypter_ = RC4For(user_->userKey, lastClientHash_);
  decrypter_ = RC4For(user_->userKey, lastClientHash_);
  head.insert(head.end(), lastClientHash_.begin(), lastClientHash_.begin() + 8);
  tools::PutLE32(head, tools::LE32(user_->userID.data()) ^ tools::LE32(&lastClientHash_[8]));
  PutEncryptedData(head, user_->userKey, salt_, std::uint32_t(base_.Overhead), 0, auth_,
                   *base_.Rand);
  // Signs the masked user id and the encrypted block, bytes 12 to 31. Four bytes of the hash close
  // the 36-byte head, and the whole hash is the start of the server's chain in Decode.
  lastServerHash_ = HmacMD5(user_->userKey, std::span(head).subspan(12, 20));
  head.insert(head.end(), lastServerHash_.begin(), lastServerHash_.begin() + 4);
  dst.Write(head);
  // Must come after lastClientHash_ and encrypter_ are set, as the first data frame is masked and
  // encrypted with them.
  PackData(dst, data);
}

void AuthChain::PackData(pool::Buffer& dst, std::span<const std::byte> data) {
  const std::size_t d = data.size();
  plain_.assign(data.begin(), data.end());
  // The keystream moves on by d bytes, so frames must be packed in the order they are sent.
  encrypter_->XorKeyStream(plain_);
  sendKey_.assign(user_->userKey.begin(), user_->userKey.end());
  tools::PutLE32(sendKey_, packID_);
  ++packID_;
  auto& f = frame_;
  f.clear();
  // Mask and padding length come from the previous frame's hash, so both are taken before
  // lastClientHash_ is replaced below.
  tools::PutLE16(f, std::uint16_t(d ^ Mask(lastClientHash_)));
  const std::size_t r = RandLength(d, lastClientHash_, randomClient_);
  std::size_t p = 0;
  // The data sits p bytes into the padding, with r - p bytes behind it. For d = 100, r = 50 and p
  // = 20 the frame is 2 + 20 + 100 + 30 bytes plus 2 of HMAC.
  if (d > 0 && r > 0) p = std::size_t(DataStart(randomClient_, r));
  f.resize(2 + d + r);
  base_.Rand->Read(std::span(f).subspan(2, p));
  if (d > 0) std::memcpy(&f[2 + p], plain_.data(), d);
  base_.Rand->Read(std::span(f).subspan(2 + p + d, r - p));
  // The full 16 bytes are kept for the next frame although just two of them are sent.
  lastClientHash_ = HmacMD5(sendKey_, f);
  f.insert(f.end(), lastClientHash_.begin(), lastClientHash_.begin() + 2);
  dst.Write(f);
}

Result<void> AuthChain::Encode(pool::Buffer& dst, std::span<const std::byte> b) {
  if (!hasSentHeader_) {
    const std::size_t n = GetDataLength(b, *base_.Rand);
    // Called even when n is 0: the head then comes with a frame of padding alone.
    PackAuthData(dst, b.first(n));
    hasSentHeader_ = true;
    b = b.subspan(n);
  }
  while (b.size() > kMaxChunk) {
    PackData(dst, b.first(kMaxChunk));
    b = b.subspan(kMaxChunk);
  }
  if (!b.empty()) PackData(dst, b);
  return {};
}

Result<void> AuthChain::Decode(pool::Buffer& dst, pool::Buffer& src) {
  if (rawTrans_) {
    dst.Write(src.Bytes());
    src.Reset();
    return {};
  }
  while (src.Len() >= 5) {
    // Only the first Encode sets up the receiving side; a read before it has nothing to go by.
    if (decrypter_ == nullptr) {
      src.Reset();
      return Unexpected(ErrCrashing());
    }
    auto b = src.Bytes();
    const std::size_t d = tools::LE16(&b[0]) ^ Mask(lastServerHash_);
    const std::size_t r = RandLength(d, lastServerHash_, randomServer_);
    const std::size_t total = d + r;
    // Without the right hash the unmasked length is arbitrary, so the limit also stops a wrong one
    // from making Decode wait for up to 64 KiB.
    if (total >= 4096) {
      rawTrans_ = true;
      src.Reset();
      return Unexpected(ErrLength());
    }
    // Nothing of the chain has changed yet, so the next call can start this frame over once more
    // bytes are in.
    if (b.size() < total + 4) break;
    recvKey_.assign(user_->userKey.begin(), user_->userKey.end());
    tools::PutLE32(recvKey_, recvID_);
    const Hash h = HmacMD5(recvKey_, b.first(total + 2));
    if (std::memcmp(h.data(), &b[total + 2], 2) != 0) {
      rawTrans_ = true;
      src.Reset();
      return Unexpected(ErrChecksum());
    }
    // Replaced after the HMAC has matched. DataStart below still draws from the generator seeded
    // with the old hash, as the sender did.
    lastServerHash_ = h;
    std::size_t p = 0;
    if (d > 0 && r > 0) p = std::size_t(DataStart(randomServer_, r));
    // The first frame's first two bytes are not data; a shorter one is malformed.
    const std::size_t skip = gotFirstFrame_ ? 0 : 2;
    if (d < skip) {
      rawTrans_ = true;
      src.Reset();
      return Unexpected(ErrLength());
    }
    data_.assign(b.begin() + std::ptrdiff_t(2 + p), b.begin() + std::ptrdiff_t(2 + p + d));
    // All d bytes are decrypted, the two skipped ones included, to keep the keystream in step with
    // the sender.
    decrypter_->XorKeyStream(data_);
    dst.Write(std::span(data_).subspan(skip));
    ++recvID_;
    gotFirstFrame_ = true;
    src.Skip(total + 4);
  }
  return {};
}

crypto::XorStreamPtr AuthChain::PacketRC4(const Hash& h) const { return RC4For(user_->userKey, h); }

// Layout: encrypted data, r padding bytes, 3 random bytes, the masked user id in 4 and one HMAC
// byte. The 3 bytes yield the hash behind the cipher key and r, so a datagram can be read whatever
// was lost before it.
Result<void> AuthChain::EncodePacket(pool::Buffer& dst, std::span<const std::byte> data) {
  std::array<std::byte, 3> a{};
  base_.Rand->Read(a);
  const Hash h = HmacMD5(base_.Key, a);
  // A local generator leaves those of the stream side alone.
  tools::XorShift128Plus g;
  g.InitFromBin(h);
  const std::size_t r = std::size_t(g.Next() % 127);
  std::vector<std::byte> p(data.begin(), data.end());
  PacketRC4(h)->XorKeyStream(p);
  const std::size_t at = p.size();
  p.resize(at + r);
  base_.Rand->Read(std::span(p).subspan(at));
  Append(p, a);
  tools::PutLE32(p, tools::LE32(user_->userID.data()) ^ tools::LE32(h.data()));
  p.push_back(HmacMD5(user_->userKey, p)[0]);
  dst.Write(p);
  return {};
}

Result<std::span<std::byte>> AuthChain::DecodePacket(std::span<std::byte> data) {
  const std::size_t m = data.size();
  if (m < 9) return Unexpected(ErrLength());
  if (HmacMD5(user_->userKey, data.first(m - 1))[0] != data[m - 1])
    return Unexpected(ErrChecksum());
  // Incoming datagrams derive the hash from the 7 bytes before the last one, where EncodePacket
  // uses 3.
  const Hash h = HmacMD5(base_.Key, data.subspan(m - 8, 7));
  tools::XorShift128Plus g;
  g.InitFromBin(h);
  const std::size_t r = std::size_t(g.Next() % 127);
  // r comes from the hash and not from a length field, so it can exceed what arrived. With m = 50
  // and r = 30 the data is 12 bytes; with r = 43 the datagram is refused.
  if (m < r + 8) return Unexpected(ErrLength());
  auto out = data.first(m - 8 - r);
  // Decrypts in place, so the result is a view into the caller's buffer.
  PacketRC4(h)->XorKeyStream(out);
  return out;
}

}  // namespace veyra::transport::ssr::protocol
