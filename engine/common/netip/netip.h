// IP address values (IPv4, IPv6 with zone), address-port pairs and prefixes.
// Small trivially copyable values; zones are interned so an Addr stays 32 bytes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/errors/error.h"

namespace veyra::netip {

class Addr {
 public:
  constexpr Addr() = default;
  static Addr From4(std::array<std::uint8_t, 4> b);
  static Addr From16(std::array<std::uint8_t, 16> b);
  // 4 bytes give IPv4, 16 bytes IPv6 (a mapped address stays IPv6); other lengths invalid.
  static Addr FromSlice(std::span<const std::uint8_t> b);
  static Addr FromUint128(std::uint64_t hi, std::uint64_t lo, bool v4);
  static std::optional<Addr> Parse(std::string_view s);
  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified() { return From16({}); }

  bool IsValid() const { return kind_ != 0; }
  bool Is4() const { return kind_ == 4; }
  bool Is6() const { return kind_ == 6; }
  bool Is4In6() const;
  Addr Unmap() const;
  int BitLen() const { return kind_ == 4 ? 32 : kind_ == 6 ? 128 : 0; }
  std::string_view Zone() const { return zone_ ? std::string_view(*zone_) : std::string_view(); }
  Addr WithZone(std::string_view zone) const;

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;
  bool IsGlobalUnicast() const;

  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  const std::array<std::uint8_t, 16>& As16() const { return b_; }
  std::array<std::uint8_t, 4> As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> Bytes() const {
    return kind_ == 4 ? std::span<const std::uint8_t>(b_.data() + 12, 4)
                      : std::span<const std::uint8_t>(b_.data(), kind_ == 6 ? 16 : 0);
  }
  std::uint64_t Hi() const;
  std::uint64_t Lo() const;
  Addr Next() const;  // invalid past the last address
  Addr Prev() const;  // invalid before the first address

  // "invalid IP" for the zero value, dotted quad, RFC 5952 (with %zone).
  std::string String() const;
  std::string StringExpanded() const;

  std::strong_ordering operator<=>(const Addr& o) const;
  bool operator==(const Addr& o) const {
    return kind_ == o.kind_ && b_ == o.b_ && Zone() == o.Zone();
  }

 private:
  std::array<std::uint8_t, 16> b_{};
  std::uint8_t kind_ = 0;  // 0 invalid, 4, 6
  const std::string* zone_ = nullptr;
};

class AddrPort {
 public:
  constexpr AddrPort() = default;
  AddrPort(Addr a, std::uint16_t p) : addr_(a), port_(p) {}
  static std::optional<AddrPort> Parse(std::string_view s);
  const Addr& addr() const { return addr_; }
  std::uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  // "1.2.3.4:80", "[::1]:80", "invalid AddrPort" for the zero value.
  std::string String() const;
  auto operator<=>(const AddrPort&) const = default;
  bool operator==(const AddrPort&) const = default;

 private:
  Addr addr_;
  std::uint16_t port_ = 0;
};

class Prefix {
 public:
  constexpr Prefix() = default;
  Prefix(Addr a, int bits);  // invalid when bits is out of range for the family
  static std::optional<Prefix> Parse(std::string_view s);
  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  Prefix Masked() const;
  bool Contains(const Addr& ip) const;
  bool Overlaps(const Prefix& o) const;
  std::string String() const;
  bool operator==(const Prefix& o) const { return addr_ == o.addr_ && bits_ == o.bits_; }

 private:
  Addr addr_;
  int bits_ = -1;
};

// Go's net.SplitHostPort with its error texts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// host:port, with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace veyra::netip

template <>
struct std::hash<veyra::netip::Addr> {
  std::size_t operator()(const veyra::netip::Addr& a) const noexcept {
    return std::hash<std::uint64_t>()(a.Hi() * 0x9E3779B97F4A7C15ULL ^ a.Lo()) ^ a.BitLen();
  }
};
template <>
struct std::hash<veyra::netip::AddrPort> {
  std::size_t operator()(const veyra::netip::AddrPort& a) const noexcept {
    return std::hash<veyra::netip::Addr>()(a.addr()) * 31 + a.port();
  }
};
