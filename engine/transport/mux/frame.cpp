/*
 * Encodes and decodes multiplexing frames. One half works on whole frames: fixed-size heads for
 * data and end, a New frame from an IP string, and readers that take a head and a data length
 * straight off a stream. The other half works on metadata in memory and converts between SOCKS
 * address order (type, address, port) and the port-first order of the wire. ParseMetadata and
 * AppendMetadata mirror each other, except that the parser expects the two length bytes to have
 * been removed.
 */
#include "engine/transport/mux/frame.h"

#include <algorithm>
#include <array>
#include <vector>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::mux {

namespace {

// High byte first: 0x01 0xbb gives 443.
std::uint16_t U16(std::span<const std::byte, 2> b) {
  return std::uint16_t((std::to_integer<unsigned>(b[0]) << 8) | std::to_integer<unsigned>(b[1]));
}

}  // namespace

// The metadata length is always 4, as a Keep head made here has no address. For id 7 and 300 bytes
// of data the head is 00 04 00 07 02 01 01 2c. A larger n than 65,535 would lose its high bits.
void PutDataFrameHead(std::span<std::byte, kDataFrameHead> out, std::uint16_t id, std::size_t n) {
  out[0] = std::byte{0x00};
  out[1] = std::byte{0x04};
  out[2] = std::byte(id >> 8);
  out[3] = std::byte(id & 0xff);
  out[4] = std::byte(SessionStatus::Keep);
  out[5] = std::byte{kOptionData};
  out[6] = std::byte((n >> 8) & 0xff);
  out[7] = std::byte(n & 0xff);
}

// For id 7 this gives 00 04 00 07 03 00; the zero option says that no data length follows.
std::array<std::byte, 6> EndFrame(std::uint16_t id) {
  return {std::byte{0x00},
          std::byte{0x04},
          std::byte(id >> 8),
          std::byte(id & 0xff),
          std::byte(SessionStatus::End),
          std::byte{0x00}};
}

std::vector<std::byte> NewFrame(std::uint16_t id, std::string_view ip, std::uint16_t port,
                                std::uint8_t network) {
  auto addr = netip::Addr::Parse(ip);
  if (!addr) return {};
  // Two bytes are reserved for the metadata length, which is filled in once the address size is
  // known: 12 for IPv4, 24 for IPv6.
  std::vector<std::byte> out(2);
  out.push_back(std::byte(id >> 8));
  out.push_back(std::byte(id & 0xff));
  out.push_back(std::byte(SessionStatus::New));
  out.push_back(std::byte{0x00});
  out.push_back(std::byte{network});
  out.push_back(std::byte(port >> 8));
  out.push_back(std::byte(port & 0xff));
  if (addr->Is4()) {
    out.push_back(std::byte{0x01});
    auto b = addr->As4();
    for (auto x : b) out.push_back(std::byte(x));
  } else {
    out.push_back(std::byte{0x03});
    auto b = addr->As16();
    for (auto x : b) out.push_back(std::byte(x));
  }
  const std::size_t meta = out.size() - 2;
  out[0] = std::byte(meta >> 8);
  out[1] = std::byte(meta & 0xff);
  return out;
}

constant::Task<Result<FrameHead>> ReadFrameHead(constant::Stream& s) {
  std::array<std::byte, kMaxMetadata> meta;
  std::array<std::byte, 2> len;
  if (auto r = co_await socks5::ReadFull(s, len); !r) co_return Unexpected(r.error());
  const std::size_t n = U16(len);
  // Checked before the read: the upper bound keeps it inside meta, the lower one guarantees the
  // four bytes decoded below.
  if (n < kMinMetadata || n > kMaxMetadata) co_return Unexpected(Error::New("invalid metalen"));
  // Reads the full metadata, not just four bytes, so the stream stands at the data length or the
  // next frame afterwards.
  if (auto r = co_await socks5::ReadFull(s, std::span(meta).first(n)); !r)
    co_return Unexpected(r.error());
  FrameHead h;
  h.SessionID = U16(std::span<const std::byte, 2>(meta.data(), 2));
  h.Status = SessionStatus(std::to_integer<std::uint8_t>(meta[2]));
  h.Option = std::to_integer<std::uint8_t>(meta[3]);
  co_return h;
}

// Call it only after a head whose HasData is true; otherwise it would eat the next frame's first
// two bytes.
constant::Task<Result<std::uint16_t>> ReadDataLength(constant::Stream& s) {
  std::array<std::byte, 2> len;
  if (auto r = co_await socks5::ReadFull(s, len); !r) co_return Unexpected(r.error());
  co_return U16(len);
}

}  // namespace veyra::transport::mux

