/*
 * Turns decoded domain and CIDR records into matchers that answer whether a name or an address
 * belongs to the list. Domains can be compiled in two ways: into a compact pattern set plus a row
 * of substring and regex matchers, or into a single matcher group built once all patterns are in.
 * Addresses go into a CIDR set that is merged before use. The builders stop at the first record
 * they cannot take and return its error, so a caller never gets a partly filled matcher from a
 * failed build. Negating wrappers share an existing matcher and flip its answer.
 */
#include "engine/component/geodata/router/matcher.h"

#include <variant>
#include <vector>

#include "engine/common/errors/gofmt.h"
#include "engine/component/cidr/ipcidr_set.h"
#include "engine/component/geodata/strmatcher/matchers.h"
#include "engine/component/geodata/strmatcher/mph_matcher_group.h"
#include "engine/component/trie/domain.h"
#include "engine/component/trie/domain_set.h"
#include "engine/component/trie/domain_trie.h"

namespace veyra::component::geodata::router {

namespace {

namespace sm = strmatcher;

// Protobuf enum fields can hold numbers outside the declared values, hence the empty result. The
// two domain builders treat such records differently: one skips them, the other fails.
std::optional<sm::Type> MatcherType(Domain::Type t) {
  switch (t) {
    case Domain::Plain:
      return sm::Type::Substr;
    case Domain::Regex:
      return sm::Type::Regex;
    case Domain::RootDomain:
      return sm::Type::Domain;
    case Domain::Full:
      return sm::Type::Full;
    default:
      return std::nullopt;
  }
}

// Asks the set first, as one lookup there covers all full and root domains, while the others are
// tried one by one. A null set counts as no match.
class SuccinctDomainMatcher final : public DomainMatcher {
 public:
  SuccinctDomainMatcher(std::shared_ptr<const trie::DomainSet> set,
                        std::vector<std::unique_ptr<sm::Matcher>> others, int count)
      : set_(std::move(set)), otherMatchers_(std::move(others)), count_(count) {}
  bool ApplyDomain(std::string_view name) const override {
    if (set_ && set_->Has(name)) return true;
    for (const auto& m : otherMatchers_)
      if (m->Match(name)) return true;
    return false;
  }
  int Count() const override { return count_; }

 private:
  std::shared_ptr<const trie::DomainSet> set_;
  std::vector<std::unique_ptr<sm::Matcher>> otherMatchers_;
  int count_;
};

// Lower-cases a copy of the name for each query, so the group is searched with ASCII lower case;
// one hit of any kind is enough.
class MphDomainMatcher final : public DomainMatcher {
 public:
  MphDomainMatcher(sm::MphMatcherGroup g, int count) : matchers_(std::move(g)), count_(count) {}
  bool ApplyDomain(std::string_view name) const override {
    std::string lower(name);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return !matchers_.Match(lower).empty();
  }
  int Count() const override { return count_; }

 private:
  sm::MphMatcherGroup matchers_;
  int count_;
};

// Expects a set that has already been merged, as NewGeoIPMatcher hands it over. The count is the
// number of source records, not of ranges left after merging.
class GeoIPMatcher final : public IPMatcher {
 public:
  GeoIPMatcher(cidr::IpCidrSet set, int count) : cidrSet_(std::move(set)), count_(count) {}
  bool Match(const netip::Addr& ip) const override { return cidrSet_.IsContain(ip); }
  int Count() const override { return count_; }

 private:
  cidr::IpCidrSet cidrSet_;
  int count_;
};

// Inverts the answer but passes the count through, since the size of the list does not change. The
// wrapped matcher is used without a null check, so it must exist.
class NotDomainMatcher final : public DomainMatcher {
 public:
  explicit NotDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view name) const override { return !m_->ApplyDomain(name); }
  int Count() const override { return m_->Count(); }

 private:
  DomainMatcherPtr m_;
};

class NotIPMatcher final : public IPMatcher {
 public:
  explicit NotIPMatcher(IPMatcherPtr m) : m_(std::move(m)) {}
  bool Match(const netip::Addr& ip) const override { return !m_->Match(ip); }
  int Count() const override { return m_->Count(); }

 private:
  IPMatcherPtr m_;
};

// Raw bytes as text, as a byte slice prints ("[1 2 3 4 5]").
std::string BytesText(const std::string& b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    // Without the cast a byte such as 255 would print as -1 where char is signed.
    s += std::to_string(static_cast<unsigned char>(b[i]));
  }
  return s + "]";
}

// "+." followed by `name`. (Built by appending: g++ 12 warns falsely on "+." + std::string.)
std::string Plus(std::string_view name) {
  std::string s;
  s.reserve(name.size() + 2);
  s += "+.";
  s += name;
  return s;
}

