/*
 * Turns scheme text into a factory and draws record sizes from it. Building a factory checks the
 * "stop" value alone; the other lines stay text and are parsed at each draw, where a bad item is
 * passed over instead of failing the scheme. An update stores a whole new factory, so whoever
 * loaded the old one goes on with it unchanged.
 */
#include "engine/transport/anytls/padding/padding.h"

#include <openssl/rand.h>

#include <charconv>
#include <limits>
#include <stdexcept>

#include "engine/common/utils/hash.h"

namespace veyra::transport::anytls::padding {

namespace {

// A signed decimal 64-bit integer with an optional sign, nothing else.
bool ParseInt(std::string_view s, std::int64_t& out) {
  // std::from_chars takes a minus but no plus, so the plus is stripped here. "+-5" must then be
  // refused by hand, or it would pass as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed: for "8x" from_chars reports success with 8 and stops at the x.
  return ec == std::errc() && p == s.data() + s.size();
}

// n must not be 0, as it is a divisor. For n = 3 the limit is 2^64-1, itself a multiple of 3, so
// just that one value is drawn again.
std::uint64_t CryptoUniform(std::uint64_t n) {
  // Rejection sampling: draws above the largest multiple of n would favour small values.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  for (;;) {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      throw std::runtime_error("anytls padding: system random source failed");
    if (v < limit) return v % n;
  }
}

}  // namespace

const RandomSource& SystemRandom() {
  static const RandomSource r = CryptoUniform;
  return r;
}

std::vector<std::int64_t> PaddingFactory::GenerateRecordPayloadSizes(
    std::uint32_t pkt, const RandomSource& rng) const {
  std::vector<std::int64_t> out;
  auto it = scheme.find(std::to_string(pkt));
  if (it == scheme.end()) return out;
  std::string_view rest = it->second;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (auto dash = item.find('-'); dash != std::string_view::npos) {
      std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      std::int64_t lo = 0, hi = 0;
      // A second dash rules out "1-2-3". A leading minus leaves the first half empty, which
      // ParseInt refuses, so no bound can be negative.
      if (b.find('-') == std::string_view::npos && ParseInt(a, lo) && ParseInt(b, hi)) {
        if (lo > hi) std::swap(lo, hi);
        if (lo > 0) {
          // The upper bound is not drawn: "34-120" asks for one of 86 values and gives 34 to 119.
          // Equal bounds are handled apart because rng needs n above 0.
          if (lo == hi)
            out.push_back(lo);
          else
            out.push_back(lo + static_cast<std::int64_t>(rng(static_cast<std::uint64_t>(hi) -
                                                             static_cast<std::uint64_t>(lo))));
        }
      }
    } else if (item == "c") {
      out.push_back(kCheckMark);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

FactoryPtr NewPaddingFactory(std::string_view raw) {
  auto f = std::make_shared<PaddingFactory>();
  f->RawScheme = std::string(raw);
  f->Md5 = utils::MD5Hex(raw);
  f->scheme = util::StringMapFromBytes(raw);
  auto stop = f->scheme.find("stop");
  std::int64_t v = 0;
  if (stop == f->scheme.end() || !ParseInt(stop->second, v)) return nullptr;
  f->Stop = static_cast<std::uint32_t>(v);
  return f;
}

FactoryPtr DefaultPaddingFactory() {
  static const FactoryPtr f = NewPaddingFactory(kDefaultPaddingScheme);
  return f;
}

bool UpdatePaddingScheme(std::string_view raw, Holder& holder) {
  auto f = NewPaddingFactory(raw);
  if (!f) return false;
  holder.Store(std::move(f));
  return true;
}

}  // namespace veyra::transport::anytls::padding
