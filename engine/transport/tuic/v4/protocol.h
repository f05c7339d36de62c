// TUIC version 4 commands: the head and address code of version 5 with this version's
// differences — version byte 4, a 32-byte token hashed from configured text, 4-byte association
// ids without fragment fields, the Response command, and no "none" address type (every address
// carries a port). Integers are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transport/tuic/v5/protocol.h"

namespace veyra::transport::tuic::v4 {

using constant::Task;
using v5::CommandHead;

// Version 5's reader, as its own type so calls pick this version's readers.
class Reader : public v5::Reader {
 public:
  using v5::Reader::Reader;
};

inline constexpr std::uint8_t kVersion = 4;

enum CommandType : std::uint8_t {
  kAuthenticate = 0,
  kConnect = 1,
  kPacket = 2,
  kDissociate = 3,
  kHeartbeat = 4,
  kResponse = 0xff,
};
// Version 5's names plus "Response".
std::string CommandTypeString(std::uint8_t t);
// "error command type: %s"
Error CommandTypeError(std::uint8_t got);

using v5::kAddrDomain;
using v5::kAddrIPv4;
using v5::kAddrIPv6;

// Version 5's address, except that an unlisted type has no address bytes but still a port.
struct Address : v5::Address {
  std::size_t BytesLen() const { return 1 + addr.size() + 2; }
  void WriteTo(pool::Buffer& w) const;
};

struct Authenticate {
  CommandHead head{kVersion, kAuthenticate};
  std::array<std::byte, 32> token{};

  static constexpr std::size_t BytesLen() { return 34; }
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
  std::uint32_t assocId = 0;
  std::uint16_t len = 0;
  Address addr;
  std::vector<std::byte> data;

  std::size_t BytesLen() const { return 8 + addr.BytesLen() + data.size(); }
  // LEN is written as held; callers set it to data.size().
  void WriteTo(pool::Buffer& w) const;
};

struct Dissociate {
  CommandHead head{kVersion, kDissociate};
  std::uint32_t assocId = 0;

  static constexpr std::size_t BytesLen() { return 6; }
  void WriteTo(pool::Buffer& w) const;
};

inline constexpr std::uint8_t kRepSucceeded = 0x00;
inline constexpr std::uint8_t kRepFailed = 0xff;

struct Response {
  CommandHead head{kVersion, kResponse};
  std::uint8_t rep = kRepSucceeded;

  static constexpr std::size_t BytesLen() { return 3; }
  bool IsSucceeded() const { return rep != kRepFailed; }
  void WriteTo(pool::Buffer& w) const;
};

Authenticate NewAuthenticate(std::span<const std::byte, 32> token);
Connect NewConnect(Address addr);
Packet NewPacket(std::uint32_t assocId, std::uint16_t len, Address addr, std::vector<std::byte> data);
Dissociate NewDissociate(std::uint32_t assocId);
Response NewResponse(bool succeeded);
inline CommandHead NewHeartbeat() { return {kVersion, kHeartbeat}; }

using v5::ReadCommandHead;
Result<Address> ReadAddress(Reader& r);
Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, Reader& r);
Result<Connect> ReadConnectWithHead(CommandHead head, Reader& r);
Result<Packet> ReadPacketWithHead(CommandHead head, Reader& r);
Result<Dissociate> ReadDissociateWithHead(CommandHead head, Reader& r);
Result<Response> ReadResponseWithHead(CommandHead head, Reader& r);
Result<Connect> ReadConnect(Reader& r);
Result<Packet> ReadPacket(Reader& r);
Result<Response> ReadResponse(Reader& r);

// A Connect at the front of a stream: head and address, nothing after them is read.
Task<Result<Connect>> ReadConnectStream(constant::Stream& s);
// The Response at the front of a stream: exactly three bytes.
Task<Result<Response>> ReadResponseStream(constant::Stream& s);

// The IPv6 header room of a Packet: 27.
std::size_t PacketOverhead();

// The destination of a connection record; a host of more than 255 bytes fails.
Result<Address> NewAddress(const constant::Metadata& m);
// An IPv4-mapped address becomes IPv4; an invalid one gives the IPv6 type without bytes.
Address NewAddressAddrPort(const netip::AddrPort& ap);
Result<Address> NewAddressNetAddr(const constant::Addr& a);

// The token of a configured text: its 256-bit BLAKE3 hash.
std::array<std::byte, 32> GenTKN(std::string_view text);

}  // namespace veyra::transport::tuic::v4
