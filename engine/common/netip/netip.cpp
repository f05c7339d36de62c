#include "engine/common/netip/netip.h"

#include <mutex>
#include <unordered_set>

#include "engine/common/errors/gofmt.h"

namespace veyra::netip {

namespace {

// Gives one shared copy per distinct zone, or null for none. Addresses keep the pointer, which
// stays good because set elements don't move on a rehash and nothing is erased; removing entries
// would leave addresses dangling. The mutex lets threads parse at the same time.
const std::string* InternZone(std::string_view z) {
  if (z.empty()) return nullptr;
  static std::mutex mu;
  static std::unordered_set<std::string> zones;
  std::lock_guard lock(mu);
  return &*zones.emplace(z).first;
}

std::optional<std::array<std::uint8_t, 4>> Parse4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked after every digit, so v stays at or below 2559 and can't overflow on a long run of
      // digits.
      if (v > 255) return std::nullopt;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return std::nullopt;  // no leading zeros
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills bytes from the left and notes in `ellipsis` the byte offset where "::" stood; the gap is
// opened at the end, when the number of missing bytes is known. The zone must have been cut off
// before.
std::optional<std::array<std::uint8_t, 16>> Parse6(std::string_view s) {
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return ip;
  }
  int n = 0;  // bytes filled
  while (n < 16) {
    std::size_t start = i;
    int off = 0;
    unsigned acc = 0;
    while (i < s.size()) {
      int h = HexVal(s[i]);
      if (h < 0) break;
      acc = (acc << 4) + h;
      ++i;
      // A fifth hex digit fails, even a leading zero, which also keeps acc within 20 bits.
      if (++off > 4) return std::nullopt;
    }
    if (off == 0) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // embedded IPv4 tail
      if (ellipsis < 0 && n != 12) return std::nullopt;
      if (n + 4 > 16) return std::nullopt;
      // The digits before the dot were read as hex, so the tail is parsed again from the group's
      // start. Parse4 takes the whole rest, so nothing may follow the IPv4 part.
      auto v4 = Parse4(s.substr(start));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[n + k] = (*v4)[k];
      n += 4;
      i = s.size();
      break;
    }
    ip[n] = static_cast<std::uint8_t>(acc >> 8);
    ip[n + 1] = static_cast<std::uint8_t>(acc);
    n += 2;
    if (i == s.size()) break;
    // A group must be followed by a colon and something more, so "1:" fails here while "1::"
    // passes.
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    int nn = 16 - n;
    // Opens the gap. For "2001:db8::1", n is 6 and ellipsis 4, so nn is 10: bytes 4 and 5 move to
    // 14 and 15, then bytes 4 to 13 are cleared. Going down from the end keeps bytes from being
    // overwritten before they are moved.
    for (int j = n - 1; j >= ellipsis; --j) ip[j + nn] = ip[j];
    for (int j = ellipsis + nn - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // All eight groups were written out, so "::" would stand for no zeros at all.
    return std::nullopt;
  }
  return ip;
}

}  // namespace

Addr Addr::From4(std::array<std::uint8_t, 4> b) {
  Addr a;
  a.b_[10] = a.b_[11] = 0xFF;
  for (int i = 0; i < 4; ++i) a.b_[12 + i] = b[i];
  a.kind_ = 4;
  return a;
}

Addr Addr::From16(std::array<std::uint8_t, 16> b) {
  Addr a;
  a.b_ = b;
  a.kind_ = 6;
  return a;
}

// The length alone picks the family. 16 bytes holding a mapped IPv4 address stay IPv6 until Unmap;
// a length other than 4 or 16 gives the invalid address.
Addr Addr::FromSlice(std::span<const std::uint8_t> b) {
  if (b.size() == 4) return From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<std::uint8_t, 16> x;
    for (int i = 0; i < 16; ++i) x[i] = b[i];
    return From16(x);
  }
  return Addr();
}

// Splits both halves into bytes, highest first, the reverse of Hi and Lo. For IPv4 just the low 32
// bits of lo count, and From4 writes the mapping bytes anew.
Addr Addr::FromUint128(std::uint64_t hi, std::uint64_t lo, bool v4) {
  std::array<std::uint8_t, 16> b;
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  if (v4) return From4({b[12], b[13], b[14], b[15]});
  return From16(b);
}

