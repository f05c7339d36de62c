/*
 * Checks the compact set against the trie it is made from and against its own binary form.
 * Patterns go into a trie through Make, NewDomainSet turns that into a set, and WriteBin and
 * ReadDomainSetBin carry it to bytes and back, so builder, writer and reader are tested in one
 * chain. A small form written out by hand pins the byte layout, and cut, altered or oversized
 * forms exercise the reader's refusals. The tests share no state but the constant kPlusA.
 */
#include "engine/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "engine/component/trie/domain_trie.h"

namespace veyra::component::trie {
namespace {

using Trie = DomainTrie<std::monostate>;

Trie Make(std::initializer_list<std::string_view> patterns) {
  Trie t;
  for (auto p : patterns) EXPECT_TRUE(t.Insert(p, {})) << p;
  return t;
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The set can be used after the local bytes are gone, because it holds its own vectors and string.
// The advanced span is dropped, so HandMadeForm calls the reader directly to see what is left
// over.
Result<std::shared_ptr<const DomainSet>> Read(std::string_view bytes) {
  auto data = Bytes(bytes);
  std::span<const std::uint8_t> in(data);
  return ReadDomainSetBin(in);
}

// Highest byte first: Be(0x6A) is seven zero bytes and then 0x6A.
std::string Be(std::uint64_t v) {
  std::string s;
  for (int i = 56; i >= 0; i -= 8) s.push_back(static_cast<char>(v >> i));
  return s;
}

// Hand-made form of the one pattern +.a (key a.+): root -a-> 1 -.-> 2 -+-> 3 (leaf).
// Bitmap 0 1 | 0 1 | 0 1 | 1 from bit 0 up is 0x6A.
const std::string kPlusA = "\x01" + Be(1) + Be(0x08) + Be(1) + Be(0x6A) + Be(3) + "a.+";

TEST(DomainSet, Coverage) {
  struct Case {
    std::initializer_list<std::string_view> patterns;
    std::initializer_list<std::string_view> covered, missed;
  };
  const Case cases[] = {
      {{"example.com", "+.a.org"},
       {"example.com", "a.org", "b.a.org", "c.b.a.org", "EXAMPLE.COM"},
       {"b.example.com", "org", "xa.org", "", "com", "a.org.x"}},
      // the dot form alone leaves the name itself out
      {{".example.com"}, {"b.example.com", "a.b.example.com"}, {"example.com", "xexample.com"}},
      // "*" takes exactly one label
      {{"*.example.com"}, {"b.example.com"}, {"example.com", "a.b.example.com"}},
      // a failing exact path falls back to a "*" above it
      {{"*.com", "a.b.com"}, {"b.com", "a.b.com"}, {"com", "x.b.com"}},
      {{"a.x.*.com", "*.b.com"}, {"a.x.b.com", "q.b.com", "a.b.com"}, {"b.com", "a.y.b.com"}},
  };
  // Each name is asked twice, of the built set and of one read back from its bytes, so an error in
  // writing or reading shows even where the builder is right.
  for (const auto& c : cases) {
    auto set = Make(c.patterns).NewDomainSet();
    ASSERT_NE(set, nullptr);
    std::string bin;
    set->WriteBin(bin);
    auto back = Read(bin);
    ASSERT_TRUE(back) << back.error().Message();
    for (auto n : c.covered) {
      EXPECT_TRUE(set->Has(n)) << n;
      EXPECT_TRUE((*back)->MatchDomain(n)) << n;
    }
    for (auto n : c.missed) {
      EXPECT_FALSE(set->Has(n)) << n;
      EXPECT_FALSE((*back)->Has(n)) << n;
    }
  }
  EXPECT_EQ(Trie().NewDomainSet(), nullptr);
}

TEST(DomainSet, KeysOfTheTrie) {
  std::vector<std::string> keys;
  Make({"example.com", "+.a.org"}).Foreach([&](std::string_view p, const std::monostate&) {
    keys.emplace_back(p.rbegin(), p.rend());
    return true;
  });
  // Foreach gives no fixed order, hence the sort. Two patterns make three keys, because +.a.org is
  // stored as a.org and .a.org, and the latter is reported with its plus sign.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"gro.a", "gro.a.+", "moc.elpmaxe"}));
}

TEST(DomainSet, AgreesWithTrie) {
  // Normal patterns over a small alphabet so paths collide often.
  std::mt19937 rng(7);
  const char* labels[] = {"a", "b", "ab", "com", "x"};
  auto name = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(i ? "." : "") + labels[rng() % 5];
    return s;
  };
  // The generator has a fixed seed, so a failing round comes back on every run. Patterns have one
  // to three labels after the prefix and queries one to four, so queries also reach below the
  // stored patterns.
  for (int round = 0; round < 40; ++round) {
    Trie t;
    for (int i = 0; i < 8; ++i) {
      std::string p = name(1 + static_cast<int>(rng() % 3));
      const char* forms[] = {"", "*.", ".", "+."};
      ASSERT_TRUE(t.Insert(forms[rng() % 4] + p, {}));
    }
    auto set = t.NewDomainSet();
    for (int q = 0; q < 60; ++q) {
      std::string n = name(1 + static_cast<int>(rng() % 4));
      EXPECT_EQ(set->Has(n), t.Search(n) != nullptr) << n;
    }
  }
}

TEST(ReadDomainSetBin, HandMadeForm) {
  auto data = Bytes(kPlusA + "rest");
  std::span<const std::uint8_t> in(data);
  auto set = ReadDomainSetBin(in);
  ASSERT_TRUE(set) << set.error().Message();
  // Only the form is consumed; the four bytes of "rest" stay in the span.
  EXPECT_EQ(in.size(), 4u);
  EXPECT_TRUE((*set)->Has("x.a"));
  EXPECT_TRUE((*set)->Has("y.x.A"));
  EXPECT_FALSE((*set)->Has("a"));
  EXPECT_FALSE((*set)->Has("x.b"));
  // the builder and writer give the same bytes
  std::string bin;
  // The trie reports .a as +.a, which reversed gives the key a.+ of the hand-made form.
  Make({".a"}).NewDomainSet()->WriteBin(bin);
  EXPECT_EQ(bin, kPlusA);
}

TEST(ReadDomainSetBin, Errors) {
  struct Case {
    std::string bytes;
    std::string_view want;
  };
  const std::string v = "\x01";
  const std::string leaves = Be(1) + Be(0x08), bitmap = Be(1) + Be(0x6A);
  // Input that ends exactly where a field begins gives "EOF", and input that ends inside one gives
  // "unexpected EOF". Be(~0ull) reads as -1 in the signed count, so it fails as zero does.
  const Case cases[] = {
      {"", "EOF"},
      {"\x02" + kPlusA.substr(1), "version is invalid"},
      {v + Be(0), "length is invalid"},
      {v + Be(~0ull), "length is invalid"},
      {v + leaves + Be(0), "length is invalid"},
      {v + leaves + bitmap + Be(0), "length is invalid"},
      {v, "EOF"},
      {v + std::string(3, '\0'), "unexpected EOF"},
      {v + Be(1), "EOF"},
      {v + Be(2) + Be(8), "unexpected EOF"},
      {v + leaves + bitmap, "EOF"},
      {kPlusA.substr(0, kPlusA.size() - 1), "unexpected EOF"},  // cut inside the labels
      // counts far beyond the input are refused before any room is reserved
      {v + Be(1ull << 60) + Be(8), "unexpected EOF"},
      {v + leaves + bitmap + Be(1ull << 62) + "a.+", "unexpected EOF"},
      // a label too few, an edge that points back to the root
      {v + leaves + bitmap + Be(2) + "a.", "domain set is malformed"},
      {v + leaves + Be(1) + Be(0x01) + Be(1) + "a", "domain set is malformed"},
      {v + leaves + Be(1) + Be(0) + Be(1) + "a", "domain set is malformed"},  // no node at all
  };
  for (const auto& c : cases) {
    auto s = Read(c.bytes);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Message(), c.want) << testing::PrintToString(c.bytes);
  }
}

TEST(ReadDomainSetBin, DamagedFormsAreSafe) {
  Trie t = Make({"example.com", "+.a.org", "*.b.net", "x.*.c.io", "mail.example.com", "q.r.s.t"});
  std::string bin;
  t.NewDomainSet()->WriteBin(bin);
  const char* names[] = {"example.com", "a.org", "z.a.org", "k.b.net",      "x.y.c.io", "t", "",
                         "q.r.s.t",     "*.*",   "+.+",     "a.b.c.d.e.f.g"};
  // every shorter form fails
  for (std::size_t n = 0; n < bin.size(); ++n) EXPECT_FALSE(Read(bin.substr(0, n))) << n;
  // any single flipped bit is refused or answered without leaving the arrays (sanitizers watch)
  for (std::size_t bit = 0; bit < bin.size() * 8; ++bit) {
    std::string b = bin;
    b[bit / 8] = static_cast<char>(b[bit / 8] ^ (1 << (bit % 8)));
    auto s = Read(b);
    // A flip that still describes a tree may stand for other patterns, so the answers are thrown
    // away and only the walk itself matters.
    if (!s) continue;
    for (auto* n : names) (void)(*s)->Has(n);
  }
}

}  // namespace
}  // namespace veyra::component::trie
