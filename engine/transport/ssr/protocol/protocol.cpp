/*
 * Picks a protocol plug-in by name and runs it over streams and packet connections, with helpers
 * for the auth plug-ins. PickProtocol makes the shared plug-in, whose per-connection value Conn or
 * PacketConn then drives. Conn keeps undecoded input in one buffer and decoded output in another,
 * so a frame may span several reads and may be larger than the caller's buffer. The helpers split
 * the first write, number connections, build the auth blocks and read the user id and key from the
 * parameter.
 */
#include "engine/transport/ssr/protocol/protocol.h"

#include <charconv>
#include <cstring>
#include <map>

#include "engine/common/crypto/kdf.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/pool/allocator.h"
#include "engine/common/utils/base64.h"
#include "engine/log/log.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/ssr/protocol/auth_aes128.h"
#include "engine/transport/ssr/protocol/auth_chain.h"
#include "engine/transport/ssr/protocol/auth_sha1_v4.h"
#include "engine/transport/ssr/protocol/origin.h"
#include "engine/transport/ssr/tools/tools.h"

namespace veyra::transport::ssr::protocol {

namespace {

using constant::Task;

struct Entry {
  int overhead;
  ProtocolPtr (*make)(const Base&);
};

const std::map<std::string, Entry, std::less<>>& Registry() {
  static const std::map<std::string, Entry, std::less<>> r = {
      {"origin", {0, [](const Base&) -> ProtocolPtr { return std::make_shared<Origin>(); }}},
      {"auth_sha1_v4",
       {7, [](const Base& b) -> ProtocolPtr { return std::make_shared<AuthSHA1V4>(b); }}},
      {"auth_aes128_md5",
       {9,
        [](const Base& b) -> ProtocolPtr {
          return std::make_shared<AuthAES128>(b, AuthAES128::MD5());
        }}},
      {"auth_aes128_sha1",
       {9,
        [](const Base& b) -> ProtocolPtr {
          return std::make_shared<AuthAES128>(b, AuthAES128::SHA1());
        }}},
      {"auth_chain_a",
       {4,
        [](const Base& b) -> ProtocolPtr {
          return std::make_shared<AuthChain>(b, AuthChain::Rule::A);
        }}},
      {"auth_chain_b",
       {4,
        [](const Base& b) -> ProtocolPtr {
          return std::make_shared<AuthChain>(b, AuthChain::Rule::B);
        }}},
  };
  return r;
}

}  // namespace

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) {
  auto it = Registry().find(name);
  if (it == Registry().end()) return Unexpected(Errorf("protocol %s not supported", name));
  // The sum is stored before make runs, so the plug-in is built from a Base whose Overhead already
  // covers both layers.
  base.Overhead += it->second.overhead;
  return it->second.make(base);
}

Conn::Conn(constant::StreamPtr up, std::unique_ptr<Protocol> p)
    : net::StreamWrapper(std::move(up)), proto_(std::move(p)) {}

Task<Result<std::size_t>> Conn::Read(std::span<std::byte> p) {
  // Leftover plain bytes from an earlier frame go out before the stream is read again.
  if (decoded_.Len() > 0) co_return decoded_.Read(p);
  if (!err_.IsNil()) co_return Unexpected(err_);
  // A read that brings only part of a frame reads on: the engine's reads return data.
  for (;;) {
    {
      pool::Bytes tmp = pool::Get(20480);
      auto r = co_await up_->Read(tmp.Span());
      if (!r) co_return Unexpected(r.error());
      underDecoded_.Write(tmp.Span().first(*r));
    }
    if (auto d = proto_->Decode(decoded_, underDecoded_); !d) {
      // Decode failures are kept because the position in the frame stream is lost; an upstream
      // read error above is returned without being kept.
      err_ = d.error();
      underDecoded_.Reset();
      co_return Unexpected(err_);
    }
    if (decoded_.Len() > 0) co_return decoded_.Read(p);
  }
}

Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> b) {
  auto buf = pool::GetBuffer();
  if (auto e = proto_->Encode(*buf, b); !e) {
    pool::PutBuffer(std::move(buf));
    co_return Unexpected(e.error());
  }
  // The write gets a view of buf, so buf goes back to the pool after it completes, not before.
  auto r = co_await up_->Write(buf->Bytes());
  pool::PutBuffer(std::move(buf));
  if (!r) co_return Unexpected(r.error());
  co_return b.size();
}

PacketConn::PacketConn(constant::PacketConnPtr up, std::unique_ptr<Protocol> p)
    : net::PacketConnWrapper(std::move(up)), proto_(std::move(p)) {}

Task<Result<std::pair<std::size_t, constant::Addr>>> PacketConn::ReadFrom(
    std::span<std::byte> buf) {
  auto r = co_await up_->ReadFrom(buf);
  if (!r) co_return Unexpected(r.error());
  auto plain = proto_->DecodePacket(buf.first(r->first));
  if (!plain) co_return Unexpected(plain.error());
  // The plain bytes may start past the front of buf and overlap their target, hence memmove.
  std::memmove(buf.data(), plain->data(), plain->size());
  co_return std::pair{plain->size(), r->second};
}

