/*
 * Encodes and decodes the client's side of a Trojan stream. Key and WriteHeader produce the
 * opening bytes, after which WritePacket and ReadPacket handle UDP frames. PacketConn puts a
 * datagram interface on top: its two read methods share one mutex, since a frame takes several
 * reads from the stream and must be finished before another begins. Writes do not take that mutex.
 */
#include "engine/transport/trojan/trojan.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "engine/common/errors/gofmt.h"
#include "engine/common/pool/allocator.h"

namespace veyra::transport::trojan {

namespace {

constexpr std::byte kCR{0x0d}, kLF{0x0a};

// A function-local static is built on first use and then shared, so these errors do not depend on
// initialisation order between source files.
const Error& ErrReadAddr() {
  static const Error e = Error::New("read addr error");
  return e;
}
const Error& ErrParseAddr() {
  static const Error e = Error::New("parse addr error");
  return e;
}
const Error& ErrReadLength() {
  static const Error e = Error::New("read length error");
  return e;
}
const Error& ErrPacketInvalid() {
  static const Error e = Error::New("packet invalid");
  return e;
}
const Error& ErrReadCRLF() {
  static const Error e = Error::New("read crlf error");
  return e;
}
const Error& ErrReadPacket() {
  static const Error e = Error::New("read packet error");
  return e;
}

// The UDP address of an IP SOCKS address, none for a domain.
constant::Addr UDPAddrOf(socks5::AddrView a) {
  const auto b = a.Bytes();
  if (b.empty()) return nullptr;
  const auto type = std::to_integer<std::uint8_t>(b[0]);
  auto u8 = [&](std::size_t i) { return std::to_integer<std::uint8_t>(b[i]); };
  netip::Addr ip;
  std::size_t n = 0;
  // The size must match exactly: type, address and port make 7 bytes for IPv4 and 19 for IPv6. The
  // indexing below relies on it.
  if (type == socks5::kAtypIPv4 && b.size() == 1 + 4 + 2) {
    ip = netip::Addr::From4({u8(1), u8(2), u8(3), u8(4)});
    n = 4;
  } else if (type == socks5::kAtypIPv6 && b.size() == 1 + 16 + 2) {
    std::array<std::uint8_t, 16> v;
    for (std::size_t i = 0; i < 16; ++i) v[i] = u8(1 + i);
    ip = netip::Addr::From16(v);
    n = 16;
  } else {
    return nullptr;
  }
  // The port follows the address, high byte first. For IPv4, n is 4, so it is read from bytes 5
  // and 6, and 0, 53 gives port 53.
  const std::uint16_t port = std::uint16_t((unsigned(u8(1 + n)) << 8) | u8(2 + n));
  return constant::MakeUDPAddr(netip::AddrPort(ip, port));
}

// Big-endian, so 0x20 0x01 gives 8193. The caller must pass at least two bytes.
std::uint16_t Length(std::span<const std::byte> b) {
  return std::uint16_t((std::to_integer<unsigned>(b[0]) << 8) | std::to_integer<unsigned>(b[1]));
}

// Skips n bytes of the stream.
Task<Result<void>> Discard(constant::Stream& r, std::size_t n) {
  std::array<std::byte, 2048> sink;
  while (n > 0) {
    // Asking for no more than n bytes keeps the read from running into the next frame.
    auto k = co_await r.Read(std::span(sink).first(std::min(n, sink.size())));
    if (!k) co_return Unexpected(k.error());
    n -= *k;
  }
  co_return Result<void>{};
}

}  // namespace

std::string Key(std::string_view password) {
  std::array<unsigned char, SHA224_DIGEST_LENGTH> d;
  SHA224(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * d.size());
  // The high half of a byte comes first, so 0xd6 becomes "d6", and 28 digest bytes become 56
  // characters.
  for (auto c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Task<Result<void>> WriteHeader(constant::Stream& w, std::string_view hexPassword,
                               std::uint8_t command, socks5::AddrView addr) {
  // With a 56-character key and an IPv4 address this is 56 + 2 + 1 + 7 + 2 = 68 bytes.
  auto buf = pool::Get(std::int64_t(hexPassword.size() + 2 + 1 + addr.size() + 2));
  std::byte* p = buf.data();
  for (char c : hexPassword) *p++ = std::byte(c);
  *p++ = kCR;
  *p++ = kLF;
  *p++ = std::byte(command);
  p = std::copy(addr.Bytes().begin(), addr.Bytes().end(), p);
  *p++ = kCR;
  *p++ = kLF;
  // The whole buffer is sent, so the size requested above must equal the number of bytes filled
  // in. A new header field has to change both.
  std::span<const std::byte> out(buf.data(), buf.size());
  auto n = co_await w.Write(out);
  if (!n) co_return Unexpected(n.error());
  co_return Result<void>{};
}

Task<Result<std::size_t>> WritePacket(constant::Stream& w, socks5::AddrView addr,
                                      std::span<const std::byte> payload) {
  if (payload.size() > kMaxPayloadSize)
    co_return Unexpected(Errorf("trojan: UDP payload of %d bytes is over %d",
                                payload.size(), kMaxPayloadSize));
  // The 4 covers the two length bytes and CRLF. Head and payload share one buffer so that a single
  // write carries the frame.
  auto buf = pool::Get(std::int64_t(addr.size() + 4 + payload.size()));
  std::byte* p = std::copy(addr.Bytes().begin(), addr.Bytes().end(), buf.data());
  *p++ = std::byte(payload.size() >> 8);
  *p++ = std::byte(payload.size() & 0xff);
  *p++ = kCR;
  *p++ = kLF;
  std::copy(payload.begin(), payload.end(), p);
  std::span<const std::byte> out(buf.data(), buf.size());
  auto n = co_await w.Write(out);
  if (!n) co_return Unexpected(n.error());
  // Reports the payload size alone, without the frame head.
  co_return payload.size();
}

Task<Result<Packet>> ReadPacket(constant::Stream& r, std::span<std::byte> buf) {
  // buf serves first as room for the address and later for the payload, which is why it must hold
  // an address even if the payload is tiny.
  auto addr = co_await socks5::ReadAddr(r, buf);
  if (!addr) co_return Unexpected(ErrReadAddr());
  Packet pk;
  // The address is converted to a separate value before the payload read below reuses buf. A
  // domain gives none and ends in the parse error.
  pk.from = UDPAddrOf(*addr);
  if (!pk.from) co_return Unexpected(ErrParseAddr());
  std::array<std::byte, 2> two;
  if (!co_await socks5::ReadFull(r, two)) co_return Unexpected(ErrReadLength());
  const std::size_t length = Length(two);
  if (length > kMaxPayloadSize) co_return Unexpected(ErrPacketInvalid());
  if (!co_await socks5::ReadFull(r, two)) co_return Unexpected(ErrReadCRLF());
  pk.n = std::min(length, buf.size());
  if (pk.n > 0 && !co_await socks5::ReadFull(r, buf.first(pk.n)))
    co_return Unexpected(ErrReadPacket());
  // With a 1000-byte frame and a 600-byte buf, n is 600 and remain is 400. The caller must skip
  // the remainder before reading another frame.
  pk.remain = length - pk.n;
  co_return pk;
}

// s_ is declared before mux_ and so is initialised first, which lets mux_ take its executor from
// the stream.
PacketConn::PacketConn(constant::StreamPtr s) : s_(std::move(s)), mux_(s_->GetExecutor()) {}

Task<Result<std::pair<std::size_t, constant::Addr>>> PacketConn::ReadFrom(
    std::span<std::byte> buf) {
  // Held until the excess is skipped as well. Otherwise a second reader could take leftover
  // payload for a frame head.
  if (!co_await mux_.Lock()) co_return Unexpected(ErrCanceled());
  auto pk = co_await ReadPacket(*s_, buf);
  Result<std::pair<std::size_t, constant::Addr>> out = Unexpected(ErrReadPacket());
  if (!pk) {
    out = Unexpected(pk.error());
  } else {
    // If skipping fails, the read reports an error even though part of the payload has arrived.
    auto skipped = co_await Discard(*s_, pk->remain);
    if (!skipped)
      out = Unexpected(ErrReadPacket());
    else
      out = std::pair<std::size_t, constant::Addr>{pk->n, pk->from};
  }
  mux_.Unlock();
  co_return out;
}

Task<Result<constant::WaitReadResult>> PacketConn::WaitReadFrom() {
  if (!co_await mux_.Lock()) co_return Unexpected(ErrCanceled());
  Result<constant::WaitReadResult> out = Unexpected(ErrPacketInvalid());
  auto addr = co_await socks5::ReadAddr0(*s_);
  if (!addr) {
    out = Unexpected(addr.error());
    // The mutex is released by hand, so every return after a successful Lock needs its own Unlock.
    mux_.Unlock();
    co_return out;
  }
  constant::WaitReadResult res;
  // Unlike ReadPacket, a domain source is no error here: from stays null and the payload is still
  // delivered.
  res.from = UDPAddrOf(*addr);
  auto buf = std::make_shared<pool::Bytes>(pool::Get(kWaitBufferSize));
  std::span<std::byte> whole(buf->data(), buf->size());
  // The head goes into the front of the same buffer. Its length is extracted before the body
  // overwrites it.
  auto head = co_await socks5::ReadFull(*s_, whole.first(4));
  if (!head) {
    out = Unexpected(head.error());
  } else {
    const std::size_t length = Length(whole.first(2));
    // The bound here is the buffer's size, 16384, rather than kMaxPayloadSize, so a frame of 8193
    // bytes is accepted and one of 16385 is refused.
    if (length > whole.size()) {
      out = Unexpected(ErrPacketInvalid());
    } else if (length == 0) {
      out = std::move(res);
    } else {
      auto body = co_await socks5::ReadFull(*s_, whole.first(length));
      if (!body) {
        out = Unexpected(body.error());
      } else {
        res.data = whole.first(length);
        // The closure shares ownership of the buffer, so data remains valid after this method
        // returns and until release is called.
        res.release = [buf]() mutable { pool::Put(std::move(*buf)); };
        out = std::move(res);
      }
    }
  }
  mux_.Unlock();
  co_return out;
}

Task<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) {
  socks5::Addr a;
  if (to) a = socks5::ParseAddrToSocksAddr(to);
  // A null destination leaves the address empty and fails here too, before anything is written.
  if (a.empty()) co_return Unexpected(Error::New("trojan: invalid destination address"));
  co_return co_await WritePacket(*s_, a, data);
}

}  // namespace veyra::transport::trojan
