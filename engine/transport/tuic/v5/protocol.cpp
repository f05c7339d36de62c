/*
 * Turns the TUIC version 5 commands into bytes and back, and converts between their address form
 * and the program's own address types. To write, a command puts out its head and then its fields
 * in wire order, into a buffer the caller owns. To read from memory, the head is taken first and
 * then passed to the function for that command, which refuses a wrong type; a caller can therefore
 * look at the head before choosing. A Connect on a stream has a separate path, because it must not
 * take bytes that follow the address. The token functions derive and compare the 32 bytes that an
 * Authenticate carries.
 */
#include "engine/transport/tuic/v5/protocol.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstring>

namespace veyra::transport::tuic::v5 {

namespace {

// High byte first: 0x0203 goes out as 02 03.
void PutU16(pool::Buffer& w, std::uint16_t v) {
  const std::byte b[2] = {std::byte(v >> 8), std::byte(v & 0xff)};
  w.Write(b);
}


}  // namespace

std::string CommandTypeString(std::uint8_t t) {
  switch (t) {
    case kAuthenticate: return "Authenticate";
    case kConnect: return "Connect";
    case kPacket: return "Packet";
    case kDissociate: return "Dissociate";
    case kHeartbeat: return "Heartbeat";
    // The spelling is part of the error text that the tests compare, so changing it changes
    // visible messages. Type 7 gives "UnknowCommand: 0x7".
    default: return fmt::format("UnknowCommand: {:#x}", t);
  }
}

Error CommandTypeError(std::uint8_t got) {
  return Error::New("error command type: " + CommandTypeString(got));
}

Result<void> Reader::ReadFull(std::span<std::byte> out) {
  // An empty request succeeds even at the end of the input. A Packet with SIZE 0 and a domain of
  // length 0 depend on this.
  if (out.empty()) return {};
  if (Remaining() == 0) return Unexpected(ErrEOF());
  if (Remaining() < out.size()) {
    // A short read uses up what is left without copying any of it, so a later read reports ErrEOF.
    off_ = b_.size();
    return Unexpected(ErrUnexpectedEOF());
  }
  std::memcpy(out.data(), b_.data() + off_, out.size());
  off_ += out.size();
  return {};
}

Result<std::uint8_t> Reader::ReadByte() {
  if (Remaining() == 0) return Unexpected(ErrEOF());
  return std::uint8_t(b_[off_++]);
}

// Goes through ReadFull, so a single remaining byte gives ErrUnexpectedEOF and not ErrEOF.
Result<std::uint16_t> Reader::ReadUint16() {
  std::byte b[2];
  if (auto r = ReadFull(b); !r) return Unexpected(r.error());
  return std::uint16_t((std::uint16_t(b[0]) << 8) | std::uint16_t(b[1]));
}

void CommandHead::WriteTo(pool::Buffer& w) const {
  w.WriteByte(std::byte(ver));
  w.WriteByte(std::byte(type));
}

void Address::WriteTo(pool::Buffer& w) const {
  w.WriteByte(std::byte(type));
  // The "none" type is one byte with no port, which has to agree with the length of 1 from
  // BytesLen.
  if (type == kAddrNone) return;
  // For a domain, addr already begins with its length byte, so all types are written alike.
  w.Write(addr);
  PutU16(w, port);
}

std::string Address::String() const {
  if (type == kAddrDomain) {
    std::string name;
    // The first byte is the length, not part of the name. The check for empty keeps size() - 1
    // from wrapping round when addr was never filled.
    if (!addr.empty()) name.assign(reinterpret_cast<const char*>(addr.data()) + 1, addr.size() - 1);
    // A name holding a colon needs brackets to keep the port apart: "fe80::1" with port 1 becomes
    // "[fe80::1]:1".
    if (name.find(':') != std::string::npos) return fmt::format("[{}]:{}", name, port);
    return fmt::format("{}:{}", name, port);
  }
  const netip::AddrPort ap = UDPAddr();
  if (ap.IsValid()) return ap.String();
  return netip::AddrPort().String();
}

// SOCKS5 uses the same order of type, address and port, and also starts a domain with its length,
// so only the type number has to be translated. The 3 reserved bytes are the type and the port.
socks5::Addr Address::SocksAddr() const {
  std::vector<std::byte> b;
  b.reserve(3 + addr.size());
  std::uint8_t t = 0;
  switch (type) {
    case kAddrDomain: t = socks5::kAtypDomainName; break;
    case kAddrIPv4: t = socks5::kAtypIPv4; break;
    case kAddrIPv6: t = socks5::kAtypIPv6; break;
    default: break;
  }
  b.push_back(std::byte(t));
  b.insert(b.end(), addr.begin(), addr.end());
  b.push_back(std::byte(port >> 8));
  b.push_back(std::byte(port & 0xff));
  return socks5::Addr(socks5::AddrView(b));
}

netip::AddrPort Address::UDPAddr() const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(addr.data());
  if (addr.size() == 4) return {netip::Addr::FromSlice({p, 4}), port};
  if (addr.size() == 16) return {netip::Addr::FromSlice({p, 16}), port};
  return {};
}