namespace veyra::transport::mux {

bool AppendPortAddress(std::vector<std::byte>& out, socks5::AddrView a) {
  auto b = a.Bytes();
  // The least is a type byte and two port bytes. On false, out is left untouched.
  if (b.size() < 3) return false;
  const std::size_t n = b.size();
  out.push_back(b[n - 2]);
  out.push_back(b[n - 1]);
  switch (std::to_integer<std::uint8_t>(b[0])) {
    case socks5::kAtypIPv4:
      out.push_back(std::byte{1});
      break;
    case socks5::kAtypDomainName:
      out.push_back(std::byte{2});
      break;
    default:
      out.push_back(std::byte{3});
      break;
  }
  // Copies what lies between type and port. For a domain that includes its length byte, so
  // "example.com" goes out as 0b and 11 characters.
  out.insert(out.end(), b.begin() + 1, b.end() - 2);
  return true;
}

Result<socks5::Addr> ParsePortAddress(std::span<const std::byte> in, std::size_t& used) {
  static const Error kInvalid = Error::New("invalid address");
  if (in.size() < 3) return Unexpected(kInvalid);
  std::array<std::byte, socks5::kMaxAddrLen> b{};
  std::size_t n = 0;
  const std::byte port0 = in[0], port1 = in[1];
  std::size_t body = 0;
  switch (std::to_integer<std::uint8_t>(in[2])) {
    case 1:
      b[n++] = std::byte{socks5::kAtypIPv4};
      body = 4;
      break;
    case 3:
      b[n++] = std::byte{socks5::kAtypIPv6};
      body = 16;
      break;
    case 2: {
      if (in.size() < 4) return Unexpected(kInvalid);
      b[n++] = std::byte{socks5::kAtypDomainName};
      // Counts the length byte with the name: "example.com" gives 12, and an empty name gives 1,
      // which is refused.
      body = 1 + std::to_integer<std::size_t>(in[3]);
      if (body == 1) return Unexpected(kInvalid);
      break;
    }
    default:
      return Unexpected(kInvalid);
  }
  // Makes sure the body is present before it is copied. used is set on success alone: 7 for IPv4,
  // 19 for IPv6, 15 for "example.com".
  if (in.size() < 3 + body) return Unexpected(kInvalid);
  std::copy_n(in.begin() + 3, body, b.begin() + n);
  n += body;
  b[n++] = port0;
  b[n++] = port1;
  used = 3 + body;
  return socks5::Addr(socks5::AddrView(std::span<const std::byte>(b.data(), n)));
}

Result<Metadata> ParseMetadata(std::span<const std::byte> meta) {
  if (meta.size() < kMinMetadata) return Unexpected(Error::New("invalid metalen"));
  Metadata m;
  m.SessionID = U16(std::span<const std::byte, 2>(meta.data(), 2));
  m.Status = SessionStatus(std::to_integer<std::uint8_t>(meta[2]));
  m.Option = std::to_integer<std::uint8_t>(meta[3]);
  auto rest = meta.subspan(kMinMetadata);
  if (rest.empty()) return m;
  // An address block is accepted in New and Keep frames only.
  if (m.Status != SessionStatus::New && m.Status != SessionStatus::Keep)
    return Unexpected(Error::New("invalid metadata"));
  m.Network = std::to_integer<std::uint8_t>(rest[0]);
  if (m.Network != kNetworkTCP && m.Network != kNetworkUDP)
    return Unexpected(Errorf("unknown network type: %d", int(m.Network)));
  std::size_t used = 0;
  auto a = ParsePortAddress(rest.subspan(1), used);
  if (!a) return Unexpected(a.error());
  m.Target = *a;
  rest = rest.subspan(1 + used);
  // Exactly 8 bytes count as an ID. A New frame of 20 bytes splits into 4 head, 1 network, 7 IPv4
  // address and 8 ID bytes.
  if (m.Status == SessionStatus::New && rest.size() == 8) {
    std::array<std::byte, 8> g;
    std::copy(rest.begin(), rest.end(), g.begin());
    m.GlobalID = g;
    rest = {};
  }
  if (!rest.empty()) return Unexpected(Error::New("invalid metadata"));
  return m;
}

void AppendMetadata(std::vector<std::byte>& out, const Metadata& m) {
  // An offset, not a pointer, since the appends below may move the vector's storage. out may
  // already hold earlier data.
  const std::size_t at = out.size();
  out.resize(at + 2);
  out.push_back(std::byte(m.SessionID >> 8));
  out.push_back(std::byte(m.SessionID & 0xff));
  out.push_back(std::byte(m.Status));
  out.push_back(std::byte{m.Option});
  if (m.Network != 0) {
    out.push_back(std::byte{m.Network});
    AppendPortAddress(out, m.Target);
    // Written whatever the status, but ParseMetadata takes an ID in New frames only, so set it
    // just for those.
    if (m.GlobalID) out.insert(out.end(), m.GlobalID->begin(), m.GlobalID->end());
  }
  const std::size_t n = out.size() - at - 2;
  out[at] = std::byte(n >> 8);
  out[at + 1] = std::byte(n & 0xff);
}

}  // namespace veyra::transport::mux
