/*
 * Parses what a Trojan client sends after its key and carries UDP frames over the same stream.
 * KeyTable maps a received key to a user name, and ReadRequest then takes the command and target.
 * For an associate request, ServerPacketConn reads frames through ReadHead, which leaves the
 * stream at the payload, and answers go out through WritePacket.
 */
#include "engine/transport/trojan/server.h"

#include "engine/common/pool/allocator.h"
#include "engine/transport/uot/uot.h"

namespace veyra::transport::trojan {

KeyTable::KeyTable(const std::vector<User>& users) {
  // Assignment through operator[] overwrites, so a repeated password keeps the last name.
  for (const auto& u : users) keys_[Key(u.Password)] = u.Name;
}

std::optional<std::string> KeyTable::Find(std::span<const std::byte, kKeySize> key) const {
  // The map's transparent comparator lets the lookup run on a view of the key bytes without
  // building a string.
  auto it = keys_.find(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

Task<Result<Request>> ReadRequest(constant::Stream& s, bool lineEnd) {
  std::array<std::byte, 1> cmd;
  if (auto r = co_await socks5::ReadFull(s, cmd); !r) co_return Unexpected(r.error());
  Request req;
  req.Command = std::to_integer<std::uint8_t>(cmd[0]);
  // The command is checked before the target is read, so an unknown one fails without waiting for
  // more bytes.
  if (req.Command != kCommandTCP && req.Command != kCommandUDP && req.Command != kCommandMux)
    co_return Unexpected(Error::New("unknown command"));
  auto target = co_await socks5::ReadAddr0(s);
  if (!target) co_return Unexpected(target.error());
  req.Target = *target;
  if (lineEnd) {
    std::array<std::byte, 2> crlf;
    if (auto r = co_await socks5::ReadFull(s, crlf); !r) co_return Unexpected(r.error());
  }
  co_return req;
}

namespace {

struct Head {
  constant::Addr to;
  std::size_t length = 0;
};

// A frame's address, length and line end.
Task<Result<Head>> ReadHead(constant::Stream& s) {
  auto addr = co_await socks5::ReadAddr0(s);
  if (!addr) co_return Unexpected(addr.error());
  // Two length bytes, high byte first, then the two line-end bytes.
  std::array<std::byte, 4> lenCrlf;
  if (auto r = co_await socks5::ReadFull(s, lenCrlf); !r) co_return Unexpected(r.error());
  Head h;
  h.to = uot::ToNetAddr(*addr);
  h.length =
      (std::to_integer<std::size_t>(lenCrlf[0]) << 8) | std::to_integer<std::size_t>(lenCrlf[1]);
  if (h.length > kMaxPayloadSize) co_return Unexpected(Error::New("packet invalid"));
  co_return h;
}

}  // namespace

Task<Result<std::pair<std::size_t, constant::Addr>>> ServerPacketConn::ReadFrom(
    std::span<std::byte> buf) {
  auto h = co_await ReadHead(*s_);
  if (!h) co_return Unexpected(h.error());
  // The whole payload is read here first, even when buf is smaller, so the stream stands at the
  // next frame afterwards. What does not fit in buf is dropped.
  std::array<std::byte, kMaxPayloadSize> whole;
  auto payload = std::span(whole).first(h->length);
  if (auto r = co_await socks5::ReadFull(*s_, payload); !r) co_return Unexpected(r.error());
  const std::size_t n = std::min(buf.size(), payload.size());
  std::copy_n(payload.begin(), n, buf.begin());
  co_return std::pair<std::size_t, constant::Addr>{n, h->to};
}

Task<Result<constant::WaitReadResult>> ServerPacketConn::WaitReadFrom() {
  auto h = co_await ReadHead(*s_);
  if (!h) co_return Unexpected(h.error());
  constant::WaitReadResult res;
  res.from = h->to;
  // An empty frame carries only its address: data stays empty and release stays unset.
  if (h->length == 0) co_return res;
  auto buf = std::make_shared<pool::Bytes>(pool::Get(std::int64_t(h->length)));
  std::span<std::byte> payload(buf->data(), h->length);
  if (auto r = co_await socks5::ReadFull(*s_, payload); !r) {
    pool::Put(std::move(*buf));
    co_return Unexpected(r.error());
  }
  res.data = payload;
  // The shared pointer keeps the bytes behind data alive until release hands them back to the
  // pool.
  res.release = [buf]() mutable { pool::Put(std::move(*buf)); };
  co_return res;
}

Task<Result<std::size_t>> ServerPacketConn::WriteTo(std::span<const std::byte> data,
                                                    const constant::Addr& to) {
  // A null destination becomes an empty address, so both cases end in the same error below.
  auto addr = to ? socks5::ParseAddrToSocksAddr(to) : socks5::Addr();
  if (addr.empty()) co_return Unexpected(Error::New("address is invalid"));
  co_return co_await WritePacket(*s_, addr, data);
}

}  // namespace veyra::transport::trojan