void Authenticate::WriteTo(pool::Buffer& w) const {
  head.WriteTo(w);
  w.Write(uuid);
  w.Write(token);
}

void Connect::WriteTo(pool::Buffer& w) const {
  head.WriteTo(w);
  addr.WriteTo(w);
}

void Packet::WriteTo(pool::Buffer& w) const {
  // Makes room for the whole command at once. BytesLen counts 10 bytes before the address: 2 for
  // the head, 2 + 2 for the ids, 1 + 1 for the fragment numbers and 2 for SIZE.
  w.Grow(BytesLen());
  head.WriteTo(w);
  PutU16(w, assocId);
  PutU16(w, pktId);
  w.WriteByte(std::byte(fragTotal));
  w.WriteByte(std::byte(fragId));
  PutU16(w, size);
  addr.WriteTo(w);
  w.Write(data);
}

void Dissociate::WriteTo(pool::Buffer& w) const {
  head.WriteTo(w);
  PutU16(w, assocId);
}

// The head is not set here: its default member initializer gives the version and the type.
// NewConnect, NewPacket and NewDissociate rely on the same.
Authenticate NewAuthenticate(std::span<const std::byte, 16> uuid,
                             std::span<const std::byte, 32> token) {
  Authenticate a;
  std::memcpy(a.uuid.data(), uuid.data(), 16);
  std::memcpy(a.token.data(), token.data(), 32);
  return a;
}

Connect NewConnect(Address addr) {
  Connect c;
  c.addr = std::move(addr);
  return c;
}

// Checks nothing: the caller must keep fragId below fragTotal and size equal to data.size(), or
// the other side will read the bytes wrongly.
Packet NewPacket(std::uint16_t assocId, std::uint16_t pktId, std::uint8_t fragTotal,
                 std::uint8_t fragId, std::uint16_t size, Address addr,
                 std::vector<std::byte> data) {
  Packet p;
  p.assocId = assocId;
  p.pktId = pktId;
  p.fragTotal = fragTotal;
  p.fragId = fragId;
  p.size = size;
  p.addr = std::move(addr);
  p.data = std::move(data);
  return p;
}

Dissociate NewDissociate(std::uint16_t assocId) {
  Dissociate d;
  d.assocId = assocId;
  return d;
}

// The version is passed on unchecked. As the two bytes are read one at a time, a lone byte gives
// ErrEOF, not ErrUnexpectedEOF.
Result<CommandHead> ReadCommandHead(Reader& r) {
  CommandHead h;
  auto v = r.ReadByte();
  if (!v) return Unexpected(v.error());
  auto t = r.ReadByte();
  if (!t) return Unexpected(t.error());
  h.ver = *v;
  h.type = *t;
  return h;
}

// Takes only the bytes of the address, leaving what follows in the reader. For example 00 03 61 2e
// 62 01 bb gives the name "a.b" and port 0x01bb = 443, with four bytes in addr.
Result<Address> ReadAddressOf(Reader& r, bool noneCarriesPort) {
  Address a;
  auto t = r.ReadByte();
  if (!t) return Unexpected(t.error());
  a.type = *t;
  switch (a.type) {
    case kAddrDomain: {
      auto l = r.ReadByte();
      if (!l) return Unexpected(l.error());
      a.addr.resize(1 + *l);
      // The length byte stays at the front of addr, where WriteTo, String and SocksAddr expect it.
      a.addr[0] = std::byte(*l);
      if (auto e = r.ReadFull(std::span(a.addr).subspan(1)); !e) return Unexpected(e.error());
      break;
    }
    case kAddrIPv4:
    case kAddrIPv6:
      a.addr.resize(a.type == kAddrIPv4 ? 4 : 16);
      if (auto e = r.ReadFull(a.addr); !e) return Unexpected(e.error());
      break;
    default:
      // Other unlisted types fall through to the port with addr left empty: 07 01 00 is type 7
      // with port 256.
      if (a.type == kAddrNone && !noneCarriesPort) return a;
      break;
  }
  auto p = r.ReadUint16();
  if (!p) return Unexpected(p.error());
  a.port = *p;
  return a;
}

