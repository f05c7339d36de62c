/*
 * Converts the version 4 commands between their structs and wire bytes. The WithHead readers take
 * a head that was already consumed, check its type and then take the body from the Reader. Address
 * parsing is left to the version 5 code, whose results are moved into this version's Address. The
 * two stream readers work on a live stream and must take no byte beyond their command, because
 * relayed data follows it.
 */
#include "engine/transport/tuic/v4/protocol.h"

#include <cstring>

#include "engine/common/crypto/blake3.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::tuic::v4 {

namespace {

void PutU16(pool::Buffer& w, std::uint16_t v) {
  const std::byte b[2] = {std::byte(v >> 8), std::byte(v & 0xff)};
  w.Write(b);
}

void PutU32(pool::Buffer& w, std::uint32_t v) {
  const std::byte b[4] = {std::byte(v >> 24), std::byte((v >> 16) & 0xff),
                          std::byte((v >> 8) & 0xff), std::byte(v & 0xff)};
  w.Write(b);
}

Result<std::uint32_t> ReadU32(Reader& r) {
  std::byte b[4];
  if (auto e = r.ReadFull(b); !e) return Unexpected(e.error());
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         std::uint32_t(b[3]);
}

// Moves only the base part across, which loses nothing since the version 4 type adds no fields;
// the result then encodes and measures itself by this version's rules.
Address FromV5(v5::Address a) {
  Address out;
  static_cast<v5::Address&>(out) = std::move(a);
  return out;
}

}  // namespace

std::string CommandTypeString(std::uint8_t t) {
  if (t == kResponse) return "Response";
  return v5::CommandTypeString(t);
}

Error CommandTypeError(std::uint8_t got) {
  return Error::New("error command type: " + CommandTypeString(got));
}

// A domain's bytes already begin with their length, so "a.b" is held as 3, 0x61, 0x2e, 0x62 and
// needs no special case here. The port is written even when there are no address bytes.
void Address::WriteTo(pool::Buffer& w) const {
  w.WriteByte(std::byte(type));
  w.Write(addr);
  PutU16(w, port);
}

void Authenticate::WriteTo(pool::Buffer& w) const {
  head.WriteTo(w);
  w.Write(token);
}

void Connect::WriteTo(pool::Buffer& w) const {
  head.WriteTo(w);
  addr.WriteTo(w);
}

void Packet::WriteTo(pool::Buffer& w) const {
  // Asks for the whole size at once: 8 fixed bytes (head 2, id 4, length 2), the address and the
  // data. An IPv4 packet with 3 data bytes takes 8 + 7 + 3 = 18.
  w.Grow(BytesLen());
  head.WriteTo(w);
  PutU32(w, assocId);
  PutU16(w, len);
  addr.WriteTo(w);
  w.Write(data);
}

void Dissociate::WriteTo(pool::Buffer& w) const {
  head.WriteTo(w);
  PutU32(w, assocId);
}

void Response::WriteTo(pool::Buffer& w) const {
  head.WriteTo(w);
  w.WriteByte(std::byte(rep));
}

Authenticate NewAuthenticate(std::span<const std::byte, 32> token) {
  Authenticate a;
  std::memcpy(a.token.data(), token.data(), 32);
  return a;
}

Connect NewConnect(Address addr) {
  Connect c;
  c.addr = std::move(addr);
  return c;
}

Packet NewPacket(std::uint32_t assocId, std::uint16_t len, Address addr, std::vector<std::byte> data) {
  Packet p;
  p.assocId = assocId;
  p.len = len;
  p.addr = std::move(addr);
  p.data = std::move(data);
  return p;
}

Dissociate NewDissociate(std::uint32_t assocId) {
  Dissociate d;
  d.assocId = assocId;
  return d;
}

Response NewResponse(bool succeeded) {
  Response r;
  r.rep = succeeded ? kRepSucceeded : kRepFailed;
  return r;
}

Result<Address> ReadAddress(Reader& r) {
  auto a = v5::ReadAddressOf(r, true);
  if (!a) return Unexpected(a.error());
  return FromV5(std::move(*a));
}

Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, Reader& r) {
  // Checked before the body is touched, so a wrong command is reported as such even when its body
  // is missing. The version byte is not compared.
  if (head.type != kAuthenticate) return Unexpected(CommandTypeError(head.type));
  Authenticate a;
  a.head = head;
  if (auto e = r.ReadFull(a.token); !e) return Unexpected(e.error());
  return a;
}