std::optional<Addr> Addr::Parse(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A colon decides the family. A zone on an IPv4 address therefore fails, as Parse4 stops at the
  // '%'.
  if (s.find(':') == std::string_view::npos) {
    auto v4 = Parse4(s);
    if (!v4) return std::nullopt;
    return From4(*v4);
  }
  std::string_view zone;
  // The first '%' starts the zone and later ones belong to it. A '%' with nothing after it is an
  // error, not an address without zone.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  auto v6 = Parse6(s);
  if (!v6) return std::nullopt;
  Addr a = From16(*v6);
  a.zone_ = InternZone(zone);
  return a;
}

bool Addr::Is4In6() const {
  if (kind_ != 6) return false;
  for (int i = 0; i < 10; ++i)
    if (b_[i]) return false;
  return b_[10] == 0xFF && b_[11] == 0xFF;
}

Addr Addr::Unmap() const {
  if (Is4In6()) return From4(As4());
  return *this;
}

// An empty zone removes the present one; an IPv4 or invalid address is returned as it is.
Addr Addr::WithZone(std::string_view zone) const {
  if (kind_ != 6) return *this;
  Addr a = *this;
  a.zone_ = InternZone(zone);
  return a;
}

bool Addr::IsLoopback() const {
  if (kind_ == 4) return b_[12] == 127;
  if (kind_ == 6) {
    for (int i = 0; i < 15; ++i)
      if (b_[i]) return false;
    return b_[15] == 1;
  }
  return false;
}

bool Addr::IsUnspecified() const {
  if (!IsValid()) return false;
  for (auto x : Bytes())
    if (x) return false;
  return true;
}

bool Addr::IsMulticast() const {
  if (kind_ == 4) return (b_[12] & 0xF0) == 0xE0;
  if (kind_ == 6) return b_[0] == 0xFF;
  return false;
}

// The mask 0xC0 keeps the top two bits of the second byte, so fe80 to febf match (fe80::/10).
bool Addr::IsLinkLocalUnicast() const {
  if (kind_ == 4) return b_[12] == 169 && b_[13] == 254;
  if (kind_ == 6) return b_[0] == 0xFE && (b_[1] & 0xC0) == 0x80;
  return false;
}

// Masking with 0xF0 accepts 172.16 to 172.31; for IPv6, 0xFE accepts both fc and fd as first byte.
bool Addr::IsPrivate() const {
  if (kind_ == 4)
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xF0) == 16) ||
           (b_[12] == 192 && b_[13] == 168);
  if (kind_ == 6) return (b_[0] & 0xFE) == 0xFC;
  return false;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid() || IsUnspecified() || IsLoopback() || IsMulticast() || IsLinkLocalUnicast())
    return false;
  if (kind_ == 4 && b_[12] == 255 && b_[13] == 255 && b_[14] == 255 && b_[15] == 255) return false;
  return true;
}

std::uint64_t Addr::Hi() const {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b_[i];
  return v;
}

std::uint64_t Addr::Lo() const {
  std::uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = (v << 8) | b_[i];
  return v;
}

// The last address of a family has no successor and gives the invalid address, so loops can end on
// IsValid. For IPv4 the low 32 bits are tested, because the mapping bytes above them are also part
// of lo.
Addr Addr::Next() const {
  if (!IsValid()) return Addr();
  std::uint64_t hi = Hi(), lo = Lo();
  if (kind_ == 4) {
    if ((lo & 0xFFFFFFFFULL) == 0xFFFFFFFFULL) return Addr();
  } else if (hi == ~0ULL && lo == ~0ULL) {
    return Addr();
  }
  if (++lo == 0) ++hi;
  Addr a = FromUint128(hi, lo, kind_ == 4);
  a.zone_ = zone_;
  return a;
}

Addr Addr::Prev() const {
  if (!IsValid()) return Addr();
  std::uint64_t hi = Hi(), lo = Lo();
  if (kind_ == 4) {
    if ((lo & 0xFFFFFFFFULL) == 0) return Addr();
  } else if (hi == 0 && lo == 0) {
    return Addr();
  }
  // Compares before decrementing: when lo was 0 it wraps to all ones and borrows from hi, so
  // ::1:0:0:0:0 becomes ::ffff:ffff:ffff:ffff.
  if (lo-- == 0) --hi;
  Addr a = FromUint128(hi, lo, kind_ == 4);
  a.zone_ = zone_;
  return a;
}

