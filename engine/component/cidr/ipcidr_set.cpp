/*
 * Holds a set of IP addresses as inclusive spans, one list per family, and tells whether an
 * address falls in it. Prefixes are appended in any order; Merge then sorts, joins and indexes
 * them. Lookups are binary searches that rely on this order, so Merge must run between the last
 * addition and the first lookup. ReadIpCidrSet indexes its ranges without merging, so they must
 * already be sorted and disjoint.
 */
#include "engine/component/cidr/ipcidr_set.h"

#include <algorithm>

#include "engine/common/errors/gofmt.h"

namespace veyra::component::cidr {

namespace {

std::uint32_t V4(const netip::Addr& a) {
  auto b = a.As4();
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

Result<> IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = netip::Prefix::Parse(text);
  if (!p) return Unexpected(Errorf("netip.ParsePrefix(%q): invalid prefix", text));
  return AddIpCidr(*p);
}

Result<> IpCidrSet::AddIpCidr(const netip::Prefix& prefix) {
  // The samples would not fit the longer list; while they are empty, Find searches all spans.
  v4Samples_.clear();
  v6Samples_.clear();
  if (!prefix.IsValid()) return Unexpected(Errorf("not valid ipcidr range: %s", prefix.String()));
  netip::Prefix m = prefix.Masked();
  const netip::Addr& a = m.addr();
  if (a.Is4()) {
    std::uint32_t first = V4(a);
    std::uint32_t hostMask = m.bits() == 0 ? ~0u : (m.bits() == 32 ? 0u : ~0u >> m.bits());
    v4_.push_back({first, first | hostMask});
  } else {
    U128 first{a.Hi(), a.Lo()};
    U128 last = first;
    int bits = m.bits();
    // /48 fills the low 16 bits of hi and all of lo, /64 fills lo alone, and /128 leaves last
    // equal to first.
    if (bits < 64) {
      last.hi |= bits == 0 ? ~0ull : ~0ull >> bits;
      last.lo = ~0ull;
    } else if (bits < 128) {
      last.lo |= ~0ull >> (bits - 64);
    }
    v6_.push_back({first, last});
  }
  return {};
}

Result<> IpCidrSet::Merge() {
  auto sortJoin = [](auto& spans, auto top, auto succ) {
    using S = std::remove_reference_t<decltype(spans[0])>;
    if (spans.empty()) return;
    std::sort(spans.begin(), spans.end(), [](const S& a, const S& b) { return a.first < b.first; });
    std::size_t out = 0;
    for (std::size_t i = 1; i < spans.size(); ++i) {
      S& cur = spans[out];
      const S& s = spans[i];
      // Overlapping or adjacent; a span ending at the family's top absorbs all after it.
      if (cur.last == top || s.first <= succ(cur.last)) {
        // A span lying inside the current one must not shorten it.
        if (cur.last < s.last) cur.last = s.last;
      } else {
        spans[++out] = s;
      }
    }
    spans.resize(out + 1);
  };
  // The successor would wrap to 0 at the family's top, so the loop tests for top before calling
  // it.
  sortJoin(v4_, ~0u, [](std::uint32_t v) { return v + 1; });
  sortJoin(v6_, U128{~0ull, ~0ull}, [](U128 v) {
    return v.lo == ~0ull ? U128{v.hi + 1, 0} : U128{v.hi, v.lo + 1};
  });
  Index();
  return {};
}

void IpCidrSet::Index() {
  v4Samples_.clear();
  v6Samples_.clear();
  for (std::size_t i = 0; i < v4_.size(); i += kBlock) v4Samples_.push_back(v4_[i].first);
  for (std::size_t i = 0; i < v6_.size(); i += kBlock) v6Samples_.push_back(v6_[i].first);
}

template <class K>
bool IpCidrSet::Find(const std::vector<Span<K>>& spans, const std::vector<K>& samples, const K& k) {
  auto lo = spans.begin(), hi = spans.end();
  if (!samples.empty()) {
    // k can only lie in the block before the first sample above it. If even the first sample is
    // above k, no span starts low enough.
    auto b = std::upper_bound(samples.begin(), samples.end(), k);
    if (b == samples.begin()) return false;
    std::size_t block = static_cast<std::size_t>(b - samples.begin()) - 1;
    lo = spans.begin() + static_cast<std::ptrdiff_t>(block * kBlock);
    hi = spans.begin() + static_cast<std::ptrdiff_t>(std::min(spans.size(), (block + 1) * kBlock));
  }
  // Last span whose first address is not above k.
  auto it = std::upper_bound(lo, hi, k, [](const K& v, const Span<K>& s) { return v < s.first; });
  // Merged spans do not overlap, so the one before it is the sole candidate.
  return it != lo && k <= (it - 1)->last;
}

bool IpCidrSet::IsContain(const netip::Addr& ip) const {
  if (ip.Is4()) return Find(v4_, v4Samples_, V4(ip));
  if (ip.Is6()) return Find(v6_, v6Samples_, U128{ip.Hi(), ip.Lo()});
  return false;
}

std::vector<IpRange> IpCidrSet::Ranges() const {
  std::vector<IpRange> out;
  out.reserve(Size());
  for (const auto& s : v4_)
    out.push_back(
        {netip::Addr::FromUint128(0, s.first, true), netip::Addr::FromUint128(0, s.last, true)});
  for (const auto& s : v6_)
    out.push_back({netip::Addr::FromUint128(s.first.hi, s.first.lo, false),
                   netip::Addr::FromUint128(s.last.hi, s.last.lo, false)});
  return out;
}

namespace {

// A read past the end: nothing left is EOF, a field cut in the middle is unexpected EOF.
Error ShortRead(std::size_t left, std::size_t field) {
  return left % field == 0 ? ErrEOF() : ErrUnexpectedEOF();
}

std::uint64_t Be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void PutBe64(std::string& out, std::uint64_t v) {
  for (int i = 56; i >= 0; i -= 8) out.push_back(static_cast<char>(v >> i));
}

}  // namespace

Result<IpCidrSet> ReadIpCidrSet(std::span<const std::uint8_t>& in) {
  // Works on a copy of the view, so on an error the caller's in has not moved.
  std::span<const std::uint8_t> r = in;
  if (r.empty()) return Unexpected(ErrEOF());
  if (r[0] != 1) return Unexpected("version is invalid");
  r = r.subspan(1);
  if (r.size() < 8) return Unexpected(r.empty() ? ErrEOF() : ErrUnexpectedEOF());
  // A count with the top bit set turns negative and is refused below.
  auto count = static_cast<std::int64_t>(Be64(r.data()));
  r = r.subspan(8);
  if (count <= 0) return Unexpected("length is invalid");
  // The count is untrusted: refuse it before reserving room the input cannot fill.
  if (static_cast<std::uint64_t>(count) > r.size() / 32) {
    // With count 3 and 80 bytes, 80 - 64 leaves 16, one whole address, so the error is EOF; 70
    // bytes leave 6, an unexpected EOF.
    std::size_t whole = r.size() / 32 * 32;
    return Unexpected(ShortRead(r.size() - whole, 16));
  }
  IpCidrSet set;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint8_t* p = r.data() + 32 * i;
    // Unmap brings IPv4 addresses back from their mapped 16-byte form, so Append files them as
    // IPv4.
    auto from = netip::Addr::FromUint128(Be64(p), Be64(p + 8), false).Unmap();
    auto to = netip::Addr::FromUint128(Be64(p + 16), Be64(p + 24), false).Unmap();
    set.Append(from, to);
  }
  set.Index();
  in = r.subspan(32 * static_cast<std::size_t>(count));
  return set;
}

void IpCidrSet::Append(const netip::Addr& from, const netip::Addr& to) {
  // A range whose ends differ in family holds no address; it has no place in either list.
  if (from.Is4() && to.Is4()) {
    v4_.push_back({V4(from), V4(to)});
  } else if (from.Is6() && to.Is6()) {
    v6_.push_back({{from.Hi(), from.Lo()}, {to.Hi(), to.Lo()}});
  }
}

// Writes the version byte, an eight-byte big-endian count and 32 bytes per range: three ranges
// take 1 + 8 + 96 = 105 bytes.
void WriteIpCidrSet(const IpCidrSet& set, std::string& out) {
  auto ranges = set.Ranges();
  out.push_back(1);
  PutBe64(out, ranges.size());
  for (const auto& r : ranges) {
    for (const auto* a : {&r.from, &r.to}) {
      const auto& b = a->As16();
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
}

}  // namespace veyra::component::cidr