Result<Connect> ReadConnectWithHead(CommandHead head, Reader& r) {
  // The callback makes the shared code read the address by this version's rules and into this
  // version's type.
  return v5::ReadConnectAfter<Connect>(head, r, [](Reader& r) { return ReadAddress(r); });
}

Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r) {
  if (head.type != kPacket) return Unexpected(CommandTypeError(head.type));
  Packet p;
  p.head = head;
  auto id = ReadU32(r);
  if (!id) return Unexpected(id.error());
  p.assocId = *id;
  auto len = r.ReadUint16();
  if (!len) return Unexpected(len.error());
  p.len = *len;
  auto a = ReadAddress(r);
  if (!a) return Unexpected(a.error());
  p.addr = std::move(*a);
  // The 16-bit length caps this allocation at 65535 bytes. If the payload cannot be read in full,
  // the error is returned and no partly filled packet gets out.
  p.data.resize(p.len);
  if (auto e = r.ReadFull(p.data); !e) return Unexpected(e.error());
  return p;
}

Result<Dissociate> ReadDissociateWithHead(CommandHead head, Reader& r) {
  if (head.type != kDissociate) return Unexpected(CommandTypeError(head.type));
  Dissociate d;
  d.head = head;
  auto id = ReadU32(r);
  if (!id) return Unexpected(id.error());
  d.assocId = *id;
  return d;
}

Result<Response> ReadResponseWithHead(CommandHead head, Reader& r) {
  if (head.type != kResponse) return Unexpected(CommandTypeError(head.type));
  Response resp;
  resp.head = head;
  auto rep = r.ReadByte();
  if (!rep) return Unexpected(rep.error());
  // Kept as received: IsSucceeded later counts everything but 0xff as success.
  resp.rep = *rep;
  return resp;
}

Result<Connect> ReadConnect(Reader& r) { return v5::ReadCommand(r, ReadConnectWithHead); }

Result<Packet> ReadPacket(Reader& r) { return v5::ReadCommand(r, ReadPacketWithHead); }

Result<Response> ReadResponse(Reader& r) { return v5::ReadCommand(r, ReadResponseWithHead); }

Task<Result<Connect>> ReadConnectStream(constant::Stream& s) {
  auto c = co_await v5::ReadConnectStreamOf(s, true);
  if (!c) co_return Unexpected(c.error());
  // Rebuilt field by field because the address has to become the version 4 type.
  Connect out;
  out.head = c->head;
  out.addr = FromV5(std::move(c->addr));
  co_return out;
}

Task<Result<Response>> ReadResponseStream(constant::Stream& s) {
  // Sized to the whole Response; a larger read could swallow the first relayed bytes.
  std::byte b[3];
  if (auto e = co_await socks5::ReadFull(s, b); !e) co_return Unexpected(e.error());
  Reader r(b);
  co_return ReadResponse(r);
}

std::size_t PacketOverhead() {
  // Measured once on an empty IPv6 packet: 8 + (1 + 16 + 2) = 27. A long domain name needs more
  // than this.
  static const std::size_t n = [] {
    Address a;
    a.type = kAddrIPv6;
    a.addr.assign(16, std::byte{0});
    return NewPacket(0, 0, std::move(a), {}).BytesLen();
  }();
  return n;
}

Result<Address> NewAddress(const constant::Metadata& m) {
  auto a = v5::NewAddress(m);
  if (!a) return Unexpected(a.error());
  return FromV5(std::move(*a));
}

Address NewAddressAddrPort(const netip::AddrPort& ap) {
  // Handled here to keep the port: the result encodes as three bytes, the type and the port.
  if (!ap.addr().IsValid()) {
    Address a;
    a.type = kAddrIPv6;
    a.port = ap.port();
    return a;
  }
  return FromV5(v5::NewAddressAddrPort(ap));
}

Result<Address> NewAddressNetAddr(const constant::Addr& a) {
  auto v = v5::NewAddressNetAddr(a);
  if (!v) return Unexpected(v.error());
  return FromV5(std::move(*v));
}

std::array<std::byte, 32> GenTKN(std::string_view text) {
  std::array<std::byte, 32> out;
  // The text's bytes are hashed as they stand, without trimming or a terminator, so both ends must
  // be configured with exactly the same text.
  crypto::Blake3Hash(std::as_bytes(std::span(text.data(), text.size())), out);
  return out;
}

}  // namespace veyra::transport::tuic::v4