std::string Addr::String() const {
  if (kind_ == 0) return "invalid IP";
  if (kind_ == 4) {
    char buf[16];
    int n = std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
    return std::string(buf, n);
  }
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + From4(As4()).String();
  } else {
    // Longest run of two or more zero groups becomes "::" (the first one on a tie).
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (b_[2 * i] == 0 && b_[2 * i + 1] == 0) {
        int j = i;
        while (j < 8 && b_[2 * j] == 0 && b_[2 * j + 1] == 0) ++j;
        // Strictly longer keeps the first run on a tie, and a lone zero group is printed as 0. In
        // 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 both have length 2, which gives
        // 2001:db8::1:0:0:1.
        if (j - i > bestLen && j - i >= 2) {
          bestStart = i;
          bestLen = j - i;
        }
        i = j;
      } else {
        ++i;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        // One less than the run, since the loop's own step adds the last group.
        i += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      char buf[8];
      int n = std::snprintf(buf, sizeof(buf), "%x", (b_[2 * i] << 8) | b_[2 * i + 1]);
      out.append(buf, n);
    }
  }
  if (zone_) {
    out += '%';
    out += *zone_;
  }
  return out;
}

// Prints all eight groups with four digits each. A mapped address is written in hex here as well,
// unlike in String.
std::string Addr::StringExpanded() const {
  if (kind_ != 6) return String();
  std::string out;
  for (int i = 0; i < 8; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), i ? ":%02x%02x" : "%02x%02x", b_[2 * i], b_[2 * i + 1]);
    out += buf;
  }
  if (zone_) out += "%" + *zone_;
  return out;
}

// The shorter family sorts first, so IPv4 comes before IPv6 whatever its bytes. The bytes are
// stored highest first, so comparing them gives numeric order; zones compare by text, not by
// interned pointer.
std::strong_ordering Addr::operator<=>(const Addr& o) const {
  if (auto c = BitLen() <=> o.BitLen(); c != 0) return c;
  if (auto c = b_ <=> o.b_; c != 0) return c;
  return Zone().compare(o.Zone()) <=> 0;
}

std::optional<AddrPort> AddrPort::Parse(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return std::nullopt;
  auto a = Addr::Parse(hp->first);
  if (!a) return std::nullopt;
  if (a->Is4() && s.front() == '[') return std::nullopt;
  const std::string& p = hp->second;
  // At most five digits keeps v at or below 99999, so the range check can wait until after the
  // loop. Leading zeros pass: "00080" is port 80.
  if (p.empty() || p.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return AddrPort(*a, static_cast<std::uint16_t>(v));
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  return JoinHostPort(addr_.String(), port_);
}

Prefix::Prefix(Addr a, int bits) : addr_(a), bits_(bits) {
  if (!a.IsValid() || bits < 0 || bits > a.BitLen()) {
    addr_ = Addr();
    bits_ = -1;
  }
}

std::optional<Prefix> Prefix::Parse(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = Addr::Parse(s.substr(0, slash));
  // A prefix has no zone, so "fe80::1%eth0/64" fails.
  if (!a || !a->Zone().empty()) return std::nullopt;
  std::string_view bs = s.substr(slash + 1);
  if (bs.empty() || bs.size() > 3) return std::nullopt;
  if (bs.size() > 1 && bs[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bs) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > a->BitLen()) return std::nullopt;
  return Prefix(*a, bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  auto b = addr_.As16();
  int total = addr_.Is4() ? bits_ + 96 : bits_;
  for (int i = 0; i < 16; ++i) {
    int keep = total - 8 * i;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(b[i] & (0xFF << (8 - keep)));
  }
  Addr a = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return Prefix(a, bits_);
}

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != addr_.Is4() || !ip.Zone().empty()) return false;
  const auto& x = ip.As16();
  const auto& y = addr_.As16();
  int total = addr_.Is4() ? bits_ + 96 : bits_;
  int start = addr_.Is4() ? 12 : 0;
  for (int i = start; i < 16; ++i) {
    int keep = total - 8 * i;
    if (keep <= 0) break;
    std::uint8_t mask = keep >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - keep));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.Is4() != o.addr_.Is4()) return false;
  int bits = std::min(bits_, o.bits_);
  return Prefix(addr_, bits).Contains(o.addr_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

// Splits at the last colon and returns the host without brackets. The port isn't checked and may
// be empty, as may the host, so callers validate both.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) {
    return Unexpected(Errorf("address %s: %s", hp, why));
  };
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The closing bracket must stand right before the last colon: "[::1]:80:90" has too many
    // colons, "[::1]x:80" lacks its port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k start past the bracket pair already accepted, so only stray brackets fail.
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hp.substr(i + 1)));
}

// The host comes without brackets; a colon in it adds them, so that SplitHostPort can undo the
// join for "::1" and 80 as "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out += host;
    out += "]:";
  } else {
    out.reserve(host.size() + port.size() + 1);
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

}  // namespace veyra::netip