Result<Address> ReadAddress(Reader& r) { return ReadAddressOf(r, false); }

Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, Reader& r) {
  if (head.type != kAuthenticate) return Unexpected(CommandTypeError(head.type));
  Authenticate a;
  a.head = head;
  if (auto e = r.ReadFull(a.uuid); !e) return Unexpected(e.error());
  if (auto e = r.ReadFull(a.token); !e) return Unexpected(e.error());
  return a;
}

Result<Connect> ReadConnectWithHead(CommandHead head, Reader& r) {
  return ReadConnectAfter<Connect>(head, r, [](Reader& r) { return ReadAddress(r); });
}

// Bytes after the data stay in the reader, and the fragment numbers are taken as they come;
// whether fragId is below fragTotal is left to reassembly.
Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r) {
  if (head.type != kPacket) return Unexpected(CommandTypeError(head.type));
  Packet p;
  p.head = head;
  // Two ids of 2 bytes, FRAG_TOTAL and FRAG_ID of 1 byte each, then a 2-byte SIZE, read in one go
  // so that a cut anywhere in them fails the same way.
  std::byte fixed[8];
  if (auto e = r.ReadFull(fixed); !e) return Unexpected(e.error());
  p.assocId = std::uint16_t((std::uint16_t(fixed[0]) << 8) | std::uint16_t(fixed[1]));
  p.pktId = std::uint16_t((std::uint16_t(fixed[2]) << 8) | std::uint16_t(fixed[3]));
  p.fragTotal = std::uint8_t(fixed[4]);
  p.fragId = std::uint8_t(fixed[5]);
  p.size = std::uint16_t((std::uint16_t(fixed[6]) << 8) | std::uint16_t(fixed[7]));
  auto a = ReadAddress(r);
  if (!a) return Unexpected(a.error());
  p.addr = std::move(*a);
  // SIZE has 16 bits, so a false value can ask for at most 65535 bytes before the read fails.
  p.data.resize(p.size);
  if (auto e = r.ReadFull(p.data); !e) return Unexpected(e.error());
  return p;
}

Result<Dissociate> ReadDissociateWithHead(CommandHead head, Reader& r) {
  if (head.type != kDissociate) return Unexpected(CommandTypeError(head.type));
  Dissociate d;
  d.head = head;
  auto id = r.ReadUint16();
  if (!id) return Unexpected(id.error());
  d.assocId = *id;
  return d;
}

Result<Connect> ReadConnect(Reader& r) { return ReadCommand(r, ReadConnectWithHead); }

Result<Packet> ReadPacket(Reader& r) { return ReadCommand(r, ReadPacketWithHead); }

Task<Result<Connect>> ReadConnectStream(constant::Stream& s) { return ReadConnectStreamOf(s, false); }

Task<Result<Connect>> ReadConnectStreamOf(constant::Stream& s, bool noneCarriesPort) {
  // Head, type byte and, for a domain, its length byte come first; then the rest is known.
  std::byte first[3];
  if (auto e = co_await socks5::ReadFull(s, first); !e) co_return Unexpected(e.error());
  Connect c;
  c.head = {std::uint8_t(first[0]), std::uint8_t(first[1])};
  if (c.head.type != kConnect) co_return Unexpected(CommandTypeError(c.head.type));
  c.addr.type = std::uint8_t(first[2]);
  std::size_t n = 0;
  switch (c.addr.type) {
    case kAddrDomain: {
      auto l = co_await socks5::ReadByte(s);
      if (!l) co_return Unexpected(l.error());
      c.addr.addr.push_back(*l);
      // n counts the address bytes still to come, without the port. The length byte is already in
      // addr.
      n = std::size_t(*l);
      break;
    }
    case kAddrIPv4: n = 4; break;
    case kAddrIPv6: n = 16; break;
    default:
      if (c.addr.type == kAddrNone && !noneCarriesPort) co_return c;
      break;
  }
  // Reads address and port together. For "a.b" n is 3 and rest is 61 2e 62 01 bb: the first three
  // bytes join addr, and rest[3] and rest[4] form port 443.
  std::vector<std::byte> rest(n + 2);
  if (auto e = co_await socks5::ReadFull(s, rest); !e) co_return Unexpected(e.error());
  c.addr.addr.insert(c.addr.addr.end(), rest.begin(), rest.end() - 2);
  c.addr.port = std::uint16_t((std::uint16_t(rest[n]) << 8) | std::uint16_t(rest[n + 1]));
  co_return c;
}

