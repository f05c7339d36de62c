/*
 * Turns writes into signed, padded frames and checks and unwraps the frames that come back. One
 * long-lived object holds the keys and the shared auth data; NewConnection derives a value per
 * stream with its own counters and buffers. The first Encode puts a head frame in front, and later
 * data goes out in frames signed under the user key and a counter. Both ends must count frames
 * alike, so frames have to be encoded and decoded in stream order.
 */
#include "engine/transport/ssr/protocol/auth_aes128.h"

#include <cmath>
#include <cstring>

#include "engine/transport/ssr/tools/tools.h"

namespace veyra::transport::ssr::protocol {

namespace {

const Error& ErrMac() {
  static const Error e = Error::New("auth_aes128 decode data wrong mac");
  return e;
}
const Error& ErrLength() {
  static const Error e = Error::New("auth_aes128 decode data wrong length");
  return e;
}
const Error& ErrChecksum() {
  static const Error e = Error::New("auth_aes128 decode data wrong checksum");
  return e;
}

std::size_t TrapezoidRandom(std::size_t m, double k, tools::Source& rnd) {
  // 53 bits are what a double holds exactly, so u lies in [0, 1) and never rounds up to 1.
  double u = double(rnd.Uint64() & ((std::uint64_t(1) << 53) - 1)) * 0x1p-53;
  if (k > 0.000001) u = (std::sqrt((1 - k) * (1 - k) + 4 * k * u) - (1 - k)) / (2 * k);
  return std::size_t(double(m) * u);
}

void Append(std::vector<std::byte>& dst, std::span<const std::byte> s) {
  dst.insert(dst.end(), s.begin(), s.end());
}

}  // namespace

const AuthAES128::Function& AuthAES128::MD5() {
  static const Function f{"auth_aes128_md5", &tools::HmacMD5, UserKeyForm::MD5};
  return f;
}
const AuthAES128::Function& AuthAES128::SHA1() {
  static const Function f{"auth_aes128_sha1", &tools::HmacSHA1, UserKeyForm::SHA1};
  return f;
}

// user_ is computed from base_, so base_ must stay declared before it: members are initialised in
// declaration order.
AuthAES128::AuthAES128(Base b, const Function& fn)
    : base_(std::move(b)),
      shared_(std::make_shared<SharedAuthData>()),
      fn_(&fn),
      user_(std::make_shared<UserData>(InitUserData(base_, fn.salt, fn.keyForm))) {}

AuthAES128::AuthAES128(const AuthAES128& proxy, AuthData a, std::span<const std::byte> iv)
    : base_(proxy.base_),
      shared_(proxy.shared_),
      fn_(proxy.fn_),
      user_(proxy.user_),
      auth_(a),
      iv_(iv.begin(), iv.end()) {}

// Connections share user_ and shared_ with the proxy object; the auth data drawn from shared_, the
// iv and the counters are their own.
std::unique_ptr<AuthAES128> AuthAES128::NewConnection(std::span<const std::byte> iv) const {
  return std::unique_ptr<AuthAES128>(new AuthAES128(*this, shared_->Next(*base_.Rand), iv));
}

constant::StreamPtr AuthAES128::StreamConn(constant::StreamPtr c,
                                           std::span<const std::byte> iv) const {
  return std::make_unique<Conn>(std::move(c), NewConnection(iv));
}

constant::PacketConnPtr AuthAES128::PacketConn(constant::PacketConnPtr pc) const {
  // Datagrams use neither counters nor auth data, so a plain copy of the proxy object is enough.
  return std::make_unique<protocol::PacketConn>(std::move(pc), std::make_unique<AuthAES128>(*this));
}

void AuthAES128::FrameKey(std::vector<std::byte>& key, std::uint32_t n) const {
  key.assign(user_->userKey.begin(), user_->userKey.end());
  tools::PutLE32(key, n);
}

std::size_t AuthAES128::RandDataLengthForPackData(std::size_t d, std::size_t f, int overhead,
                                                  tools::Source& rnd) {
  // f is the size of the whole write, not of this frame, so a large write goes out without padding
  // in any of its data frames.
  if (std::int64_t(f) >= 32768 - std::int64_t(overhead)) return 0;
  // 1451 is 1460 less the 9 bytes of framing. For d = 1000 the padding is 0 to 450, which keeps
  // the frame below 1460; for d of 2911 or more it is 0 to 31.
  const std::int64_t v = 1451 - std::int64_t(d);
  if (v == 0) return 0;
  if (v < 0) {
    if (v <= -1460) return std::size_t(rnd.Intn(32));
    return TrapezoidRandom(std::size_t(v + 1460), -0.3, rnd);
  }
  if (d > 900) return std::size_t(rnd.Intn(std::uint64_t(v)));
  return TrapezoidRandom(std::size_t(v), -0.3, rnd);
}

void AuthAES128::PackData(pool::Buffer& dst, std::span<const std::byte> data, std::size_t total) {
  const std::size_t r = RandDataLengthForPackData(data.size(), total, base_.Overhead, *base_.Rand);
  // 9 is length 2, its HMAC 2, padding header 1 and closing HMAC 4; from 128 padding bytes on the
  // padding header takes 3.
  const std::size_t len = data.size() + r + (r < 128 ? 9 : 11);
  FrameKey(sendKey_, packID_);
  ++packID_;
  auto& f = frame_;
  f.clear();
  f.reserve(len);
  tools::PutLE16(f, std::uint16_t(len));
  {
    // The length has an HMAC of its own, so the receiver can check it before it waits for that
    // many bytes.
    auto mac = fn_->hmac(sendKey_, f);
    f.insert(f.end(), mac.begin(), mac.begin() + 2);
  }
  // The value counts the padding header too: 1 + r here, 3 + r in the long form. The first byte
  // stays at 128 or below in the short form, so 0xFF can mark the long one.
  if (r < 128) {
    f.push_back(std::byte(r + 1));
  } else {
    f.push_back(std::byte{0xFF});
    tools::PutLE16(f, std::uint16_t(r + 3));
  }
  const std::size_t at = f.size();
  f.resize(at + r);
  base_.Rand->Read(std::span(f).subspan(at));
  Append(f, data);
  auto mac = fn_->hmac(sendKey_, f);
  f.insert(f.end(), mac.begin(), mac.begin() + 4);
  dst.Write(f);
}

void AuthAES128::PackAuthData(pool::Buffer& dst, std::span<const std::byte> data) {
  const std::size_t r = std::size_t(base_.Rand->Intn(data.size() <= 400 ? 1024 : 512));
  // 35 is 1 + 6 for the check bytes, 4 for the user id, 16 for the encrypted block and two 4-byte
  // HMACs.
  const std::size_t total = data.size() + r + 35;
  std::vector<std::byte> macKey(iv_);
  Append(macKey, base_.Key);
  auto& f = frame_;
  f.clear();
  f.reserve(total);
  f.push_back(std::byte(base_.Rand->Intn(256)));
  {
    auto mac = fn_->hmac(macKey, f);
    f.insert(f.end(), mac.begin(), mac.begin() + 6);
  }
  Append(f, user_->userID);
  PutEncryptedData(f, user_->userKey, fn_->salt, std::uint32_t(total), std::uint32_t(r), auth_,
                   *base_.Rand);
  {
    // Covers the user id and the encrypted block, bytes 7 to 26, under the iv and Key; the closing
    // HMAC covers the whole frame under the user key.
    auto mac = fn_->hmac(macKey, std::span(f).subspan(7, 20));
    f.insert(f.end(), mac.begin(), mac.begin() + 4);
  }
  const std::size_t at = f.size();
  f.resize(at + r);
  base_.Rand->Read(std::span(f).subspan(at));
  Append(f, data);
  auto mac = fn_->hmac(user_->userKey, f);
  f.insert(f.end(), mac.begin(), mac.begin() + 4);
  dst.Write(f);
}

Result<void> AuthAES128::Encode(pool::Buffer& dst, std::span<const std::byte> b) {
  const std::size_t total = b.size();
  if (!hasSentHeader_) {
    const std::size_t n = GetDataLength(b, *base_.Rand);
    if (n > 0) PackAuthData(dst, b.first(n));
    hasSentHeader_ = true;
    b = b.subspan(n);
  }
  // 20000 remaining bytes become frames of 8100, 8100 and 3800. Even with padding, a full chunk
  // stays under the 8191 that Decode accepts as a frame length.
  while (b.size() > kMaxChunk) {
    PackData(dst, b.first(kMaxChunk), total);
    b = b.subspan(kMaxChunk);
  }
  if (!b.empty()) PackData(dst, b, total);
  return {};
}

// Consumes whole frames from src and leaves a partial one there for the next call. After a bad
// length, checksum or padding size, rawTrans_ makes later calls pass bytes through undecoded.
Result<void> AuthAES128::Decode(pool::Buffer& dst, pool::Buffer& src) {
  if (rawTrans_) {
    dst.Write(src.Bytes());
    src.Reset();
    return {};
  }
  while (src.Len() >= 5) {
    auto b = src.Bytes();
    FrameKey(recvKey_, recvID_);
    auto lenMac = fn_->hmac(recvKey_, b.first(2));
    if (std::memcmp(lenMac.data(), &b[2], 2) != 0) {
      src.Reset();
      return Unexpected(ErrMac());
    }
    const std::size_t len = tools::LE16(&b[0]);
    // 7 is the smallest length for which the closing HMAC and the two-byte padding size at offset
    // 5 can be read.
    if (len < 7 || len > 8191) {
      rawTrans_ = true;
      src.Reset();
      return Unexpected(ErrLength());
    }
    if (b.size() < len) break;
    auto mac = fn_->hmac(recvKey_, b.first(len - 4));
    if (std::memcmp(mac.data(), &b[len - 4], 4) != 0) {
      rawTrans_ = true;
      src.Reset();
      return Unexpected(ErrChecksum());
    }
    ++recvID_;
    // Undoes the padding header of PackData. With 10 padding bytes b[4] is 11 and the data starts
    // at 15; with 200 the size field holds 203 and the data starts at 207.
    std::size_t start = std::to_integer<std::size_t>(b[4]) + 4;
    if (b[4] == std::byte{0xFF}) start = std::size_t(tools::LE16(&b[5])) + 4;
    // A random section that runs past the checksum is a malformed frame.
    if (start > len - 4) {
      rawTrans_ = true;
      src.Reset();
      return Unexpected(ErrLength());
    }
    dst.Write(b.subspan(start, len - 4 - start));
    src.Skip(len);
  }
  return {};
}

Result<void> AuthAES128::EncodePacket(pool::Buffer& dst, std::span<const std::byte> data) {
  std::vector<std::byte> p(data.begin(), data.end());
  Append(p, user_->userID);
  auto mac = fn_->hmac(user_->userKey, p);
  p.insert(p.end(), mac.begin(), mac.begin() + 4);
  dst.Write(p);
  return {};
}

Result<std::span<std::byte>> AuthAES128::DecodePacket(std::span<std::byte> data) {
  if (data.size() < 4) return Unexpected(ErrLength());
  // Incoming datagrams are signed under Key, while EncodePacket signs under the user key. The
  // result is a view into the caller's buffer.
  auto mac = fn_->hmac(base_.Key, data.first(data.size() - 4));
  if (std::memcmp(mac.data(), &data[data.size() - 4], 4) != 0) return Unexpected(ErrChecksum());
  return data.first(data.size() - 4);
}

}  // namespace veyra::transport::ssr::protocol