Task<Result<constant::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto r = co_await up_->WaitReadFrom();
  if (!r) co_return Unexpected(r.error());
  auto plain =
      proto_->DecodePacket(std::span(const_cast<std::byte*>(r->data.data()), r->data.size()));
  if (!plain) {
    // The caller gets no result on failure, so the datagram's buffer must be released here; on
    // success release travels with the result.
    if (r->release) r->release();
    co_return Unexpected(plain.error());
  }
  r->data = *plain;
  co_return std::move(*r);
}

Task<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) {
  auto buf = pool::GetBuffer();
  if (auto e = proto_->EncodePacket(*buf, data); !e) {
    pool::PutBuffer(std::move(buf));
    co_return Unexpected(e.error());
  }
  auto r = co_await up_->WriteTo(buf->Bytes(), to);
  pool::PutBuffer(std::move(buf));
  if (!r) co_return Unexpected(r.error());
  co_return data.size();
}

// The low three bits of the first byte give the address type: 1 is IPv4 (1 + 4 + 2 = 7), 4 is IPv6
// (1 + 16 + 2 = 19), 3 is a domain whose length byte adds to 4. A 20-byte domain gives 24, and a
// draw of 31 makes it 55.
std::size_t GetDataLength(std::span<const std::byte> b, tools::Source& rnd) {
  std::size_t head = 30;
  if (b.size() >= 2) {
    switch (std::to_integer<unsigned>(b[0]) & 7) {
      case 1:
        head = 7;
        break;
      case 3:
        head = std::to_integer<std::size_t>(b[1]) + 4;
        break;
      case 4:
        head = 19;
        break;
      default:
        break;
    }
  }
  return std::min(b.size(), head + std::size_t(rnd.Intn(32)));
}

AuthData SharedAuthData::Next(tools::Source& rnd) {
  std::lock_guard lock(mu_);
  // The test comes before the increment: 0xFF000000 still goes to 0xFF000001, and the call after
  // that redraws. A redraw masks to 24 bits and adds one, so the id handed out is never 0.
  if (data_.connectionID == 0 || data_.connectionID > 0xFF000000u) {
    rnd.Read(data_.clientID);
    data_.connectionID = std::uint32_t((rnd.Uint64() >> 32) & 0xFFFFFF);
  }
  ++data_.connectionID;
  return data_;
}

void PutAuthData(std::vector<std::byte>& dst, const AuthData& a, tools::Source& rnd) {
  tools::PutLE32(dst, std::uint32_t(rnd.Unix()));
  dst.insert(dst.end(), a.clientID.begin(), a.clientID.end());
  tools::PutLE32(dst, a.connectionID);
}

void PutEncryptedData(std::vector<std::byte>& dst, std::span<const std::byte> userKey,
                      std::string_view salt, std::uint32_t first, std::uint32_t second,
                      const AuthData& a, tools::Source& rnd) {
  // 4 + 4 + 4 + 2 + 2 bytes fill exactly one AES block; first and second are cut to their low 16
  // bits.
  std::vector<std::byte> block;
  PutAuthData(block, a, rnd);
  tools::PutLE16(block, std::uint16_t(first));
  tools::PutLE16(block, std::uint16_t(second));
  std::string pw = utils::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(userKey.data()), userKey.size()),
      utils::Base64::Std);
  pw += salt;
  auto key = shadowsocks::core::Kdf(pw, 16);
  // One block of CBC under a zero IV is the block cipher itself.
  auto aes = crypto::AESBlock::New(key);
  std::array<std::byte, 16> out{};
  aes->Encrypt(std::span<const std::byte, 16>(block.data(), 16), out);
  dst.insert(dst.end(), out.begin(), out.end());
}

UserData InitUserData(const Base& base, std::string_view name, UserKeyForm form) {
  UserData u;
  std::string_view param = base.Param;
  auto colon = param.find(':');
  if (colon != std::string_view::npos) {
    std::string_view id = param.substr(0, colon), rest = param.substr(colon + 1);
    std::string_view key = rest.substr(0, rest.find(':'));
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    // Overflow, trailing characters and an empty id are refused, so 12a and 4294967296 both leave
    // userKey empty.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) {
      log::Warnln("Wrong protocol-param for %s, only digits are expected before ':'", name);
    } else {
      for (int i = 0; i < 4; ++i) u.userID[i] = std::byte((v >> (8 * i)) & 0xFF);
      auto kb = std::as_bytes(std::span(key.data(), key.size()));
      switch (form) {
        case UserKeyForm::Raw:
          u.userKey.assign(kb.begin(), kb.end());
          break;
        case UserKeyForm::MD5:
          u.userKey = tools::MD5Sum(kb);
          break;
        case UserKeyForm::SHA1:
          u.userKey = tools::SHA1Sum(kb);
          break;
      }
    }
  }
  // An empty userKey means no usable parameter. A raw empty key, as in "7:", lands here too and
  // loses its id, while a digest of nothing is not empty and keeps it.
  if (u.userKey.empty()) {
    u.userKey = base.Key;
    base.Rand->Read(u.userID);
  }
  return u;
}

}  // namespace veyra::transport::ssr::protocol