// The patterns a domain trie would report for `p`, without building the trie: "+.x" gives x and
// +.x, ".x" gives +.x. A bare "+" (no name after it) goes through `odd`, a real trie, so every
// form keeps the trie's meaning.
Result<> AddPattern(std::string_view p, std::vector<std::string>& out,
                    trie::DomainTrie<std::monostate>& odd) {
  auto labels = trie::ValidAndSplitDomain(p);
  // These patterns bypass the trie, so its limit on labels has to be applied here.
  if (!labels || labels->size() > trie::DomainTrie<std::monostate>::kMaxLabels)
    return Unexpected("invalid domain");
  const auto& l = *labels;
  // Puts the labels back together from index `from`: for "+.cn.test", join(1) gives "cn.test".
  auto join = [&](std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < l.size(); ++i) {
      if (i > from) s += '.';
      s += l[i];
    }
    return s;
  };
  if (l[0] == "+") {
    if (l.size() == 1) return odd.Insert(p, {});
    std::string rest = join(1);
    // Plus copies `rest` before the next line moves it away, so these two lines cannot be swapped.
    out.push_back(Plus(rest));
    out.push_back(std::move(rest));
  } else if (l[0].empty()) {
    out.push_back(Plus(join(1)));
  } else {
    out.push_back(join(0));
  }
  return {};
}

}  // namespace

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(std::span<const Domain> records) {
  // The compact set is built straight from the patterns: a trie of a large list would cost
  // several times the list's memory while it is built.
  std::vector<std::string> patterns;
  // Stays empty unless a record comes down to a bare "+"; whatever it collects is added to the
  // patterns after the loop.
  trie::DomainTrie<std::monostate> odd;
  std::vector<std::unique_ptr<sm::Matcher>> others;
  for (const Domain& d : records) {
    switch (d.type()) {
      case Domain::Plain:
      case Domain::Regex: {
        // MatcherType has a value for both of these types, so the dereference holds. A pattern
        // that cannot be compiled, such as a bad regex, ends the whole build.
        auto m = sm::New(*MatcherType(d.type()), d.value());
        if (!m) return Unexpected(m.error());
        others.push_back(std::move(*m));
        break;
      }
      case Domain::RootDomain:
        // "cn.test" becomes "+.cn.test" here, and AddPattern stores both that and "cn.test", so
        // the domain itself matches as well as its subdomains.
        if (auto r = AddPattern(Plus(d.value()), patterns, odd); !r) return Unexpected(r.error());
        break;
      case Domain::Full:
        if (auto r = AddPattern(d.value(), patterns, odd); !r) return Unexpected(r.error());
        break;
      // Records of other types are skipped without an error, yet they still count in Count(),
      // which is taken from records.size().
      default:
        break;
    }
  }
  // Must run after the last record and before `patterns` is moved into the set. Each pattern is
  // copied, as the callback only gets a view.
  odd.Foreach([&](std::string_view p, const std::monostate&) {
    patterns.emplace_back(p);
    return true;
  });
  return DomainMatcherPtr(
      std::make_shared<SuccinctDomainMatcher>(trie::DomainSet::FromPatterns(std::move(patterns)),
                                              std::move(others), static_cast<int>(records.size())));
}

// Unlike the succinct builder, this one fails on an unknown record type instead of skipping it.
Result<DomainMatcherPtr> NewMphMatcherGroup(std::span<const Domain> records) {
  sm::MphMatcherGroup g;
  for (const Domain& d : records) {
    auto t = MatcherType(d.type());
    if (!t) return Unexpected(Errorf("unsupported domain type %v", static_cast<int>(d.type())));
    if (auto r = g.AddPattern(d.value(), *t); !r) return Unexpected(r.error());
  }
  // Comes once, after the last pattern and before the group is moved into its matcher.
  g.Build();
  return DomainMatcherPtr(
      std::make_shared<MphDomainMatcher>(std::move(g), static_cast<int>(records.size())));
}

Result<IPMatcherPtr> NewGeoIPMatcher(std::span<const CIDR> records) {
  cidr::IpCidrSet set;
  for (const CIDR& c : records) {
    const std::string& ip = c.ip();
    // Only the raw lengths of IPv4 and IPv6 addresses are accepted; anything else is reported with
    // its bytes printed as decimal numbers.
    if (ip.size() != 4 && ip.size() != 16)
      return Unexpected(Errorf("error when loading GeoIP: invalid IP: %s", BytesText(ip)));
    auto addr = netip::Addr::FromSlice(
        std::span(reinterpret_cast<const std::uint8_t*>(ip.data()), ip.size()));
    // A length beyond the family's bits gives an invalid prefix, which the set refuses.
    int bits = c.prefix() > 128 ? -1 : static_cast<int>(c.prefix());
    if (auto r = set.AddIpCidr(netip::Prefix(addr, bits)); !r)
      return Unexpected(Errorf("error when loading GeoIP: %w", r.error()));
  }
  // Merged once, after all ranges are in; a failure here is returned without the "error when
  // loading GeoIP" prefix that the record errors carry.
  if (auto r = set.Merge(); !r) return Unexpected(r.error());
  return IPMatcherPtr(
      std::make_shared<GeoIPMatcher>(std::move(set), static_cast<int>(records.size())));
}

// The wrapper holds a shared pointer, so the original matcher stays usable on its own; wrapping
// twice gives the original answers again.
DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr m) {
  return std::make_shared<NotDomainMatcher>(std::move(m));
}
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr m) {
  return std::make_shared<NotIPMatcher>(std::move(m));
}

}  // namespace veyra::component::geodata::router