// Measures an empty Packet with an IPv6 address: 10 + 1 + 16 + 2 = 29. The value is worked out on
// the first call and kept.
std::size_t PacketOverhead() {
  static const std::size_t n = [] {
    Address a;
    a.type = kAddrIPv6;
    a.addr.assign(16, std::byte{0});
    return NewPacket(0, 0, 0, 0, 0, std::move(a), {}).BytesLen();
  }();
  return n;
}

Result<Address> NewAddress(const constant::Metadata& m) {
  Address a;
  a.port = m.DstPort;
  // The host name wins over DstIP when both are set.
  if (!m.Host.empty()) {
    // The length has to fit in one byte; 256 would be written as 0.
    if (m.Host.size() > 255)
      return Unexpected(fmt::format("tuic: host of {} bytes is over 255", m.Host.size()));
    a.type = kAddrDomain;
    a.addr.push_back(std::byte(m.Host.size()));
    const auto* p = reinterpret_cast<const std::byte*>(m.Host.data());
    a.addr.insert(a.addr.end(), p, p + m.Host.size());
  } else if (m.DstIP.Is4()) {
    a.type = kAddrIPv4;
    const auto b = m.DstIP.As4();
    for (auto x : b) a.addr.push_back(std::byte(x));
  } else if (m.DstIP.Is6()) {
    // An IPv4-mapped address stays IPv6 with 16 bytes here, unlike in NewAddressAddrPort.
    a.type = kAddrIPv6;
    for (auto x : m.DstIP.As16()) a.addr.push_back(std::byte(x));
  } else {
    // With neither host nor IP the result is a domain of length zero, a valid form that the reader
    // accepts.
    a.type = kAddrDomain;
    a.addr.push_back(std::byte{0});
  }
  return a;
}

Address NewAddressAddrPort(const netip::AddrPort& ap) {
  Address a;
  a.port = ap.port();
  const netip::Addr ip = ap.addr().Unmap();
  if (ip.Is4()) {
    a.type = kAddrIPv4;
    for (auto x : ip.As4()) a.addr.push_back(std::byte(x));
  } else {
    a.type = kAddrIPv6;
    for (auto x : ip.As16()) a.addr.push_back(std::byte(x));
  }
  return a;
}

// Tries the cheapest form first: the address's own AddrPort, then its text as IP and port, and
// last its text as host and port. "example.com:80" gets to the last step; "example.com" without a
// port fails there.
Result<Address> NewAddressNetAddr(const constant::Addr& a) {
  if (!a) return Unexpected("tuic: no address");
  if (auto ap = a->AddrPort(); ap && ap->IsValid()) return NewAddressAddrPort(*ap);
  const std::string text = a->String();
  if (auto ap = netip::AddrPort::Parse(text); ap && ap->IsValid()) return NewAddressAddrPort(*ap);
  constant::Metadata m;
  if (auto e = m.SetRemoteAddress(text); !e) return Unexpected(e.error());
  return NewAddress(m);
}

// Both ends of one TLS connection export the same bytes for the same label and context, so the
// receiver can compute the token itself and compare it with the one sent.
Result<std::array<std::byte, 32>> GenToken(const Exporter& exporter,
                                           std::span<const std::byte, 16> uuid,
                                           std::string_view password) {
  const auto* ctx = reinterpret_cast<const std::byte*>(password.data());
  auto out = exporter(uuid, {ctx, password.size()}, 32);
  if (!out) return Unexpected(out.error());
  // The copy below reads exactly 32 bytes, so a result of another length is refused first.
  if (out->size() != 32) return Unexpected("tuic: exporter gave a short token");
  std::array<std::byte, 32> t;
  std::memcpy(t.data(), out->data(), 32);
  return t;
}

bool TokenEqual(std::span<const std::byte, 32> a, std::span<const std::byte, 32> b) {
  return CRYPTO_memcmp(a.data(), b.data(), 32) == 0;
}

}  // namespace veyra::transport::tuic::v5
