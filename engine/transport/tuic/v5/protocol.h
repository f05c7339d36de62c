// TUIC version 5 commands: the two-byte head, Authenticate, Connect, Packet, Dissociate and
// Heartbeat, the address form, and the token drawn from the TLS exporter. Integers are
// big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/common/pool/buffer.h"
#include "engine/constant/addr.h"
#include "engine/constant/conn.h"
#include "engine/constant/metadata.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::tuic::v5 {

using constant::Task;

inline constexpr std::uint8_t kVersion = 5;

enum CommandType : std::uint8_t {
  kAuthenticate = 0,
  kConnect = 1,
  kPacket = 2,
  kDissociate = 3,
  kHeartbeat = 4,
};
// "Authenticate", ..., or "UnknowCommand: 0x7" for an unlisted value.
std::string CommandTypeString(std::uint8_t t);

inline constexpr std::uint8_t kAddrDomain = 0x00;
inline constexpr std::uint8_t kAddrIPv4 = 0x01;
inline constexpr std::uint8_t kAddrIPv6 = 0x02;
inline constexpr std::uint8_t kAddrNone = 0xff;

// Reads from bytes held in memory (a datagram, a whole unidirectional stream).
class Reader {
 public:
  explicit Reader(std::span<const std::byte> b) : b_(b) {}
  // Exactly out.size() bytes: ErrEOF() when nothing is left, ErrUnexpectedEOF() when some is.
  Result<void> ReadFull(std::span<std::byte> out);
  Result<std::uint8_t> ReadByte();
  Result<std::uint16_t> ReadUint16();
  std::size_t Remaining() const { return b_.size() - off_; }

 private:
  std::span<const std::byte> b_;
  std::size_t off_ = 0;
};

struct CommandHead {
  std::uint8_t ver = kVersion;
  std::uint8_t type = 0;

  static constexpr std::size_t BytesLen() { return 2; }
  void WriteTo(pool::Buffer& w) const;
};

struct Address {
  std::uint8_t type = kAddrNone;
  std::vector<std::byte> addr;  // a domain starts with its length byte
  std::uint16_t port = 0;

  std::size_t BytesLen() const { return type == kAddrNone ? 1 : 1 + addr.size() + 2; }
  void WriteTo(pool::Buffer& w) const;
  std::string String() const;
  socks5::Addr SocksAddr() const;
  // Only the IPv4 and IPv6 types give a valid address.
  netip::AddrPort UDPAddr() const;
  friend bool operator==(const Address&, const Address&) = default;
};

struct Authenticate {
  CommandHead head{kVersion, kAuthenticate};
  std::array<std::byte, 16> uuid{};
  std::array<std::byte, 32> token{};

  static constexpr std::size_t BytesLen() { return 50; }
  void WriteTo(pool::Buffer& w) const;
};

struct Connect {
  CommandHead head{kVersion, kConnect};
  Address addr;

  std::size_t BytesLen() const { return 2 + addr.BytesLen(); }
  void WriteTo(pool::Buffer& w) const;
};

struct Packet {
  CommandHead head{kVersion, kPacket};
  std::uint16_t assocId = 0;
  std::uint16_t pktId = 0;
  std::uint8_t fragTotal = 0;
  std::uint8_t fragId = 0;
  std::uint16_t size = 0;
  Address addr;
  std::vector<std::byte> data;

  std::size_t BytesLen() const { return 10 + addr.BytesLen() + data.size(); }
  // SIZE is written as held; callers set it to data.size().
  void WriteTo(pool::Buffer& w) const;
};

struct Dissociate {
  CommandHead head{kVersion, kDissociate};
  std::uint16_t assocId = 0;

  static constexpr std::size_t BytesLen() { return 4; }
  void WriteTo(pool::Buffer& w) const;
};

Authenticate NewAuthenticate(std::span<const std::byte, 16> uuid,
                             std::span<const std::byte, 32> token);
Connect NewConnect(Address addr);
Packet NewPacket(std::uint16_t assocId, std::uint16_t pktId, std::uint8_t fragTotal,
                 std::uint8_t fragId, std::uint16_t size, Address addr,
                 std::vector<std::byte> data);
Dissociate NewDissociate(std::uint16_t assocId);
inline CommandHead NewHeartbeat() { return {kVersion, kHeartbeat}; }

// "error command type: %s" for a head whose type is not `want`.
Error CommandTypeError(std::uint8_t got);

Result<CommandHead> ReadCommandHead(Reader& r);
Result<Address> ReadAddress(Reader& r);
Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, Reader& r);
Result<Connect> ReadConnectWithHead(CommandHead head, Reader& r);
Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r);
Result<Dissociate> ReadDissociateWithHead(CommandHead head, Reader& r);
Result<Connect> ReadConnect(Reader& r);
Result<Packet> ReadPacket(Reader& r);

// A Connect at the front of a stream: head and address, nothing after them is read.
Task<Result<Connect>> ReadConnectStream(constant::Stream& s);

// What both versions read the same way. `noneCarriesPort`: version 4, where an unlisted
// address type (0xff included) has no address bytes but still a port; in version 5 the "none"
// type has neither.
Result<Address> ReadAddressOf(Reader& r, bool noneCarriesPort);
Task<Result<Connect>> ReadConnectStreamOf(constant::Stream& s, bool noneCarriesPort);
// The head, then the command it starts, read by `withHead`.
template <class R, class F>
auto ReadCommand(R& r, F withHead) -> decltype(withHead(CommandHead{}, r)) {
  auto h = ReadCommandHead(r);
  if (!h) return Unexpected(h.error());
  return withHead(*h, r);
}
// A Connect after its head, its address read by `readAddress`.
template <class C, class R, class F>
Result<C> ReadConnectAfter(CommandHead head, R& r, F readAddress) {
  if (head.type != kConnect) return Unexpected(CommandTypeError(head.type));
  C c;
  c.head = head;
  auto a = readAddress(r);
  if (!a) return Unexpected(a.error());
  c.addr = std::move(*a);
  return c;
}

// The IPv6 header room of a Packet: 29.
std::size_t PacketOverhead();
inline constexpr std::size_t kMaxFragmentSize = 1170;

// The destination of a connection record. A host of more than 255 bytes cannot be carried and
// fails.
Result<Address> NewAddress(const constant::Metadata& m);
// An IPv4-mapped address becomes IPv4.
Address NewAddressAddrPort(const netip::AddrPort& ap);
Result<Address> NewAddressNetAddr(const constant::Addr& a);

// The TLS keying-material exporter of a connection: (label, context, length) to bytes.
using Exporter = std::function<Result<std::vector<std::byte>>(
    std::span<const std::byte> label, std::span<const std::byte> context, std::size_t length)>;
// 32 bytes exported with the raw UUID as label and the password as context.
Result<std::array<std::byte, 32>> GenToken(const Exporter& exporter,
                                           std::span<const std::byte, 16> uuid,
                                           std::string_view password);
// Compares in constant time.
bool TokenEqual(std::span<const std::byte, 32> a, std::span<const std::byte, 32> b);

}  // namespace veyra::transport::tuic::v5
