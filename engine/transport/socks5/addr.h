// The SOCKS address (RFC 1928: type, address, port), the destination form every protocol codec
// of the engine puts on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/addr.h"
#include "engine/constant/conn.h"
#include "engine/transport/socks5/error.h"

namespace veyra::transport::socks5 {

using constant::Task;

inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomainName = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;
// A domain of 255 bytes: type, length, name, port.
inline constexpr std::size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// A read-only view of SOCKS address bytes; empty means "no address".
class AddrView {
 public:
  constexpr AddrView() = default;
  constexpr explicit AddrView(std::span<const std::byte> b) : b_(b) {}

  std::span<const std::byte> Bytes() const { return b_; }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  // host:port, the host bracketed when it holds a colon. Only defined for a well-formed address;
  // anything else gives "".
  std::string String() const;

  friend bool operator==(AddrView a, AddrView b);

 private:
  std::span<const std::byte> b_;
};

// An owned SOCKS address, held inline (no allocation).
class Addr {
 public:
  Addr() = default;
  // Copies `v` (at most kMaxAddrLen bytes; longer input gives the empty address).
  explicit Addr(AddrView v);

  AddrView View() const { return AddrView(Bytes()); }
  operator AddrView() const { return View(); }
  std::span<const std::byte> Bytes() const { return {b_.data(), n_}; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::string String() const { return View().String(); }

  friend bool operator==(const Addr& a, const Addr& b) { return a.View() == b.View(); }

 private:
  std::array<std::byte, kMaxAddrLen> b_{};
  std::uint16_t n_ = 0;
};

// Reads exactly buf.size() bytes: ErrEOF() when the stream ends before the first byte,
// ErrUnexpectedEOF() when it ends later.
Task<Result<void>> ReadFull(constant::Stream& r, std::span<std::byte> buf);
// One byte.
Task<Result<std::byte>> ReadByte(constant::Stream& r);

// Reads one address into the front of `buf` (at least kMaxAddrLen bytes, else ErrShortBuffer()
// before reading) and returns a view of it; an unknown type byte gives socks5 Error 8.
Task<Result<AddrView>> ReadAddr(constant::Stream& r, std::span<std::byte> buf);
// The same reading into an owned address.
Task<Result<Addr>> ReadAddr0(constant::Stream& r);

// host:port text to an address; empty on any failure (bad syntax, name over 255 bytes, port
// outside 16 bits). IPv4 and IPv4-mapped literals give type 1, other IPv6 literals type 4.
Addr ParseAddr(std::string_view hostport);
// An IP endpoint converts directly (IPv4 or mapped: type 1, else type 4); anything else goes
// through ParseAddr of its text.
Addr ParseAddrToSocksAddr(const constant::Addr& a);
// Type 1 for IPv4, type 4 for everything else (a mapped address is kept as 16 bytes).
Addr AddrFromStdAddrPort(const netip::AddrPort& ap);

}  // namespace veyra::transport::socks5
