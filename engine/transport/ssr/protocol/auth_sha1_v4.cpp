/*
 * Frames a TCP byte stream and checks it on the way back. One proxy-level object hands out
 * per-connection copies that share its identifiers but keep their own IV and flags. Encode sends
 * the auth head frame once, then data frames of at most 8100 data bytes; Decode parses the peer's
 * data frames and leaves a partial one in src. After a length or Adler-32 failure a connection
 * stops parsing and copies bytes through.
 */
#include "engine/transport/ssr/protocol/auth_sha1_v4.h"

#include "engine/transport/ssr/tools/tools.h"

namespace veyra::transport::ssr::protocol {

namespace {

const Error& ErrCRC() {
  static const Error e = Error::New("auth_sha1_v4 decode data wrong crc32");
  return e;
}
const Error& ErrLength() {
  static const Error e = Error::New("auth_sha1_v4 decode data wrong length");
  return e;
}
const Error& ErrAdler() {
  static const Error e = Error::New("auth_sha1_v4 decode data wrong adler32");
  return e;
}

constexpr std::string_view kSalt = "auth_sha1_v4";

}  // namespace

AuthSHA1V4::AuthSHA1V4(Base b) : base_(std::move(b)), shared_(std::make_shared<SharedAuthData>()) {}

// shared_ is the same object as the proxy's, so connection ids keep counting across connections;
// the IV is copied because the caller only lends a span.
AuthSHA1V4::AuthSHA1V4(const AuthSHA1V4& proxy, AuthData a, std::span<const std::byte> iv)
    : base_(proxy.base_), shared_(proxy.shared_), auth_(a), iv_(iv.begin(), iv.end()) {}

constant::StreamPtr AuthSHA1V4::StreamConn(constant::StreamPtr c,
                                           std::span<const std::byte> iv) const {
  auto a = shared_->Next(*base_.Rand);
  return std::make_unique<Conn>(std::move(c),
                                std::unique_ptr<Protocol>(new AuthSHA1V4(*this, a, iv)));
}

std::size_t AuthSHA1V4::RandDataLength(std::size_t d) {
  if (d > 1200) return 0;
  if (d > 400) return std::size_t(base_.Rand->Intn(256));
  return std::size_t(base_.Rand->Intn(512));
}

// The marker holds the distance from itself to the data. r = 127 gives the single byte 0x80; r =
// 128 gives FF 00 83, where 131 counts three marker bytes and 128 random ones.
void AuthSHA1V4::AppendRandom(std::vector<std::byte>& frame, std::size_t r) {
  if (r < 128) {
    frame.push_back(std::byte(r + 1));
  } else {
    frame.push_back(std::byte{0xFF});
    tools::PutBE16(frame, std::uint16_t(r + 3));
  }
  const std::size_t at = frame.size();
  frame.resize(at + r);
  base_.Rand->Read(std::span(frame).subspan(at));
}

void AuthSHA1V4::PackData(pool::Buffer& dst, std::span<const std::byte> data) {
  const std::size_t r = RandDataLength(data.size());
  const std::size_t len = data.size() + r + (r < 128 ? 9 : 11);
  std::vector<std::byte> f;
  f.reserve(len);
  tools::PutBE16(f, std::uint16_t(len));
  // f holds just the two length bytes here, so the CRC covers nothing else.
  tools::PutLE16(f, std::uint16_t(tools::CRC32(f) & 0xFFFF));
  AppendRandom(f, r);
  f.insert(f.end(), data.begin(), data.end());
  tools::PutLE32(f, tools::Adler32(f));
  dst.Write(f);
}

void AuthSHA1V4::PackAuthData(pool::Buffer& dst, std::span<const std::byte> data) {
  // The 12 bytes are the auth block, which counts towards the padding choice.
  const std::size_t r = RandDataLength(data.size() + 12);
  const std::size_t len = data.size() + r + (r < 128 ? 29 : 31);
  std::vector<std::byte> f;
  f.reserve(len);
  tools::PutBE16(f, std::uint16_t(len));
  // The CRC is chained over length, salt and cipher key, though only the length travels in the
  // frame.
  std::uint32_t crc = tools::CRC32(f);
  crc = tools::CRC32(std::as_bytes(std::span(kSalt.data(), kSalt.size())), crc);
  crc = tools::CRC32(base_.Key, crc);
  tools::PutLE32(f, crc);
  AppendRandom(f, r);
  PutAuthData(f, auth_, *base_.Rand);
  f.insert(f.end(), data.begin(), data.end());
  std::vector<std::byte> key(iv_);
  key.insert(key.end(), base_.Key.begin(), base_.Key.end());
  auto mac = tools::HmacSHA1(key, f);
  f.insert(f.end(), mac.begin(), mac.begin() + 10);
  dst.Write(f);
}

Result<void> AuthSHA1V4::Encode(pool::Buffer& dst, std::span<const std::byte> b) {
  if (!hasSentHeader_) {
    // An empty first write still yields a head frame, with n = 0.
    const std::size_t n = GetDataLength(b, *base_.Rand);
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

Result<void> AuthSHA1V4::Decode(pool::Buffer& dst, pool::Buffer& src) {
  if (rawTrans_) {
    dst.Write(src.Bytes());
    src.Reset();
    return {};
  }
  while (src.Len() >= 5) {
    auto b = src.Bytes();
    if ((tools::CRC32(b.first(2)) & 0xFFFF) != tools::LE16(&b[2])) {
      src.Reset();
      return Unexpected(ErrCRC());
    }
    const std::size_t len = tools::BE16(&b[0]);
    // At least 7 bytes keeps len - 4 from wrapping and puts the long marker's b[5] and b[6] inside
    // the frame.
    if (len < 7 || len > 8191) {
      rawTrans_ = true;
      src.Reset();
      return Unexpected(ErrLength());
    }
    if (b.size() < len) break;
    if (tools::Adler32(b.first(len - 4)) != tools::LE32(&b[len - 4])) {
      rawTrans_ = true;
      src.Reset();
      return Unexpected(ErrAdler());
    }
    std::size_t start = std::to_integer<std::size_t>(b[4]) + 4;
    if (b[4] == std::byte{0xFF}) start = std::size_t(tools::BE16(&b[5])) + 4;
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

}  // namespace veyra::transport::ssr::protocol
